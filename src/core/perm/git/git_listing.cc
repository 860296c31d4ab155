#include "core/perm/git/git_listing.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "core/perm/git/git_run.h"
#include "core/perm/paths.h"

namespace velmora::perm {

const std::vector<std::string> kListArguments = {"config", "--list", "--show-origin",
                                                 "--show-scope", "-z"};

Result<std::vector<ListedKey>> parse_listing(std::string_view text) {
  std::vector<std::string_view> fields;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t nul = text.find('\0', at);
    if (nul == std::string_view::npos)
      return fail("git's configuration listing ends inside an entry");
    fields.push_back(text.substr(at, nul - at));
    at = nul + 1;
  }
  if (fields.size() % 3 != 0) return fail("git's configuration listing cannot be read");
  std::vector<ListedKey> out;
  for (std::size_t i = 0; i < fields.size(); i += 3) {
    ListedKey entry{std::string(fields[i]), std::string(fields[i + 1]), {}, std::nullopt};
    const std::string_view pair = fields[i + 2];
    const std::size_t lf = pair.find('\n');
    entry.key = std::string(pair.substr(0, lf));
    if (lf != std::string_view::npos) entry.value = std::string(pair.substr(lf + 1));
    out.push_back(std::move(entry));
  }
  return out;
}

Result<std::vector<ListedKey>> read_listing(const Result<GitRun>& listed,
                                            const std::string& folder) {
  const std::string repository = "the git repository used in " + folder;
  if (!listed) return fail(repository + " cannot be checked: " + listed.error());
  if (listed->status.signaled || listed->status.code != 0)
    return fail("git could not read the configuration of " + repository + " (" +
                first_line(listed->error_output) + ")");
  Result<std::vector<ListedKey>> entries = parse_listing(listed->output);
  if (!entries) return fail(repository + " cannot be checked: " + entries.error());
  return entries;
}

namespace {

// The key whose entries mark, in the shared run's listing, where each included file
// begins ("<index>") and where the last one ends ("end"). The marks must come exactly as
// given, from the command line: the key set anywhere else (a file, the line's own options)
// adds a mark, and the listing is not used.
constexpr std::string_view kMarkKey = "velmora-gate.listing";
constexpr std::string_view kCommandLine = "command line:";

// Lists each submodule of `which` by a run of its own, a batch at a time.
void list_alone(const std::vector<SubmoduleToList>& submodules,
                const std::vector<std::size_t>& which,
                const std::vector<std::string>& config_options, const Environment* environment,
                platform::SteadyTime deadline, SubmoduleListings& out) {
  for (std::size_t start = 0; start < which.size(); start += kParallelRepositories) {
    const std::size_t end = std::min(which.size(), start + kParallelRepositories);
    std::vector<std::unique_ptr<StartedGit>> runs;
    for (std::size_t i = start; i < end; ++i) {
      runs.push_back(std::make_unique<StartedGit>(
          git_spec(submodules[which[i]].folder, config_options, kListArguments, environment, true),
          kConfigCap));
    }
    for (std::size_t i = start; i < end; ++i) {
      const std::size_t at = which[i];
      out.each[at] = read_listing(runs[i - start]->finish(deadline), submodules[at].folder);
    }
    out.git_runs += end - start;
  }
}

// Whether the submodule's configuration file is where the shared run looks: a git folder
// that shares another's has it elsewhere.
bool may_be_guest(const SubmoduleToList& submodule) {
  struct stat info {};
  return ::lstat((submodule.git_dir + "/commondir").c_str(), &info) != 0;
}

// Whether a guest's own entries are what a run of its own lists: a file that git reads in
// a run of its own only to refuse the repository (an unknown format or extension, a work
// tree it cannot enter) lists fine when included.
bool listed_as_alone(const std::vector<ListedKey>& own, const std::string& git_dir) {
  for (const ListedKey& entry : own) {
    if (entry.key.starts_with("extensions.")) return false;
    if (entry.key == "core.repositoryformatversion" &&
        entry.value != std::optional<std::string>("0") &&
        entry.value != std::optional<std::string>("1"))
      return false;
    if (entry.key == "core.worktree") {
      if (!entry.value || entry.value->empty()) return false;
      const std::string tree = joined_path(git_dir, *entry.value);
      struct stat info {};
      if (::stat(tree.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
          ::access(tree.c_str(), X_OK) != 0)
        return false;
    }
  }
  return true;
}

bool from_command_line(const ListedKey& entry) {
  return entry.scope == "command" && entry.origin == kCommandLine;
}

// The shared run's listing split: the first submodule's own entries, and each guest's
// (by its place in `guests`); nothing when the listing is not exactly as the run asked.
struct SharedListing {
  std::vector<ListedKey> host;
  std::vector<std::vector<ListedKey>> guests;
};

std::optional<SharedListing> split_shared(std::vector<ListedKey> entries,
                                          const std::vector<std::size_t>& guests) {
  SharedListing split;
  split.guests.resize(guests.size());
  std::optional<std::size_t> current;  // the guest whose file is being listed
  std::size_t marks = 0;
  bool include_next = false;
  for (ListedKey& entry : entries) {
    // A conditional include may be decided by the repository git runs in, or by the
    // others' entries (hasconfig:): no submodule's answer is sure then.
    if (entry.key.starts_with("includeif.")) return std::nullopt;
    if (entry.key == kMarkKey) {
      const std::string expected = marks < guests.size() ? std::to_string(guests[marks]) : "end";
      if (!from_command_line(entry) || marks > guests.size() || entry.value != expected)
        return std::nullopt;
      current = marks < guests.size() ? std::optional<std::size_t>(marks) : std::nullopt;
      include_next = current.has_value();
      ++marks;
      continue;
    }
    if (include_next) {
      if (!from_command_line(entry) || entry.key != "include.path") return std::nullopt;
      include_next = false;
      continue;
    }
    if (!current) {
      split.host.push_back(std::move(entry));
      continue;
    }
    if (entry.scope != "command") return std::nullopt;
    entry.scope = "local";
    split.guests[*current].push_back(std::move(entry));
  }
  if (marks != guests.size() + 1) return std::nullopt;
  return split;
}

// A guest's listing as a run of its own gives it: the system and global entries, its own
// file's, then the line's command-line ones.
std::vector<ListedKey> guest_listing(const std::vector<ListedKey>& host,
                                     std::vector<ListedKey> own) {
  std::vector<ListedKey> listing;
  for (const ListedKey& entry : host)
    if (entry.scope == "system" || entry.scope == "global") listing.push_back(entry);
  for (ListedKey& entry : own) listing.push_back(std::move(entry));
  for (const ListedKey& entry : host)
    if (entry.scope == "command") listing.push_back(entry);
  return listing;
}

}  // namespace

SubmoduleListings list_submodule_configurations(const std::vector<SubmoduleToList>& submodules,
                                                const std::vector<std::string>& config_options,
                                                const Environment* environment,
                                                platform::SteadyTime deadline) {
  SubmoduleListings out;
  out.each.resize(submodules.size(), Result<std::vector<ListedKey>>(fail("not listed")));
  if (submodules.empty()) return out;
  std::vector<std::size_t> guests, alone;
  for (std::size_t i = 1; i < submodules.size(); ++i)
    (may_be_guest(submodules[i]) ? guests : alone).push_back(i);
  if (guests.empty()) {
    alone.insert(alone.begin(), 0);
    list_alone(submodules, alone, config_options, environment, deadline, out);
    return out;
  }
  std::vector<std::string> options = config_options;
  for (std::size_t guest : guests) {
    options.insert(options.end(), {"-c", std::string(kMarkKey) + "=" + std::to_string(guest), "-c",
                                   "include.path=" + submodules[guest].git_dir + "/config"});
  }
  options.insert(options.end(), {"-c", std::string(kMarkKey) + "=end"});
  StartedGit shared(git_spec(submodules[0].folder, options, kListArguments, environment, true),
                    kConfigCap);
  // The others start while the shared run is under way.
  list_alone(submodules, alone, config_options, environment, deadline, out);
  Result<GitRun> listed = shared.finish(deadline);
  ++out.git_runs;
  std::optional<SharedListing> split;
  if (listed && !listed->status.signaled && listed->status.code == 0) {
    if (Result<std::vector<ListedKey>> entries = parse_listing(listed->output))
      split = split_shared(std::move(*entries), guests);
  }
  if (!split) {
    // The first submodule and every guest alone, each answered as its own run answers.
    guests.insert(guests.begin(), 0);
    list_alone(submodules, guests, config_options, environment, deadline, out);
    return out;
  }
  std::vector<std::size_t> again;
  for (std::size_t g = 0; g < guests.size(); ++g) {
    const std::size_t at = guests[g];
    if (!listed_as_alone(split->guests[g], submodules[at].git_dir)) {
      again.push_back(at);
      continue;
    }
    out.each[at] = guest_listing(split->host, std::move(split->guests[g]));
  }
  out.each[0] = std::move(split->host);
  list_alone(submodules, again, config_options, environment, deadline, out);
  return out;
}

}  // namespace velmora::perm
