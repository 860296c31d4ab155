/*
 * Remembers answers about git repositories together with the identities of the files those answers
 * were read from, and hands an answer back only while all those files are unchanged. memo_key
 * builds the lookup key from the kind of question, folder, options and environment, and the
 * add_*_inputs helpers collect the paths to watch. A caller first calls find; on a miss, find
 * fills `before` with the watched files' identities. The caller then works out the answer and
 * passes it to keep with that same `before`. The process shares one AnswerMemory, so the lock
 * guards only the list of kept answers.
 */
#include "core/perm/git/git_memory.h"

#include <algorithm>
#include <utility>

#include "base/file_io.h"
#include "core/perm/paths.h"

extern char** environ;

namespace velmora::perm {
namespace {

// The key's part for the environment git runs with: all of it.
std::string environment_key(const Environment* environment) {
  std::string key;
  if (environment != nullptr) {
    // Each pair ends in a NUL, so no pair's text can run into the next one's.
    for (const auto& [name, value] : *environment) key += name + '=' + value + '\0';
    return key;
  }
  // With no environment given, git inherits this process's environment, so that is what enters the
  // key.
  for (char** entry = environ; *entry != nullptr; ++entry) key += std::string(*entry) + '\0';
  return key;
}

}  // namespace

std::string memo_key(std::string_view kind, const std::string& folder,
                     const std::vector<std::string>& options, const Environment* environment,
                     const std::vector<std::string>& more) {
  std::string key = std::string(kind) + '\0' + folder + '\0';
  for (const std::string& option : options) key += option + '\0';
  // The \1 after each list keeps items from moving between lists unseen: options {"a"} with more
  // {} differs from options {} with more {"a"}.
  key += '\1';
  for (const std::string& item : more) key += item + '\0';
  key += '\1';
  return key + environment_key(environment);
}

// The files git reads, or would read if they existed, for the answers about a repository
// (see above).
void add_discovery_inputs(const std::string& folder, std::vector<std::string>& paths) {
  // Every folder from `folder` up to the root, and the ".git" in each, is watched. A ".git"
  // created or removed at any level can change which repository git finds.
  for (std::string at = folder; !at.empty();) {
    paths.push_back(at);
    paths.push_back(joined_path(at, ".git"));
    if (at == "/") break;
    at = parent_path(at);
  }
}

void add_git_folder_inputs(const std::string& git_dir, std::vector<std::string>& paths) {
  paths.push_back(git_dir);
  for (const char* name :
       {"config", "config.worktree", "commondir", "gitdir", "HEAD", "objects", "refs"})
    paths.push_back(joined_path(git_dir, name));
}

void add_configuration_inputs(const std::string& folder, const std::vector<ListedKey>& entries,
                              const Environment* environment, std::vector<std::string>& paths) {
  const std::optional<std::string> home = environment_value(environment, "HOME");
  const std::optional<std::string> xdg = environment_value(environment, "XDG_CONFIG_HOME");
  paths.push_back("/etc/gitconfig");
  for (const char* name : {"GIT_CONFIG_SYSTEM", "GIT_CONFIG_GLOBAL", "GIT_CONFIG"}) {
    std::optional<std::string> file = environment_value(environment, name);
    // An override file given relatively is resolved against `folder`, where git runs; an empty
    // value names no file and is skipped.
    if (file && !file->empty()) paths.push_back(joined_path(folder, *file));
  }
  if (home) {
    paths.push_back(joined_path(*home, ".gitconfig"));
    paths.push_back(joined_path(*home, ".config/git/config"));
  }
  if (xdg && !xdg->empty()) paths.push_back(joined_path(*xdg, "git/config"));
  for (const ListedKey& entry : entries) {
    std::string origin;
    if (entry.origin.starts_with("file:")) {
      origin = joined_path(folder, entry.origin.substr(5));
      paths.push_back(origin);
    }
    const bool include = entry.key == "include.path" ||
                         (entry.key.starts_with("includeif.") && entry.key.ends_with(".path"));
    if (!include || !entry.value || entry.value->empty()) continue;
    const std::string& target = *entry.value;
    if (target.starts_with("~/")) {
      // A "~/" include with no HOME names no file here and is skipped.
      if (home) paths.push_back(*home + target.substr(1));
      continue;
    }
    paths.push_back(joined_path(folder, target));
    // A relative include is watched both against `folder` and against the including file's folder,
    // so a change under either path invalidates the answer.
    if (!origin.empty()) paths.push_back(joined_path(parent_path(origin), target));
  }
}

std::optional<Memo> AnswerMemory::find(const std::string& key, std::vector<FileIdentity>& before) {
  std::vector<FileIdentity> inputs;
  Memo memo;
  bool settled = false;
  {
    MutexLock lock(mutex_);
    auto at =
        std::find_if(kept_.begin(), kept_.end(), [&](const Kept& kept) { return kept.key == key; });
    if (at == kept_.end()) return std::nullopt;
    inputs = at->inputs;
    memo = at->memo;
    settled = at->settled;
  }
  // The files are looked at without the lock: a stale answer found here is replaced by
  // the next keep.
  if (settled && identities_hold(inputs)) return memo;
  std::vector<std::string> paths;
  for (const FileIdentity& id : inputs) paths.push_back(id.path);
  // These identities are taken before the caller reads the files, so keep can tell whether any
  // file changed while the answer was made.
  before = identities_of(std::move(paths));
  return std::nullopt;
}

void AnswerMemory::keep(std::string key, std::vector<std::string> paths, Memo memo,
                        const std::vector<FileIdentity>& before) {
  std::vector<FileIdentity> inputs = identities_of(std::move(paths));
  // An answer is settled only if every input is unchanged since `before`. `before` must be sorted
  // by path for lower_bound. find leaves it untouched when no answer was kept for the key, so with
  // an empty `before` and any input, the first answer stays unsettled.
  const bool settled = std::all_of(inputs.begin(), inputs.end(), [&](const FileIdentity& id) {
    auto at = std::lower_bound(
        before.begin(), before.end(), id.path,
        [](const FileIdentity& known, const std::string& path) { return known.path < path; });
    return at != before.end() && *at == id;
  });
  MutexLock lock(mutex_);
  std::erase_if(kept_, [&](const Kept& kept) { return kept.key == key; });
  // When full, the oldest answer kept is dropped; find does not reorder the list.
  if (kept_.size() >= kMaxKept) kept_.pop_front();
  kept_.push_back(Kept{std::move(key), std::move(inputs), std::move(memo), settled});
}

AnswerMemory& answer_memory() {
  static AnswerMemory memory;
  return memory;
}

}  // namespace velmora::perm
