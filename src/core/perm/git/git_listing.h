// What git says of a repository's configuration: "git config --list --show-origin
// --show-scope -z" read into entries, and the configuration git reads in each of many
// submodules, had from as few git runs as give the same answer as one run in each.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/perm/git/git_run.h"
#include "core/perm/shell/environment.h"
#include "platform/deadline.h"

namespace velmora::perm {

// One entry of the listing: its scope ("system", "global", "local", "worktree",
// "command"), where git found it ("file:PATH", "command line:"), the key as git names it
// (section and key in lower case) and its value (none for a key without "=").
struct ListedKey {
  std::string scope, origin, key;
  std::optional<std::string> value;
};

// The arguments that make git list its configuration that way.
extern const std::vector<std::string> kListArguments;

// More configuration than any real repository holds; a longer listing is not judged.
constexpr std::size_t kConfigCap = 4 << 20;

Result<std::vector<ListedKey>> parse_listing(std::string_view text);

// The entries of a listing run in `folder`, or one sentence saying why git gave none.
Result<std::vector<ListedKey>> read_listing(const Result<GitRun>& listed,
                                            const std::string& folder);

// A populated submodule: its folder, and the git folder its ".git" leads to (as git
// resolved it).
struct SubmoduleToList {
  std::string folder;
  std::string git_dir;
};

struct SubmoduleListings {
  // For each submodule, in order: its entries, or one sentence saying why they cannot be
  // had.
  std::vector<Result<std::vector<ListedKey>>> each;
  // How many git runs it took.
  std::size_t git_runs = 0;
};

// The configuration git reads when it looks into each submodule: run in its folder with
// GIT_DIR=.git, the repository variables of `environment` dropped (ours when null) and the
// line's `config_options` kept, includes and conditions evaluated by git.
//
// Starting git costs far more than reading a file, so the first submodule's run also lists
// the others' files: each is included from the command line between two marks, and its
// entries are taken as that submodule's own ("local"), between the first submodule's
// system and global entries and the line's command-line ones, as its own run orders them.
// That is the same answer wherever git reads the file the same way from anywhere: a
// submodule whose answer could differ (a conditional include anywhere, a repository format
// git may refuse, a work tree git could not enter, a shared git folder), or any listing
// that is not read exactly as expected, is listed by a run of its own.
SubmoduleListings list_submodule_configurations(const std::vector<SubmoduleToList>& submodules,
                                                const std::vector<std::string>& config_options,
                                                const Environment* environment,
                                                platform::SteadyTime deadline);

}  // namespace velmora::perm
