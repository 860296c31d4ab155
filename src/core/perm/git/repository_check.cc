#include "core/perm/git/repository_check.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/file_io.h"
#include "base/result.h"
#include "base/text.h"
#include "core/perm/git/git_config_read.h"
#include "core/perm/git/git_folder_reads.h"
#include "core/perm/git/git_index.h"
#include "core/perm/git/git_keys.h"
#include "core/perm/git/git_listing.h"
#include "core/perm/git/git_memory.h"
#include "core/perm/git/git_places.h"
#include "core/perm/git/git_run.h"
#include "core/perm/git/git_submodule_reach.h"
#include "core/perm/git/git_words.h"
#include "core/perm/paths.h"
#include "core/perm/shell/cwd_track.h"
#include "core/perm/shell/environment.h"
#include "core/perm/shell/shell.h"
#include "platform/confinement.h"
#include "platform/deadline.h"
#include "platform/process.h"
#include "platform/run_child.h"

namespace velmora::perm {
namespace {

// Submodules inside submodules, and populated submodules in all, checked before the gate
// gives up and asks.
constexpr int kMaxSubmoduleDepth = 3;
constexpr int kMaxSubmodules = 64;
constexpr std::size_t kMaxPathBytes = 65536;
// Files in one hooks folder, folders one command line's git commands may run in and
// entries of one git folder looked at for links before the gate gives up and asks.
constexpr std::size_t kMaxHookEntries = 4096;
constexpr std::size_t kMaxGitFolders = 16;
constexpr std::size_t kMaxGitFolderEntries = 200000;

// What one check may still spend, and the environment its git runs with (ours when null).
struct CheckBudget {
  platform::SteadyTime deadline;
  const Environment* environment = nullptr;
  int submodules_left = kMaxSubmodules;
  // The repositories already checked: git folder and top level.
  std::vector<std::string> checked = {};
  // The git folders walked for links leading out (real paths), none found.
  std::vector<std::string> walked = {};
  // Where to note the configuration files outside the root that git reads (none: nowhere).
  std::vector<std::string>* config_files = nullptr;
  // The git folders outside the root that git keeps for the work trees checked (real
  // paths), and where to hand them on (none: nowhere).
  std::vector<std::string> git_areas = {};
  std::vector<GitFolders>* git_folders = nullptr;
  // Where to note what the person's configuration says of signing (none: nowhere).
  GitSigning* signing = nullptr;
};

// Collects the paths of gitlink entries (mode 160000) from "git ls-files --stage -z" as it
// is read, keeping no other entry.
class GitlinkScanner {
 public:
  void feed(std::string_view chunk) {
    for (char c : chunk) {
      if (c == '\0') {
        finish_entry();
        continue;
      }
      if (skipping_) continue;
      entry_ += c;
      if (entry_.size() == kPrefix.size() && entry_ != kPrefix) {
        skipping_ = true;
      } else if (entry_.size() > kMaxPathBytes) {
        overlong_ = true;
        skipping_ = true;
      }
    }
  }
  const std::vector<std::string>& paths() const { return paths_; }
  bool overlong() const { return overlong_; }

 private:
  static constexpr std::string_view kPrefix = "160000 ";
  void finish_entry() {
    if (!skipping_ && entry_.starts_with(kPrefix)) {
      std::size_t tab = entry_.find('\t');
      if (tab != std::string::npos) paths_.push_back(entry_.substr(tab + 1));
    }
    entry_.clear();
    skipping_ = false;
  }
  std::string entry_;
  bool skipping_ = false;
  bool overlong_ = false;
  std::vector<std::string> paths_;
};

// Whether git would run `path` as a hook: it runs one only when execute access is granted
// (access(X_OK), links followed); a folder of that name fails to start.
bool runnable_hook(const std::string& path) {
  if (::access(path.c_str(), X_OK) != 0) return false;
  struct stat info {};
  return ::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode);
}

// The first hook in `folder` that a command needing `need` can make git run.
std::optional<std::string> planted_hook(const std::string& folder, const HookNeed& need) {
  if (!need.any) {
    for (const std::string& name : need.names) {
      if (runnable_hook(folder + "/" + name)) return name;
    }
    return std::nullopt;
  }
  DIR* dir = ::opendir(folder.c_str());  // opened close-on-exec by the C library
  if (dir == nullptr) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    return "an unreadable hooks folder (" + system_error_text(errno) + ")";
  }
  std::optional<std::string> found;
  std::size_t seen = 0;
  while (!found) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) found = "an unreadable hooks folder (" + system_error_text(errno) + ")";
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (++seen > kMaxHookEntries) {
      found = "more hooks than can be checked";
      break;
    }
    // Git looks hooks up by their exact names, none of which ends in ".sample"; any other
    // runnable file is counted, so that a hook git learns later is not missed.
    if (name.ends_with(".sample")) continue;
    if (runnable_hook(folder + "/" + std::string(name))) found = std::string(name);
  }
  ::closedir(dir);
  return found;
}

// One repository to check: where git runs, with which options, and for which commands.
struct GitTarget {
  std::string folder;
  std::vector<std::string> config_options;
  std::vector<std::string> repository_options;
  bool submodule = false;
  int depth = 0;
  HookNeed hooks;
  GitKeyUse use;
  // A submodule's git folder, as git resolved its ".git" for the repository above it.
  std::string git_dir = {};
  // Whether the line's commands may look into the repository's populated submodules.
  SubmoduleReach reach = {};
};

// Whether the entry's file is the workspace's to judge: the repository's own scopes and
// the command line always; a person's global or system file only when it lies in the
// workspace (or its place cannot be told).
bool judged_scope(const ListedKey& entry, const std::string& real_root) {
  if (entry.scope != "global" && entry.scope != "system") return true;
  if (!entry.origin.starts_with("file:")) return true;
  const std::string path = entry.origin.substr(5);
  if (!path.starts_with('/')) return true;
  return under_folder(real_or_folder_path(path), real_root);
}

// Where an entry is set, as a person can find it.
std::string origin_text(const ListedKey& entry, const RepositoryFacts& facts) {
  if (entry.scope == "command") return "on the git command line or in the environment";
  std::string where = entry.origin;
  if (where.starts_with("file:")) {
    where = where.substr(5);
    // Git names the repository's own files from the top level it works in.
    if (!where.starts_with('/'))
      where = joined_path(facts.top_level.value_or(facts.git_dir + "/.."), where);
  }
  return "in " + where + " (" + entry.scope + " configuration)";
}

// The keys that make git sign what it makes (unless false), as git names them.
bool makes_git_sign(std::string_view key) {
  return key == "commit.gpgsign" || key == "tag.gpgsign" || key == "tag.forcesignannotated" ||
         key == "push.gpgsign";
}

// Whether a value reads as git's false ("" too; a key without "=" is true).
bool git_false(const std::optional<std::string>& value) {
  if (!value) return false;
  const std::string lower = lower_ascii(*value);
  return lower.empty() || lower == "false" || lower == "no" || lower == "off" || lower == "0";
}

// The last entry of each key that makes git sign: the value git goes by.
std::vector<const ListedKey*> signing_entries(const std::vector<ListedKey>& entries) {
  std::vector<const ListedKey*> last;
  for (const ListedKey& entry : entries) {
    if (!makes_git_sign(entry.key)) continue;
    std::erase_if(last, [&](const ListedKey* kept) { return kept->key == entry.key; });
    last.push_back(&entry);
  }
  return last;
}

// Why a repository's configuration may make the target's commands run a program, write
// or read elsewhere or reach another host; else nothing.
std::optional<std::string> judge_listing(const std::vector<ListedKey>& entries,
                                         const RepositoryFacts& facts, const GitTarget& target,
                                         const std::string& repository,
                                         const std::string& real_root, const CheckBudget& budget) {
  GitKeyUse use = target.use;
  for (const ListedKey& entry : entries) {
    if (entry.key == "extensions.partialclone" && entry.value && !entry.value->empty())
      use.partial_clone = true;
    if (entry.key.starts_with("remote.") && entry.key.ends_with(".promisor") &&
        (!entry.value || lower_ascii(*entry.value) == "true" || *entry.value == "1" ||
         lower_ascii(*entry.value) == "yes" || lower_ascii(*entry.value) == "on"))
      use.partial_clone = true;
    if (entry.key == "log.showsignature") {
      const std::string value = lower_ascii(entry.value.value_or("true"));
      use.shows_signatures =
          use.shows_signatures ||
          !(value.empty() || value == "false" || value == "no" || value == "off" || value == "0");
    }
  }
  for (const ListedKey& entry : entries) {
    if (!judged_scope(entry, real_root)) continue;
    // Signing is the person's consent to give: under a rule that allows the command, git
    // signs as it is told, through the agent alone (confinement_profile.h).
    if (target.use.network_consented && makes_git_sign(entry.key)) continue;
    const GitKeyVerdict verdict = judge_git_key(entry.key, entry.value, use);
    if (verdict == GitKeyVerdict::kHarmless) continue;
    if (verdict == GitKeyVerdict::kPath) {
      std::string path = *entry.value;
      if (path.starts_with("~/")) {
        std::optional<std::string> home = environment_value(budget.environment, "HOME");
        path = home ? *home + path.substr(1) : "/";
      } else if (path.starts_with('~')) {
        path = "/";
      }
      path = joined_path(facts.top_level.value_or(facts.git_dir), path);
      if (!has_dotdot_component(path) && under_folder(real_or_folder_path(path), real_root))
        continue;
      return repository + " sets " + entry.key + " " + origin_text(entry, facts) + " to " +
             *entry.value + ", a file outside the workspace that git reads";
    }
    std::string why = repository + " sets " + entry.key + " " + origin_text(entry, facts) + " " +
                      git_key_danger(entry.key, entry.value, use);
    if (use.partial_clone && !target.use.fetches && !target.use.partial_clone)
      why += " (it is a partial clone, so git may fetch missing objects)";
    return why;
  }
  return std::nullopt;
}

// The gitlinks of a repository's index: read from the file, or, for a split index, from
// "git ls-files" (whose shared entries lie in another file). What a whole index file holds
// is remembered with the file's identity: git replaces the file whenever it writes it, and
// an index of many thousand files costs more to read than the rest of a repeated decision.
Result<std::vector<std::string>> gitlinks_of(const RepositoryFacts& facts, std::size_t hash_bytes,
                                             const GitTarget& target, const CheckBudget& budget) {
  const std::string key =
      std::string("index") + '\0' + facts.index + '\0' + std::to_string(hash_bytes);
  std::vector<FileIdentity> before;
  if (std::optional<Memo> memo = answer_memory().find(key, before)) return std::move(memo->lines);
  Result<IndexGitlinks> read = read_index_gitlinks(facts.index, hash_bytes);
  if (!read) return fail(read.error());
  if (!read->split) {
    answer_memory().keep(key, {facts.index}, Memo{std::nullopt, {}, read->paths}, before);
    return std::move(read->paths);
  }
  GitlinkScanner scanner;
  // Reading the index would start a file-system monitor; it is switched off for this run.
  std::vector<std::string> options = target.config_options;
  options.insert(options.end(), target.repository_options.begin(), target.repository_options.end());
  options.insert(options.end(), {"-c", "core.fsmonitor=false"});
  StartedGit run(
      git_spec(target.folder, options, {"ls-files", "--stage", "-z", "--full-name", "--", ":/"},
               budget.environment, target.submodule),
      0);
  Result<GitRun> index =
      run.finish(budget.deadline, [&](std::string_view chunk) { scanner.feed(chunk); });
  if (!index) return fail(index.error());
  if (index->status.signaled || index->status.code != 0 || scanner.overlong())
    return fail("git could not list them (" + first_line(index->error_output) + ")");
  return scanner.paths();
}

// Whether the git folder `git_dir` belongs to the work tree `top` by records git keeps on
// both sides (all paths real). The work tree's side is its ".git": the git folder itself
// (a plain repository), or a file naming it. The git folder's side is what only git or the
// person writes there: a linked worktree's folder is "worktrees/<id>" of its common folder
// and its "gitdir" file names the work tree's ".git" file; a submodule's git folder names
// the work tree in its own core.worktree.
bool tied_to_work_tree(const std::string& top, const std::string& git_dir,
                       const std::string& common_dir, const std::vector<ListedKey>& entries) {
  const std::string dot_git = top + "/.git";
  struct stat info {};
  if (::lstat(dot_git.c_str(), &info) != 0) return false;
  if (S_ISDIR(info.st_mode)) return git_dir == dot_git && common_dir == git_dir;
  if (!S_ISREG(info.st_mode)) return false;
  const std::optional<std::string> named = record_line(dot_git);
  if (!named || !named->starts_with("gitdir: ") ||
      real_or_folder_path(joined_path(top, named->substr(8))) != git_dir)
    return false;
  if (common_dir != git_dir) {
    if (parent_path(git_dir) != common_dir + "/worktrees") return false;
    const std::optional<std::string> back = record_line(git_dir + "/gitdir");
    return back && back->starts_with('/') && real_or_folder_path(*back) == dot_git;
  }
  std::optional<std::string> worktree;
  for (const ListedKey& entry : entries)
    if (entry.key == "core.worktree" && (entry.scope == "local" || entry.scope == "worktree"))
      worktree = entry.value;
  return worktree && !worktree->empty() &&
         real_or_folder_path(joined_path(git_dir, *worktree)) == top;
}

struct RepositoryPlace {
  const char* what;
  const std::string* path;
  std::string real = {};
};

// Resolves each place (a missing file by its folder); why one cannot be, else nothing.
std::optional<std::string> resolve_places(std::span<RepositoryPlace> places,
                                          const std::string& repository) {
  for (RepositoryPlace& place : places) {
    if (place.path == nullptr) continue;
    std::optional<std::string> real = real_or_folder(*place.path);
    if (!real)
      return repository + " may read files outside the workspace: its " + place.what + " " +
             *place.path + " cannot be resolved";
    place.real = std::move(*real);
  }
  return std::nullopt;
}

// Why a place git reads through the repository lies outside the workspace for no reason
// git gives; else nothing, with the git folders outside the workspace that git keeps for
// this work tree noted in `budget` (they are then the line's to read).
//
// Three layouts put a work tree's git folders outside the workspace on purpose: the
// workspace is a folder of a larger repository (its top level holds the workspace), a
// linked worktree, or a submodule checked out alone. Git ties each to its git folder by a
// record on both sides (tied_to_work_tree). The agent writes only inside the workspace: it
// can write a ".git" file naming any folder, but not the record on the far side, so a git
// folder nothing ties back (GIT_DIR or --git-dir elsewhere, a ".git" file or link naming a
// foreign repository) still counts as reading outside. The index and the object store must
// then be those folders' own: GIT_INDEX_FILE or GIT_OBJECT_DIRECTORY elsewhere is no layout
// git keeps. The hooks folder may lie elsewhere (a person's own core.hooksPath): what it
// holds is judged on its own.
std::optional<std::string> read_place_outside(const RepositoryFacts& facts,
                                              const std::vector<ListedKey>& entries,
                                              const std::string& repository,
                                              const std::string& real_root, CheckBudget& budget) {
  using Place = RepositoryPlace;
  Place places[] = {{"top level", facts.top_level ? &*facts.top_level : nullptr},
                    {"git folder", &facts.git_dir},
                    {"common git folder", &facts.common_dir},
                    {"index file", &facts.index},
                    {"object store", &facts.objects}};
  const auto known = [&](const std::string& real) {
    return under_folder(real, real_root) ||
           std::any_of(budget.git_areas.begin(), budget.git_areas.end(),
                       [&](const std::string& area) { return under_folder(real, area); });
  };
  if (std::optional<std::string> unresolved = resolve_places(places, repository)) return unresolved;
  const std::string& top = places[0].real;
  const std::string& git_dir = places[1].real;
  const std::string& common_dir = places[2].real;
  const auto refusal = [&](const Place& place, const char* more) {
    return repository + " may read files outside the workspace: its " + place.what + " " +
           place.real + " lies outside the workspace" + more;
  };
  bool outside = false;
  for (const Place& place : places) {
    if (place.path == nullptr || known(place.real)) continue;
    outside = true;
    // The git folders are judged by what ties them to the work tree, below; a work tree
    // holding the workspace is the larger repository's, whose git folder is then outside.
    if (&place == &places[1] || &place == &places[2]) continue;
    if (&place == &places[0] && under_folder(real_root, place.real)) continue;
    if (&place == &places[3] && place.real == git_dir + "/index") continue;
    if (&place == &places[4] && place.real == common_dir + "/objects") continue;
    return refusal(place, "");
  }
  if (!outside) return std::nullopt;
  if (!facts.top_level || !tied_to_work_tree(top, git_dir, common_dir, entries))
    return refusal(known(git_dir) ? places[2] : places[1],
                   ", and git keeps no record tying it to this work tree");
  for (const std::string* folder : {&git_dir, &common_dir}) {
    if (known(*folder)) continue;
    budget.git_areas.push_back(*folder);
  }
  if (budget.git_folders != nullptr) {
    GitFolders folders{git_dir, common_dir, known(top) ? "" : top};
    if (std::find(budget.git_folders->begin(), budget.git_folders->end(), folders) ==
        budget.git_folders->end())
      budget.git_folders->push_back(std::move(folders));
  }
  return std::nullopt;
}

// Where git may read for a work tree: the workspace, and the git folders git keeps for it
// outside (read_place_outside).
std::vector<std::string> readable_areas(const std::string& real_root, const CheckBudget& budget) {
  std::vector<std::string> areas = {real_root};
  areas.insert(areas.end(), budget.git_areas.begin(), budget.git_areas.end());
  return areas;
}

// Why a file that git reads by name in the repository's git folders before anything
// confines it (its configuration, its alternates) leads outside through a link; else
// nothing. Looked at before the configuration is judged, so that no value read from outside
// is repeated in an answer.
std::optional<std::string> named_file_outside(const RepositoryFacts& facts,
                                              const std::string& repository,
                                              const std::string& real_root,
                                              const CheckBudget& budget) {
  const std::vector<std::string> areas = readable_areas(real_root, budget);
  for (const std::string* folder : {&facts.git_dir, &facts.common_dir}) {
    if (std::optional<std::string> link = git_named_file_out(*folder, areas))
      return repository + " may read files outside the workspace: its git folder holds a link " +
             *link + ", outside the workspace";
    if (facts.common_dir == facts.git_dir) break;
  }
  return std::nullopt;
}

// Why the repository's object store borrows from outside the workspace (its alternates)
// or, where nothing confines the line, its git folder holds a link leading out; else
// nothing.
std::optional<std::string> borrows_from_outside(const RepositoryFacts& facts,
                                                const GitTarget& target,
                                                const std::string& repository,
                                                const std::string& real_root, CheckBudget& budget) {
  Result<std::vector<std::string>> stores = git_alternate_stores(
      facts.objects,
      target.submodule ? std::nullopt
                       : environment_value(budget.environment, "GIT_ALTERNATE_OBJECT_DIRECTORIES"),
      facts.top_level.value_or(target.folder));
  if (!stores) return repository + " cannot be checked: " + stores.error();
  const std::vector<std::string> areas = readable_areas(real_root, budget);
  for (const std::string& store : *stores) {
    const std::string real = real_or_folder_path(store);
    if (std::none_of(areas.begin(), areas.end(),
                     [&](const std::string& area) { return under_folder(real, area); }))
      return repository + " may read files outside the workspace: it borrows objects from " + real +
             ", outside the workspace";
  }
  // A confined line reads loose objects, packs and refs through any link in the git folder
  // only where its confinement grants the target: the kernel holds what walking every object
  // folder would. A machine that confines nothing runs the line as it stands.
  if (platform::confinement_kind() != platform::ConfinementKind::kNone) return std::nullopt;
  for (const std::string& folder : {facts.git_dir, facts.common_dir}) {
    // A submodule's git folder usually lies in the git folder of the repository above it,
    // whose walk has already looked at every entry.
    const std::string real = real_or_folder_path(folder);
    if (std::any_of(budget.walked.begin(), budget.walked.end(),
                    [&](const std::string& walked) { return under_folder(real, walked); }))
      continue;
    Result<std::optional<std::string>> link =
        git_folder_link_out(folder, areas, kMaxGitFolderEntries);
    if (!link) return repository + " cannot be checked: " + link.error();
    if (link->has_value())
      return repository + " may read files outside the workspace: its git folder holds a link " +
             **link + ", outside the workspace";
    budget.walked.push_back(real);
    if (facts.common_dir == facts.git_dir) break;
  }
  return std::nullopt;
}

// The submodules of the repository that are checked out, within the check's bounds; why
// they cannot be listed, or are more than can be checked, as the error.
Result<std::vector<std::string>> checked_out_submodules(const RepositoryFacts& facts,
                                                        const std::vector<ListedKey>& entries,
                                                        const GitTarget& target,
                                                        const std::string& repository,
                                                        CheckBudget& budget) {
  std::size_t hash_bytes = 20;
  for (const ListedKey& entry : entries)
    if (entry.key == "extensions.objectformat" &&
        entry.value == std::optional<std::string>("sha256"))
      hash_bytes = 32;
  Result<std::vector<std::string>> gitlinks = gitlinks_of(facts, hash_bytes, target, budget);
  if (!gitlinks)
    return fail("the submodules of " + repository + " cannot be listed: " + gitlinks.error());
  std::vector<std::string> populated;
  for (const std::string& path : *gitlinks) {
    const std::string submodule = *facts.top_level + "/" + path;
    struct stat info {};
    // A submodule that is not checked out is not looked into.
    if (::lstat((submodule + "/.git").c_str(), &info) != 0) continue;
    if (target.depth + 1 > kMaxSubmoduleDepth || --budget.submodules_left < 0)
      return fail(repository + " has more submodules than can be checked");
    populated.push_back(submodule);
  }
  return populated;
}

// Adds the populated submodules of the repository, which git status and diff look into
// through their own configuration, to `next`; why they cannot be, else nothing.
std::optional<std::string> add_populated_submodules(
    const RepositoryFacts& facts, const std::vector<ListedKey>& entries, const GitTarget& target,
    const std::string& repository, CheckBudget& budget, std::vector<GitTarget>& next) {
  Result<std::vector<std::string>> checked_out =
      checked_out_submodules(facts, entries, target, repository, budget);
  if (!checked_out) return checked_out.error();
  const std::vector<std::string>& populated = *checked_out;
  if (populated.empty()) return std::nullopt;
  // Git resolves each submodule's ".git" (a folder, or a file naming one) in one run.
  std::vector<std::string> resolve = {"rev-parse"};
  for (const std::string& submodule : populated)
    resolve.insert(resolve.end(), {"--resolve-git-dir", submodule + "/.git"});
  const std::string key = memo_key("resolve", target.folder, {}, budget.environment, populated);
  std::vector<std::string> lines;
  for (const std::string& submodule : populated) {
    Result<std::string> git_dir = submodule_git_dir(submodule + "/.git");
    if (!git_dir) break;
    lines.push_back(std::move(*git_dir));
  }
  std::vector<FileIdentity> before;
  if (lines.size() == populated.size()) {
    // Each ".git" read as git reads it: no git.
  } else if (std::optional<Memo> memo = answer_memory().find(key, before)) {
    lines = std::move(memo->lines);
  } else {
    StartedGit run(git_spec(target.folder, {}, resolve, budget.environment, true),
                   kGitErrorCap + populated.size() * kMaxPathBytes);
    Result<GitRun> resolved = run.finish(budget.deadline);
    if (!resolved)
      return "the submodules of " + repository + " cannot be checked: " + resolved.error();
    if (resolved->status.signaled || resolved->status.code != 0)
      return "git could not tell which repository a submodule of " + repository + " uses (" +
             first_line(resolved->error_output) + ")";
    lines = lines_of(resolved->output);
    // A path holding a line feed would shift the lines: such an answer is not judged.
    if (lines.size() != populated.size())
      return "git gave an answer that cannot be read about the submodules of " + repository;
    // Git reads the ".git" of the folder it runs in (GIT_DIR=.git) and each submodule's.
    std::vector<std::string> paths;
    add_discovery_inputs(target.folder, paths);
    add_git_folder_inputs(joined_path(target.folder, ".git"), paths);
    add_configuration_inputs(target.folder, {}, budget.environment, paths);
    for (std::size_t i = 0; i < populated.size(); ++i) {
      paths.push_back(populated[i] + "/.git");
      paths.push_back(joined_path(populated[i], lines[i]));
    }
    answer_memory().keep(key, std::move(paths), Memo{std::nullopt, {}, lines}, before);
  }
  for (std::size_t i = 0; i < populated.size(); ++i) {
    GitTarget inner = target;
    inner.folder = populated[i];
    inner.repository_options.clear();
    inner.submodule = true;
    inner.depth = target.depth + 1;
    inner.git_dir = joined_path(populated[i], lines[i]);
    // Git looks into a submodule's own submodules as it looks into the submodule.
    inner.reach = SubmoduleReach{};
    next.push_back(std::move(inner));
  }
  return std::nullopt;
}

// Notes a file outside the root for the line to read.
void note_file(std::string path, const std::string& real_root, CheckBudget& budget) {
  if (under_folder(real_or_folder_path(path), real_root)) return;
  std::vector<std::string>& files = *budget.config_files;
  if (std::find(files.begin(), files.end(), path) == files.end()) files.push_back(std::move(path));
}

// A path as git takes it from a value: "~/" from the home, a relative one from `base`;
// nothing for another user's home ("~name/") or where there is no home or base.
std::optional<std::string> value_path(const std::string& value, const std::string& base,
                                      const CheckBudget& budget) {
  if (value.starts_with("~/")) {
    std::optional<std::string> home = environment_value(budget.environment, "HOME");
    if (!home || !home->starts_with('/')) return std::nullopt;
    return joined_path(*home, value.substr(2));
  }
  if (value.starts_with('~') || (!value.starts_with('/') && !base.starts_with('/')))
    return std::nullopt;
  return joined_path(base, value);
}

bool is_regular_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The files the person's own configuration names for git to read, as git takes each: an
// include's target (relative to the file that includes it), a path key's file (an excludes
// or attributes file, a commit template, an allowed-signers file, ...; relative to the top
// level) and, for ssh signing, the public side of user.signingKey (ssh-keygen finds the
// public key beside the private one it is named, which stays closed; the agent signs). Only
// regular files: a folder named there is no file git reads, and is not opened up. Only the
// person's files outside the workspace are followed: what the workspace's own configuration
// names outside it, the agent may have written, so a path key there asks (judge_listing)
// and an include is read only where it sets something, as git listed it.
std::vector<std::string> named_files(const std::vector<ListedKey>& entries,
                                     const RepositoryFacts& facts, const GitTarget& target,
                                     const std::string& real_root, const CheckBudget& budget) {
  const std::string top = facts.top_level.value_or(target.folder);
  bool ssh = false;
  for (const ListedKey& entry : entries)
    if (entry.key == "gpg.format") ssh = entry.value && lower_ascii(*entry.value) == "ssh";
  std::vector<std::string> files;
  for (const ListedKey& entry : entries) {
    if (!entry.value || entry.value->empty() || judged_scope(entry, real_root)) continue;
    const std::string& value = *entry.value;
    std::optional<std::string> path;
    const bool include = entry.key == "include.path" ||
                         (entry.key.starts_with("includeif.") && entry.key.ends_with(".path"));
    if (include) {
      const std::string from =
          entry.origin.starts_with("file:/") ? parent_path(entry.origin.substr(5)) : std::string();
      path = value_path(value, from, budget);
    } else if (entry.key == "user.signingkey") {
      if (!ssh || value.starts_with("key::") || value.starts_with("ssh-")) continue;
      path = value_path(value, top, budget);
      if (path && !path->ends_with(".pub")) *path += ".pub";
    } else if (judge_git_key(entry.key, entry.value, target.use) == GitKeyVerdict::kPath) {
      path = value_path(value, top, budget);
    }
    if (path && is_regular_file(*path)) files.push_back(std::move(*path));
  }
  return files;
}

// Notes each file outside the root that git listed configuration from, or that the
// configuration names for git to read.
void note_config_files(const std::vector<ListedKey>& entries, const RepositoryFacts& facts,
                       const GitTarget& target, const std::string& real_root, CheckBudget& budget) {
  if (budget.config_files == nullptr) return;
  for (const ListedKey& entry : entries) {
    if (!entry.origin.starts_with("file:/")) continue;
    note_file(entry.origin.substr(5), real_root, budget);
  }
  for (std::string& path : named_files(entries, facts, target, real_root, budget))
    note_file(std::move(path), real_root, budget);
}

// What the configuration says of signing, for a line whose git commands a person's rule
// allows (its confinement then reaches the signing agent); for any other line that may
// sign because the person's own configuration says so, why it asks. The repository's own
// keys were judged with the rest.
std::optional<std::string> note_signing(const std::vector<ListedKey>& entries,
                                        const RepositoryFacts& facts, const GitTarget& target,
                                        const std::string& repository, const std::string& real_root,
                                        CheckBudget& budget) {
  const std::vector<const ListedKey*> signing = signing_entries(entries);
  if (!target.use.network_consented) {
    for (const ListedKey* entry : signing) {
      if (judged_scope(*entry, real_root) ||
          judge_git_key(entry->key, entry->value, target.use) != GitKeyVerdict::kAsk)
        continue;
      return repository + " signs with the person's key, as " + entry->key + " " +
             origin_text(*entry, facts) +
             " says, which a line does only under a rule of the person's that allows its git "
             "commands";
    }
    return std::nullopt;
  }
  if (budget.signing == nullptr || target.submodule) return std::nullopt;
  for (const ListedKey* entry : signing)
    budget.signing->configured = budget.signing->configured || !git_false(entry->value);
  for (const ListedKey& entry : entries)
    if (entry.key == "gpg.format")
      budget.signing->ssh = entry.value && lower_ascii(*entry.value) == "ssh";
  return std::nullopt;
}

// Whether the line's commands may look into the repository's populated submodules, given
// every key git lists for it (a person's own included: it changes what git does all the
// same). A line that cannot leaves their index entries, folders and configuration unread:
// reading them costs more than the rest of its check in a repository of many files.
bool looks_into_submodules(const SubmoduleReach& reach, const std::vector<ListedKey>& entries) {
  return reach.always || std::any_of(entries.begin(), entries.end(), [&](const ListedKey& entry) {
           return reach.taken_in_by(entry.key);
         });
}

// Everything one repository is checked for, given what git said about it; the populated
// submodules the line's commands may look into are added to `next`.
std::optional<std::string> check_facts(const RepositoryFacts& facts,
                                       const std::vector<ListedKey>& entries,
                                       const GitTarget& target, const std::string& real_root,
                                       CheckBudget& budget, std::vector<GitTarget>& next) {
  const std::string repository = "the git repository used in " + target.folder;
  const std::string known = real_or_folder_path(facts.git_dir) + '\n' +
                            (facts.top_level ? real_or_folder_path(*facts.top_level) : "");
  // Whatever git reads through the repository must be the workspace's.
  if (std::optional<std::string> why =
          read_place_outside(facts, entries, repository, real_root, budget))
    return why;
  if (std::optional<std::string> why = named_file_outside(facts, repository, real_root, budget))
    return why;
  if (std::optional<std::string> why =
          judge_listing(entries, facts, target, repository, real_root, budget))
    return why;
  if (std::optional<std::string> why =
          note_signing(entries, facts, target, repository, real_root, budget))
    return why;
  note_config_files(entries, facts, target, real_root, budget);
  if (std::find(budget.checked.begin(), budget.checked.end(), known) != budget.checked.end())
    return std::nullopt;
  budget.checked.push_back(known);
  if (std::optional<std::string> why =
          borrows_from_outside(facts, target, repository, real_root, budget))
    return why;
  // A hooks folder in a git folder outside the workspace cannot hold a hook the agent
  // planted: the agent writes only inside the workspace, and a line a person's rule lets
  // write such a git folder keeps its hooks (and configuration) read-only
  // (confinement_profile.cc). A hook there is the person's own, and is judged all the same:
  // a line nobody consented to does not run a program, whoever put it there.
  if (std::optional<std::string> hook = planted_hook(facts.hooks, target.hooks)) {
    return repository + " has " + *hook + " in its hooks folder " + facts.hooks +
           ", which git may run as a program";
  }
  if (!facts.top_level || !looks_into_submodules(target.reach, entries)) return std::nullopt;
  return add_populated_submodules(facts, entries, target, repository, budget, next);
}

// A submodule's places, from the git folder git resolved for it and the configuration git
// lists in it, the way git derives them when it looks into the submodule (GIT_DIR set to
// its ".git"): the work tree is core.worktree of its own files taken from the git folder,
// else its folder; hooks are core.hooksPath taken from the work tree, else "hooks" of the
// git folder.
Result<RepositoryFacts> submodule_places(const GitTarget& target,
                                         const std::vector<ListedKey>& entries,
                                         const CheckBudget& budget) {
  RepositoryFacts facts;
  facts.git_dir = target.git_dir;
  struct stat info {};
  if (::lstat((facts.git_dir + "/commondir").c_str(), &info) == 0)
    return fail("its git folder " + facts.git_dir +
                " shares another's, which the check does not follow");
  facts.common_dir = facts.git_dir;
  facts.objects = facts.common_dir + "/objects";
  facts.index = facts.git_dir + "/index";
  facts.top_level = target.folder;
  std::optional<std::string> hooks;
  for (const ListedKey& entry : entries) {
    if (entry.key == "core.worktree" && (entry.scope == "local" || entry.scope == "worktree")) {
      if (!entry.value || entry.value->empty()) return fail("its core.worktree is empty");
      facts.top_level = joined_path(facts.git_dir, *entry.value);
    }
    if (entry.key == "core.bare" && entry.value && lower_ascii(*entry.value) == "true")
      return fail("it says it has no work tree");
    if (entry.key == "core.hookspath") hooks = entry.value.value_or("");
  }
  if (!hooks) {
    facts.hooks = facts.common_dir + "/hooks";
  } else if (hooks->starts_with("~/")) {
    std::optional<std::string> home = environment_value(budget.environment, "HOME");
    if (!home) return fail("its core.hooksPath names a home folder that is not set");
    facts.hooks = *home + hooks->substr(1);
  } else if (hooks->empty() || hooks->starts_with('~') || hooks->starts_with("%(")) {
    return fail("its core.hooksPath " + *hooks + " is not one the check can follow");
  } else {
    facts.hooks = joined_path(*facts.top_level, *hooks);
  }
  return facts;
}

// What git says of each target of a level: for a repository a line runs git in, its places
// ("rev-parse") and its configuration; for a submodule, its configuration, from which its
// places follow. A repository where git uses none has neither.
struct TargetAnswer {
  WhereAnswer where;
  Result<std::vector<ListedKey>> entries = fail("git was not asked");
};

// The repositories' git runs, a batch at a time, both runs of one at once; an answer
// remembered and still holding starts none.
void ask_about_repositories(const std::vector<GitTarget>& level,
                            const std::vector<std::size_t>& which, const CheckBudget& budget,
                            std::vector<TargetAnswer>& answers) {
  std::vector<std::size_t> unanswered;
  std::vector<std::string> keys(level.size());
  std::vector<std::vector<FileIdentity>> before(level.size());
  for (std::size_t index : which) {
    const GitTarget& t = level[index];
    std::vector<std::string> options = t.config_options;
    options.insert(options.end(), t.repository_options.begin(), t.repository_options.end());
    keys[index] = memo_key("repository", t.folder, options, budget.environment);
    std::optional<Memo> memo = answer_memory().find(keys[index], before[index]);
    if (!memo && t.repository_options.empty()) {
      // Read from the files where the reader can tell exactly what git would say: no git.
      if (Result<RepositoryRead> read =
              read_repository(t.folder, t.config_options, budget.environment)) {
        answers[index].where = WhereAnswer{std::move(read->facts), std::nullopt};
        answers[index].entries = std::move(read->entries);
        continue;
      }
    }
    if (!memo) {
      unanswered.push_back(index);
      continue;
    }
    answers[index].where = WhereAnswer{std::move(memo->facts), std::nullopt};
    if (!memo->listings.empty()) answers[index].entries = std::move(memo->listings.front());
  }
  for (std::size_t start = 0; start < unanswered.size(); start += kParallelRepositories) {
    const std::size_t end = std::min(unanswered.size(), start + kParallelRepositories);
    std::vector<std::unique_ptr<StartedGit>> where, listing;
    for (std::size_t i = start; i < end; ++i) {
      const GitTarget& t = level[unanswered[i]];
      std::vector<std::string> options = t.config_options;
      options.insert(options.end(), t.repository_options.begin(), t.repository_options.end());
      where.push_back(std::make_unique<StartedGit>(
          git_spec(t.folder, options, kWhereArguments, budget.environment, false),
          kGitErrorCap + 6 * kMaxPathBytes));
      listing.push_back(std::make_unique<StartedGit>(
          git_spec(t.folder, options, kListArguments, budget.environment, false), kConfigCap));
    }
    for (std::size_t i = start; i < end; ++i) {
      const GitTarget& t = level[unanswered[i]];
      TargetAnswer& answer = answers[unanswered[i]];
      answer.where = read_where(where[i - start]->finish(budget.deadline), t.folder);
      answer.entries = read_listing(listing[i - start]->finish(budget.deadline), t.folder);
      if (answer.where.why || !answer.entries) continue;
      std::vector<std::string> paths;
      add_discovery_inputs(t.folder, paths);
      add_configuration_inputs(t.folder, *answer.entries, budget.environment, paths);
      Memo memo{answer.where.facts, {*answer.entries}, {}};
      if (const std::optional<RepositoryFacts>& facts = answer.where.facts) {
        add_git_folder_inputs(facts->git_dir, paths);
        add_git_folder_inputs(facts->common_dir, paths);
        if (facts->top_level) add_discovery_inputs(*facts->top_level, paths);
      }
      answer_memory().keep(keys[unanswered[i]], std::move(paths), std::move(memo),
                           before[unanswered[i]]);
    }
  }
}

// The submodules' configurations, those looked into with the same command-line
// configuration listed together.
void ask_about_submodules(const std::vector<GitTarget>& level,
                          const std::vector<std::size_t>& every, const CheckBudget& budget,
                          std::vector<TargetAnswer>& answers) {
  std::vector<std::size_t> which;
  for (std::size_t index : every) {
    const GitTarget& t = level[index];
    Result<std::vector<ListedKey>> read =
        read_submodule_configuration(t.folder, t.config_options, budget.environment);
    if (read)
      answers[index].entries = std::move(*read);
    else
      which.push_back(index);
  }
  std::vector<bool> asked(which.size(), false);
  for (std::size_t first = 0; first < which.size(); ++first) {
    if (asked[first]) continue;
    const std::vector<std::string>& options = level[which[first]].config_options;
    std::vector<std::size_t> group;
    std::vector<SubmoduleToList> submodules;
    for (std::size_t i = first; i < which.size(); ++i) {
      const GitTarget& t = level[which[i]];
      if (asked[i] || t.config_options != options) continue;
      asked[i] = true;
      group.push_back(which[i]);
      submodules.push_back(SubmoduleToList{t.folder, t.git_dir});
    }
    std::vector<std::string> places;
    for (const SubmoduleToList& submodule : submodules)
      places.insert(places.end(), {submodule.folder, submodule.git_dir});
    const std::string key =
        memo_key("submodules", submodules.front().folder, options, budget.environment, places);
    std::vector<FileIdentity> before;
    if (std::optional<Memo> memo = answer_memory().find(key, before)) {
      for (std::size_t i = 0; i < group.size(); ++i)
        answers[group[i]].entries = std::move(memo->listings[i]);
      continue;
    }
    SubmoduleListings listed =
        list_submodule_configurations(submodules, options, budget.environment, budget.deadline);
    Memo memo;
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < group.size(); ++i) {
      if (listed.each[i]) {
        add_discovery_inputs(submodules[i].folder, paths);
        add_git_folder_inputs(submodules[i].git_dir, paths);
        add_configuration_inputs(submodules[i].folder, *listed.each[i], budget.environment, paths);
        memo.listings.push_back(*listed.each[i]);
      }
      answers[group[i]].entries = std::move(listed.each[i]);
    }
    if (memo.listings.size() == group.size())
      answer_memory().keep(key, std::move(paths), std::move(memo), before);
  }
}

// Checks the repositories git uses for each target, and the submodules each looks into,
// a level at a time: git is asked about the whole level (its runs going on side by side),
// then each target is judged in turn.
std::optional<std::string> check_targets(std::vector<GitTarget> level, const std::string& real_root,
                                         CheckBudget& budget) {
  while (!level.empty()) {
    std::vector<std::size_t> repositories, submodules;
    for (std::size_t i = 0; i < level.size(); ++i)
      (level[i].submodule ? submodules : repositories).push_back(i);
    std::vector<TargetAnswer> answers(level.size());
    ask_about_repositories(level, repositories, budget, answers);
    ask_about_submodules(level, submodules, budget, answers);
    std::vector<GitTarget> next;
    for (std::size_t i = 0; i < level.size(); ++i) {
      const GitTarget& t = level[i];
      TargetAnswer& answer = answers[i];
      if (answer.where.why) return answer.where.why;
      if (!t.submodule && !answer.where.facts) continue;  // no repository here
      if (!answer.entries) return answer.entries.error();
      if (t.submodule) {
        Result<RepositoryFacts> places = submodule_places(t, *answer.entries, budget);
        if (!places)
          return "the git repository used in " + t.folder + " cannot be checked: " + places.error();
        answer.where.facts = std::move(*places);
      }
      if (std::optional<std::string> why =
              check_facts(*answer.where.facts, *answer.entries, t, real_root, budget, next))
        return why;
    }
    level = std::move(next);
  }
  return std::nullopt;
}

// The repositories the line's git commands may use: from every folder a piece may run in
// (the gate's own reckoning of the line's cds), each git command's "-C" folders, with its
// own options.
struct GitPlan {
  std::vector<GitTarget> targets;
  std::optional<std::string> refusal;
};

// Longer than most: the line's hook and key needs are gathered from every git piece before
// any folder becomes a target, since each target carries the whole line's needs.
GitPlan plan_git_commands(const std::string& root, const std::vector<ShellPiece>& pieces,
                          const std::vector<std::vector<std::string>>& piece_folders,
                          bool consented) {
  GitPlan plan;
  const std::string real_root = real_path(root).value_or(root);
  std::vector<GitInvocation> invocations;
  std::vector<std::pair<std::string, std::size_t>> places;  // folder, invocation
  GitKeyUse line_use{false, true, false, false, {}, false};
  HookNeed line_hooks;
  SubmoduleReach line_reach{false, {}};
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const ShellPiece& piece = pieces[i];
    if (program(piece) != "git") continue;
    if (i >= piece_folders.size() || piece_folders[i].empty()) {
      plan.refusal = "a git command runs in a folder that cannot be followed";
      return plan;
    }
    const std::shared_ptr<const GitPiece> reading = git_piece_of(piece);
    GitInvocation git = reading->invocation;
    if (git.refusal) {
      plan.refusal = std::move(git.refusal);
      return plan;
    }
    line_use.fetches = line_use.fetches || git.fetches;
    line_use.only_reads = line_use.only_reads && git.only_reads;
    line_use.shows_signatures = line_use.shows_signatures || git.shows_signatures;
    if (git.command) line_use.commands.push_back(*git.command);
    line_hooks.add(git.hooks);
    line_reach.add(git_submodule_reach(reading->command().words()));
    for (const std::string& start : piece_folders[i]) {
      std::string folder = start;
      for (const std::string& step : git.folders) folder = joined_path(folder, step);
      places.emplace_back(std::move(folder), invocations.size());
    }
    invocations.push_back(std::move(git));
  }
  if (consented) {
    line_hooks = HookNeed{};
    line_use.network_consented = true;
  }
  for (const auto& [folder, which] : places) {
    // A folder that does not exist stops the cd or the git before anything runs there.
    std::optional<std::string> real = real_path(folder);
    if (!real) continue;
    if (!under_folder(*real, real_root)) {
      plan.refusal = "a git command may run in " + *real + ", outside the workspace";
      return plan;
    }
    const GitInvocation& git = invocations[which];
    const bool seen =
        std::any_of(plan.targets.begin(), plan.targets.end(), [&](const GitTarget& t) {
          return t.folder == *real && t.config_options == git.config_options &&
                 t.repository_options == git.repository_options;
        });
    if (seen) continue;
    plan.targets.push_back(GitTarget{*real, git.config_options, git.repository_options, false, 0,
                                     line_hooks, line_use, "", line_reach});
    if (plan.targets.size() > kMaxGitFolders) {
      plan.refusal = "the git commands may run in more folders than can be checked";
      return plan;
    }
  }
  return plan;
}

CheckBudget new_budget(const std::optional<Environment>& environment,
                       std::optional<platform::SteadyTime> deadline) {
  // Only a hang guard (git_run.h): no honest repository comes near it, whatever the load.
  constexpr std::uint64_t kGuardMillis = std::uint64_t{kGitHangGuardSeconds} * 1000;
  return CheckBudget{deadline.value_or(platform::saturating_deadline(
                         std::chrono::steady_clock::now(), kGuardMillis)),
                     environment ? &*environment : nullptr};
}

}  // namespace

std::optional<std::string> find_git_command_risk(
    const std::string& root, const std::vector<ShellPiece>& pieces,
    const std::vector<std::vector<std::string>>& piece_folders,
    const std::optional<Environment>& environment, std::optional<platform::SteadyTime> deadline,
    std::vector<std::string>* config_files, bool consented, std::vector<GitFolders>* git_folders,
    GitSigning* signing) {
  GitPlan plan = plan_git_commands(root, pieces, piece_folders, consented);
  if (plan.refusal) return plan.refusal;
  if (plan.targets.empty()) return std::nullopt;
  const CheckResolutions resolutions;
  CheckBudget budget = new_budget(environment, deadline);
  budget.config_files = config_files;
  budget.git_folders = git_folders;
  budget.signing = signing;
  return check_targets(std::move(plan.targets), real_path(root).value_or(root), budget);
}

std::optional<std::string> find_repository_config_program(
    const std::string& root, const std::optional<Environment>& environment,
    std::optional<platform::SteadyTime> deadline) {
  const CheckResolutions resolutions;
  CheckBudget budget = new_budget(environment, deadline);
  GitTarget target{real_path(root).value_or(root),
                   {},
                   {},
                   false,
                   0,
                   HookNeed{true, {}},
                   GitKeyUse{true, false, false, false, {"*"}, false}};
  return check_targets({std::move(target)}, real_path(root).value_or(root), budget);
}

}  // namespace velmora::perm
