// Questions the tests ask about git pieces and lines that the gate answers only inside its
// checks, put together from what those checks read.
#pragma once

#include <algorithm>
#include <string_view>
#include <vector>

#include "core/perm/git_words.h"
#include "core/perm/shell.h"

namespace velmora::perm {

// Whether a piece running git may write into a git folder: anything but a command that
// only reads (git_keys.h: git_command_only_reads), "git config" without a reading option
// included, and any git command whose options the check cannot follow.
inline bool git_piece_may_write_git_folder(const ShellPiece& piece) {
  if (program(piece) != "git") return false;
  const GitInvocation git = read_git_words(piece.words);
  return git.refusal.has_value() || !git.only_reads;
}

// Whether any simple command of the shell command line runs git.
inline bool command_runs_git(std::string_view command) {
  const std::vector<ShellPiece> pieces = split_shell_pieces(command);
  return std::any_of(pieces.begin(), pieces.end(),
                     [](const ShellPiece& piece) { return program(piece) == "git"; });
}

}  // namespace velmora::perm
