// Whether the git repository of a workspace can make a git command that the rules allow run
// a program the workspace planted, or read files outside the workspace.
//
// Programs: the configuration the repository itself brings (its local and worktree files,
// what they include, the same for each populated submodule) and the configuration the line
// or the environment sets ("-c", "--config-env", GIT_CONFIG_COUNT/KEY/VALUE,
// GIT_CONFIG_PARAMETERS) is as much the workspace's content as any other file. Each key in
// it must be on the list of keys known to run nothing and reach nothing (git_keys.h); any
// other key makes the gate ask, naming it. The same holds for a hook: git runs
// "post-index-change" whenever status or diff rewrite the index, and any hook on the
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
// Git itself says which repository it uses in a folder ("git rev-parse", one run per folder
// a git command of the line runs in), so that a ".git" file pointing elsewhere and the
// environment's GIT_DIR, GIT_WORK_TREE, GIT_COMMON_DIR, ... are resolved exactly as the git
// that the shell runs resolves them. rev-parse reads no object, no index and runs nothing;
// its environment is the caller's, with the pager and prompts switched off. Everything
// else is read from the files themselves with a strict reader of git's syntax (configuration
// files, the index's submodule entries, a submodule's ".git" file): what it cannot read
// exactly asks. The one exception: a split index, whose submodule entries "git ls-files"
// lists.
//
// A populated submodule is checked in turn (git status and diff look inside it through its
// own configuration and hooks), found as git finds it for them. Anything git cannot answer
// within the time limit, or answers with an error other than "not a git repository", counts
// as "may run a program": the gate fails closed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/perm/paths.h"
#include "core/perm/shell.h"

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
// get), else with ours. Runs git as a child once per folder, within a few seconds in all.
std::optional<std::string> find_git_command_risk(
    const std::string& root, std::string_view command,
    const std::optional<GitEnvironment>& environment = std::nullopt);

// The same for a line already split: `piece_folders[i]` are the folders piece i may run in
// (the root first), as the gate worked out the line's cds. A git piece without folders
// counts as "may".
std::optional<std::string> find_git_command_risk(
    const std::string& root, const std::vector<ShellPiece>& pieces,
    const std::vector<std::vector<std::string>>& piece_folders,
    const std::optional<GitEnvironment>& environment);

// The same for a git command the check knows nothing about, run in `root`: every hook
// counts.
std::optional<std::string> find_repository_config_program(
    const std::string& root, const std::optional<GitEnvironment>& environment = std::nullopt);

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
// reads or runs ("--no-pager", "-P", "-C DIR", "-c KEY=VALUE" with a key on the list,
// "--no-optional-locks", the pathspec switches, "--no-replace-objects"), so that rules
// written for "git log *" match "git --no-pager log". Nothing when the words are no git
// command, hold no such option, or hold any other option before the subcommand. Where "-C"
// leads is for the path checks and git_may_leave_root_repository to judge.
std::optional<std::vector<std::string>> git_words_without_harmless_globals(
    const std::vector<std::string>& words);

// Whether any simple command of the shell command line runs git: its command word, after
// the last "/", is "git".
bool command_runs_git(std::string_view command);

}  // namespace velmora::perm
