// Questions the tests ask about git pieces and lines that the gate answers only inside its
// checks, put together from what those checks read.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/perm/git/git_words.h"
#include "core/perm/git/repository_check.h"
#include "core/perm/paths.h"
#include "core/perm/shell/cwd_track.h"
#include "core/perm/shell/environment.h"
#include "core/perm/shell/shell.h"
#include "platform/deadline.h"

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

// The git check of a whole command line, its cds worked out as the gate works them out,
// every git piece checked in each folder the line may reach.
inline std::optional<std::string> find_git_command_risk(
    const std::string& root, std::string_view command,
    const std::optional<Environment>& environment = std::nullopt,
    std::optional<platform::SteadyTime> deadline = std::nullopt) {
  const std::vector<ShellPiece> pieces = split_shell_pieces(command);
  if (!command_runs_git(command)) return std::nullopt;
  std::optional<std::string> cdpath;
  if (environment) cdpath = environment_value(&*environment, "CDPATH").value_or("");
  const std::optional<std::vector<std::string>> folders =
      reachable_folders(pieces, workspace_of(root), cdpath);
  if (!folders) return "a git command runs after a change of folder that cannot be followed";
  return find_git_command_risk(root, pieces,
                               std::vector<std::vector<std::string>>(pieces.size(), *folders),
                               environment, deadline);
}

}  // namespace velmora::perm
