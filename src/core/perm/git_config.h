// Whether the git repository of a workspace can make a git command that the rules allow run
// a program the workspace planted, or read files outside the workspace.
//
// Programs: the repository's own configuration (local and worktree files and what they
// include) is as much the workspace's content as any other file: whoever wrote the
// workspace can name a program in it (core.fsmonitor, diff.external, a filter driver, a
// pager, ...) that an allowed "git status" would then run. The same holds for a hook: git
// runs "post-index-change" whenever status or diff rewrite the index, and any hook on the
// commands that commit, merge, check out or update refs. A hook is an executable file of
// that name in the hooks folder git uses (core.hooksPath wherever it is set, else the
// common git folder's "hooks"); a ".sample" file or one without execute permission is never
// run. The gate asks before such a git command instead: the person who approves keeps
// their own hooks running, and the node's server-requested commands, which nobody can
// approve, are refused rather than run.
//
// Outside files: a repository whose top level, git folder, common folder, index or object
// store (its alternates included) lies outside the workspace root lets a read-only command
// print files that are not the workspace's ("git log -p :/" in a workspace that is a folder
// of a larger repository, a ".git" file or an alternate naming another repository). Real
// paths are compared.
//
// Git itself answers, so includes, conditional includes, worktree files, a ".git" file
// pointing elsewhere and the environment's GIT_DIR, GIT_WORK_TREE, GIT_COMMON_DIR, ... are
// resolved exactly as the git that the shell runs resolves them. Asking is safe: "git
// rev-parse", "git config --list" and "git ls-files" read files only. None reads the index
// through an fsmonitor hook (ls-files is also told to use none), writes the index, runs a
// hook, a filter, a diff driver or a credential helper, and the pager stays off (--no-pager,
// output to a pipe). The environment is the caller's, so that git finds the same repository
// that the shell's git finds, with the pager and prompts switched off.
//
// A populated submodule is checked in turn (git status and diff look inside it through its
// own configuration and hooks). Anything git cannot answer within the time limit, or answers
// with an error other than "not a git repository", counts as "may run a program": the gate
// fails closed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/perm/paths.h"
#include "core/perm/shell.h"

namespace velmora::perm {

// Whether one configuration entry, as "git config --list" writes it (section and variable
// name in lower case, a subsection as written), can make git run a program or use a work
// tree elsewhere. `value` is the entry's value (empty when the entry has none).
bool git_config_entry_runs_program(std::string_view key, std::string_view value);

// Environment variables as (name, value) pairs.
using GitEnvironment = std::vector<std::pair<std::string, std::string>>;

// Nothing when every git command of the shell command line, run with `root` as the shell's
// working folder, would use no repository or one that runs no program the workspace names
// and reads nothing outside `root`; else one sentence saying why it may. Each git command is
// checked in the folder it runs in (after "-C" options and the line's "cd DIR" commands) for
// the hooks it can trigger; options that point git at another repository or program folder,
// or set a program on the command line, count as "may". A line without git gives nothing.
// Git runs with exactly `environment` when given (the environment the command itself will
// get), else with ours. Runs git as a child a few times per repository, within a few
// seconds in all.
std::optional<std::string> find_git_command_risk(
    const std::string& root, std::string_view command,
    const std::optional<GitEnvironment>& environment = std::nullopt);

// The same for a git command the check knows nothing about, run in `root`: every hook
// counts.
std::optional<std::string> find_repository_config_program(
    const std::string& root, const std::optional<GitEnvironment>& environment = std::nullopt);

inline bool repository_config_runs_programs(const std::string& root) {
  return find_repository_config_program(root).has_value();
}

// Whether a piece running git may run it in another repository than the root's: from a
// folder other than the root (one of `folders`, the root first, then its "-C" folders),
// when a ".git" lies between the root and that folder (a nested repository or a submodule,
// whose configuration the root's checks do not cover), or with an option before its
// subcommand that points git elsewhere or that the check cannot follow.
bool git_may_leave_root_repository(const ShellPiece& piece, const std::vector<std::string>& folders,
                                   const Workspace& ws);

// Whether any simple command of the shell command line runs git: its command word, after
// the last "/", is "git".
bool command_runs_git(std::string_view command);

}  // namespace velmora::perm
