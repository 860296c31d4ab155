// Whether the git repository of a workspace can make a read-only git command (status,
// diff, log) run a program or use files outside the workspace. The repository's own
// configuration (local and worktree files and what they include) is as much the
// workspace's content as any other file: whoever wrote the workspace can name a program in
// it (core.fsmonitor, diff.external, a filter driver, a pager, ...) that an allowed
// "git status" would then run. The gate asks before such a git command instead.
//
// Git itself lists the configuration, so includes, conditional includes, worktree files and
// a ".git" file pointing elsewhere are resolved exactly as the git that the shell runs
// resolves them. Listing is safe: "git config --list" and "git ls-files" read files only.
// Neither reads the index through an fsmonitor hook (ls-files is also told to use none),
// runs a hook, a filter, a diff driver or a credential helper, and the pager stays off
// (--no-pager, output to a pipe). The environment is the caller's, so that git finds the
// same repository that the shell's git finds, with the pager and prompts switched off.
//
// A populated submodule is checked in turn (git status and diff look inside it through its
// own configuration). Anything git cannot answer within the time limit, or answers with an
// error other than "not a git repository", counts as "may run a program": the gate fails
// closed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::perm {

// Whether one configuration entry, as "git config --list" writes it (section and variable
// name in lower case, a subsection as written), can make git run a program or use a work
// tree elsewhere. `value` is the entry's value (empty when the entry has none).
bool git_config_entry_runs_program(std::string_view key, std::string_view value);

// Environment variables as (name, value) pairs.
using GitEnvironment = std::vector<std::pair<std::string, std::string>>;

// Nothing when git, run with `root` as its working folder, would use no repository there,
// or one whose configuration that belongs to the workspace names no program; else one
// sentence saying why it may run one. The workspace's configuration is the repository's
// local and worktree files, any configuration file inside `root` (a global file when HOME
// lies in the workspace), and the same of every populated submodule. Git runs with exactly
// `environment` when given (the environment the command itself will get), else with ours.
// Runs git as a child a few times, within a few seconds in all.
std::optional<std::string> find_repository_config_program(
    const std::string& root, const std::optional<GitEnvironment>& environment = std::nullopt);

inline bool repository_config_runs_programs(const std::string& root) {
  return find_repository_config_program(root).has_value();
}

// Whether any simple command of the shell command line runs git: its command word, after
// the last "/", is "git".
bool command_runs_git(std::string_view command);

}  // namespace velmora::perm
