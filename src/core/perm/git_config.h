// Whether the git repository of a workspace can make a git command that the rules allow run
// a program the workspace planted, or read files outside the workspace.
//
// Git itself says what it will read: in each folder a git command of the line runs in,
// with the command's own options before its subcommand ("-c", "--config-env", "--git-dir",
// "--work-tree", ...) and exactly the environment the command will run with, the check runs
// "git rev-parse" (the git folder, common folder, hooks folder, object store, index and top
// level) and "git config --list --show-origin --show-scope -z" (every key with the file
// and scope it comes from, includes and conditions evaluated by git). Neither reads the
// index or starts any program the repository names. Each key of the repository's own
// files, of the command line and the environment, and of a person's global or system file
// that lies in the workspace is judged (git_keys.h); a person's own files outside it are
// theirs. The sentence names the key and where git says it is set.
//
// Hooks: git runs "post-index-change" whenever a command that only reads rewrites the
// index, and any hook on the commands that commit, merge, check out or update refs. A hook
// is an executable file of that name in the hooks folder git reports (core.hooksPath
// included); a ".sample" file or one without execute permission is never run.
//
// Outside files: a repository whose top level, git folder, common folder, index or object
// store lies outside the workspace, whose alternates borrow objects from outside, or whose
// git folder holds a link leading outside, lets a read-only command print files that are
// not the workspace's. Real paths are compared.
//
// What is still read by the check itself: the index's submodule entries (git_index.h), the
// alternates files and the links inside the git folder (git_config_file.h). A populated
// submodule is checked in turn the way git looks into it (in its folder, with GIT_DIR=.git,
// the repository variables dropped and the command line's configuration kept), up to a few
// levels and a few dozen submodules. The repositories' git runs go on side by side within
// one budget; anything git cannot answer within it, or answers with an error other than
// "not a git repository", counts as "may run a program": the gate fails closed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/perm/paths.h"
#include "core/perm/shell.h"
#include "platform/deadline.h"

namespace velmora::perm {

// Environment variables as (name, value) pairs.
using GitEnvironment = std::vector<std::pair<std::string, std::string>>;

// Nothing when every git command of the shell command line, run with `root` as the shell's
// working folder, would use no repository or one that runs no program the workspace names
// and reads nothing outside `root`; else one sentence saying why it may. Each git command is
// checked in the folder it runs in (after "-C" options and the line's "cd DIR" commands) for
// the hooks it can trigger; options that point git at another repository or program folder,
// or set a program on the command line, count as "may". A line without git gives nothing.
// Git runs with exactly `environment` when given (the environment the command itself will
// get), else with ours. Runs git as children within `deadline` (nothing: 0.8 s from now).
std::optional<std::string> find_git_command_risk(
    const std::string& root, std::string_view command,
    const std::optional<GitEnvironment>& environment = std::nullopt,
    std::optional<platform::SteadyTime> deadline = std::nullopt);

// The same for a line already split: `piece_folders[i]` are the folders piece i may run in
// (the root first), as the gate worked out the line's cds. A git piece without folders
// counts as "may". `deadline`: when the check gives up and asks (nothing: 0.8 s from now).
std::optional<std::string> find_git_command_risk(
    const std::string& root, const std::vector<ShellPiece>& pieces,
    const std::vector<std::vector<std::string>>& piece_folders,
    const std::optional<GitEnvironment>& environment,
    std::optional<platform::SteadyTime> deadline = std::nullopt);

// The same for a git command the check knows nothing about, run in `root`: every hook
// counts.
std::optional<std::string> find_repository_config_program(
    const std::string& root, const std::optional<GitEnvironment>& environment = std::nullopt,
    std::optional<platform::SteadyTime> deadline = std::nullopt);

inline bool repository_config_runs_programs(const std::string& root) {
  return find_repository_config_program(root).has_value();
}

// Whether a piece running git may leave what the git check covers: from one of `folders`
// (the root first) through its "-C" folders to a place outside the root, or with an option
// before its subcommand that points git elsewhere, that the check cannot follow, or that
// sets a key off the list. A nested repository or submodule inside the root is no reason:
// the git check judges the repository git uses from each folder.
bool git_may_leave_root_repository(const ShellPiece& piece, const std::vector<std::string>& folders,
                                   const Workspace& ws);

// A git command's words without the options before its subcommand that change nothing git
// reads or runs ("--no-pager", "-P", "--no-optional-locks", the pathspec switches,
// "--no-replace-objects") or that the checks judge ("-C DIR", where it leads; "-c KEY=VALUE"
// and "--config-env", whose keys the git check judges as git lists them), so that rules
// written for "git log *" match "git --no-pager log" and a planted key on the line asks
// naming it. Nothing when the words are no git command, hold no such option, or hold any
// other option before the subcommand.
std::optional<std::vector<std::string>> git_words_without_harmless_globals(
    const std::vector<std::string>& words);

// Whether a piece running git may write into a git folder: anything but a command that
// only reads (git_keys.h: git_command_only_reads), "git config" without a reading option
// included, and any git command whose options the check cannot follow. A git piece after
// one that may write judges a repository the check did not see.
bool git_piece_may_write_git_folder(const ShellPiece& piece);

// Whether any simple command of the shell command line runs git: its command word, after
// the last "/", is "git".
bool command_runs_git(std::string_view command);

}  // namespace velmora::perm
