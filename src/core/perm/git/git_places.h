// Where git keeps a repository's folders for a git command run in a folder: git's own
// answer ("git rev-parse") read, and the same found from the files git reads to find it
// (".git" folders and files, "commondir", the repository format, HEAD) without starting
// git. The reader declines, with one sentence, wherever it cannot tell exactly what git
// finds (a variable or option that moves the repository, ownership git would question, a
// format or extension it does not know, a bare repository, a ".git" link or a file system
// boundary): the caller then asks git, never guesses.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/perm/git/git_listing.h"
#include "core/perm/git/git_resolutions.h"
#include "core/perm/git/git_run.h"
#include "core/perm/shell/environment.h"

namespace velmora::perm {

// The text of a small file git reads (read_small_regular_file), read once per check.
Result<std::optional<std::string>> read_git_file(const std::string& path, std::size_t cap);

// The places of one repository, as git reports them (real paths).
struct RepositoryFacts {
  std::string git_dir, common_dir, hooks, objects, index;
  std::optional<std::string> top_level;  // none without a work tree
  bool operator==(const RepositoryFacts&) const = default;
};

// The facts of "git rev-parse", or why they cannot be had; nothing in both when git uses no
// repository there.
struct WhereAnswer {
  std::optional<RepositoryFacts> facts;
  std::optional<std::string> why;
};

// The arguments that make git report a repository's places, one a line.
extern const std::vector<std::string> kWhereArguments;

WhereAnswer read_where(const Result<GitRun>& where, const std::string& folder);

// Git's answer split at its line feeds (a last one ends the last line).
std::vector<std::string> lines_of(std::string_view output);

// The first line of a small file git keeps to tie a work tree to its git folder (a ".git"
// file, a worktree's "gitdir"), without the white space git trims from its end; nothing
// when there is no such file.
std::optional<std::string> record_line(const std::string& path);

// The value of `name` for git run with `environment` (ours when null), byte for byte.
std::optional<std::string> git_environment_value(const Environment* environment,
                                                 std::string_view name);

// Why the reader cannot stand in for git under `environment`: a GIT_ variable it does not
// know (GIT_DIR and the others that move the repository, unless git runs in a submodule,
// which drops them), or ownership git would question for a user started through sudo.
std::optional<std::string> unread_environment(const Environment* environment, bool submodule);

// A repository as git finds it before it reads the configuration: its work tree and git
// folders (real paths), the git folders as git names them in its listing (".git" from the
// work tree, else the real path), and whether it reads "config.worktree".
struct RepositoryLayout {
  std::string work_tree, git_dir, common_dir;
  std::string git_dir_text, common_dir_text;
  bool worktree_config = false;
};

// The branch HEAD names (for onbranch conditions); none when HEAD is detached. `known` is
// false where HEAD is something the reader cannot read exactly.
struct HeadBranch {
  bool known = false;
  std::optional<std::string> branch;
};
HeadBranch head_branch(const RepositoryLayout& layout);

// The repository git uses in the real folder `folder` with `environment`: nothing when git
// finds none there; an error when the reader cannot tell exactly.
Result<std::optional<RepositoryLayout>> find_repository_layout(const std::string& folder,
                                                               const Environment* environment);

// The repository git uses in the real folder of a submodule, run there with GIT_DIR=.git;
// an error when the reader cannot tell exactly.
Result<RepositoryLayout> submodule_layout(const std::string& folder);

// What "git rev-parse --resolve-git-dir" says of a submodule's ".git" (an absolute path): the
// path itself for a git folder, the real path of the folder a ".git" file names; an error
// when the reader cannot tell exactly.
Result<std::string> submodule_git_dir(const std::string& dot_git);

// A repository's places as "git rev-parse" reports them in its work tree, from its layout
// and its configuration; an error where the configuration moves them (core.hooksPath).
Result<RepositoryFacts> layout_facts(const RepositoryLayout& layout,
                                     const std::vector<ListedKey>& entries);

}  // namespace velmora::perm
