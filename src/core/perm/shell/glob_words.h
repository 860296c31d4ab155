// The file names an argument pattern of a shell piece stands for, found at decision time the
// way dash and bash find them, so that the gate can judge the words the program will get.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/perm/shell/shell_piece.h"

namespace velmora::perm {

// The matching of one decision, which reads each folder once however many patterns of the
// line look into it. A piece with its glob words replaced by the names each matches: in
// byte order, none when nothing matches (the word then stays as written, quotes removed).
// Nothing when the gate cannot know the matches exactly: a pattern in a folder part, a
// bracket expression, a component starting with ".", a folder outside the root, a name
// that is not ASCII, too many names, or a match starting with "-" (an option the rules
// never saw). The caller still checks every resulting word as a path, and asks whether
// another piece of the line may create files before or beside the shell's matching.
class GlobMatcher {
 public:
  // `real_root`: the workspace root as the file system resolves it.
  explicit GlobMatcher(std::string real_root);

  // The piece with its glob words replaced by their matches in `folder` (the shell's
  // working folder).
  std::optional<ShellPiece> expand(const ShellPiece& piece, const std::string& folder);

 private:
  const std::optional<std::vector<std::string>>& listing(const std::string& folder);

  std::string real_root_;
  std::unordered_map<std::string, std::optional<std::vector<std::string>>> listings_;
};

}  // namespace velmora::perm
