// The file names an argument pattern of a shell piece stands for, found at decision time the
// way dash and bash find them, so that the gate can judge the words the program will get.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/perm/shell_piece.h"

namespace velmora::perm {

// The piece with each of its glob words replaced by the names it matches inside `root` (the
// shell's working folder): in byte order, none when nothing matches (the word then stays as
// written, quotes removed). Nothing when the gate cannot know the matches exactly: a pattern
// in a folder part, a bracket expression, a component starting with ".", a folder outside
// the root, a name that is not ASCII, too many names, or a match starting with "-" (an
// option the rules never saw). The caller still checks every resulting word as a path.
// `line` holds every piece of the command line, `piece` among them: any other piece that
// could create a file (anything but a few programs that only read, or an output redirection
// to a file) may run before or beside the shell's matching, so the matches are not known.
std::optional<ShellPiece> expand_glob_words(const std::vector<ShellPiece>& line,
                                            const ShellPiece& piece, const std::string& root);

}  // namespace velmora::perm
