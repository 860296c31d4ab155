// Git's configuration listing ("git config --list --show-origin --show-scope -z", read into
// entries by git_listing.h) read from the files themselves, so that deciding on a git line
// starts no git: the system file, the person's (XDG and home, or GIT_CONFIG_GLOBAL), the
// repository's "config" and "config.worktree", then the command line (GIT_CONFIG_COUNT and
// its pairs, GIT_CONFIG_PARAMETERS, the line's -c and --config-env), each entry with the
// scope and origin git gives it, includes and includeIf conditions (gitdir:, gitdir/i:,
// onbranch:) followed as git follows them.
//
// Wherever the reader cannot be sure it reads what git reads (a file it cannot open, a
// syntax git refuses, a hasconfig: condition, a path form it does not expand, a pattern
// with brackets or escapes, a variable that moves the repository) it declines with one
// sentence, and the caller has git list the configuration instead: never a guess. A
// differential test holds it to the machine's git.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/perm/git/git_listing.h"
#include "core/perm/git/git_places.h"
#include "core/perm/shell/environment.h"

namespace velmora::perm {

// The listing git gives in the repository `layout` (git's working folder its work tree),
// with the line's `config_options` ("-c", "key=value" pairs and "--config-env=key=NAME")
// and `environment` (ours when null); an error when the reader declines.
Result<std::vector<ListedKey>> read_configuration(const RepositoryLayout& layout,
                                                  const std::vector<std::string>& config_options,
                                                  const Environment* environment);

// What git says of the repository a line's git uses in the real folder `folder` (the places
// "git rev-parse" reports, and the listing), read without starting git: no facts when git
// uses no repository there. An error when the reader declines.
struct RepositoryRead {
  std::optional<RepositoryFacts> facts;
  std::vector<ListedKey> entries;
};
Result<RepositoryRead> read_repository(const std::string& folder,
                                       const std::vector<std::string>& config_options,
                                       const Environment* environment);

// The listing git gives in a submodule's real folder run there with GIT_DIR=.git (the
// repository variables of `environment` dropped); an error when the reader declines.
Result<std::vector<ListedKey>> read_submodule_configuration(
    const std::string& folder, const std::vector<std::string>& config_options,
    const Environment* environment);

// Whether `text` matches git's wildcard `pattern` with "/" matched only by "**" (case
// folded in ASCII when `fold`); nothing for a pattern the reader does not match exactly
// (brackets, backslashes).
std::optional<bool> git_path_match(std::string_view pattern, std::string_view text, bool fold);

}  // namespace velmora::perm
