#include "core/perm/git_config.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "base/file_io.h"
#include "base/result.h"
#include "base/text.h"
#include "core/perm/cwd_track.h"
#include "core/perm/environment.h"
#include "core/perm/git_config_file.h"
#include "core/perm/git_index.h"
#include "core/perm/git_keys.h"
#include "core/perm/git_words.h"
#include "core/perm/paths.h"
#include "core/perm/shell.h"
#include "platform/deadline.h"
#include "platform/process.h"
#include "platform/run_child.h"

namespace velmora::perm {
namespace {

// The whole check, submodules included, is one part of the decision's budget: git answers
// in milliseconds, so a repository that takes longer (an include fan-out, a slow disk) is
// treated as one that may run a program.
constexpr std::uint64_t kCheckMillis = 800;
constexpr std::size_t kErrorCap = 4096;
// More configuration than any real repository holds; a longer listing is not judged.
constexpr std::size_t kConfigCap = 4 << 20;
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
// Repositories whose two git runs are under way at once.
constexpr std::size_t kParallelRepositories = 16;

struct GitRun {
  platform::ExitStatus status;
  std::string output;
  std::string error_output;
};

// What one check may still spend, and the environment its git runs with (ours when null).
struct CheckBudget {
  platform::SteadyTime deadline;
  const GitEnvironment* environment = nullptr;
  int submodules_left = kMaxSubmodules;
  // The repositories already checked: git folder and top level.
  std::vector<std::string> checked = {};
};

std::string first_line(std::string_view text) {
  return std::string(text.substr(0, std::min(text.find('\n'), std::size_t{200})));
}

// The variables that tie git to one repository; git drops them (and keeps the
// configuration given on its command line) when it looks into a submodule.
constexpr const char* kRepositoryVariables[] = {"GIT_ALTERNATE_OBJECT_DIRECTORIES",
                                                "GIT_CONFIG",
                                                "GIT_OBJECT_DIRECTORY",
                                                "GIT_DIR",
                                                "GIT_WORK_TREE",
                                                "GIT_IMPLICIT_WORK_TREE",
                                                "GIT_GRAFT_FILE",
                                                "GIT_INDEX_FILE",
                                                "GIT_NO_REPLACE_OBJECTS",
                                                "GIT_REPLACE_REF_BASE",
                                                "GIT_PREFIX",
                                                "GIT_SHALLOW_FILE",
                                                "GIT_COMMON_DIR"};

// Git started in `folder` with the line's own options before `arguments`, with exactly
// the command's environment (for a submodule: as git passes it to the git it starts
// there), and with nothing that could start a program or wait for a person.
platform::ProcessSpec git_spec(const std::string& folder, const std::vector<std::string>& globals,
                               const std::vector<std::string>& arguments, const CheckBudget& budget,
                               bool submodule) {
  platform::ProcessSpec spec;
  spec.argv = {"git", "--no-pager"};
  spec.argv.insert(spec.argv.end(), globals.begin(), globals.end());
  spec.argv.insert(spec.argv.end(), arguments.begin(), arguments.end());
  spec.working_dir = folder;
  auto dropped = [&](const std::string& name) {
    if (!submodule) return false;
    for (const char* variable : kRepositoryVariables)
      if (name == variable) return true;
    return false;
  };
  if (budget.environment) {
    spec.clear_environment = true;
    // Git sees each name once, with its last value, as it does when the line's shell runs
    // it (environment.h).
    for (const auto& entry : *budget.environment) {
      const std::string& name = entry.first;
      if (dropped(name)) continue;
      std::erase_if(spec.set_environment, [&](const auto& e) { return e.first == name; });
      spec.set_environment.push_back(entry);
    }
  } else if (submodule) {
    for (const char* variable : kRepositoryVariables)
      spec.remove_environment.emplace_back(variable);
  }
  if (submodule) spec.set_environment.emplace_back("GIT_DIR", ".git");
  // English messages, since one of them ("not a git repository") is read below.
  for (auto [name, value] :
       {std::pair{"GIT_PAGER", "cat"}, std::pair{"PAGER", "cat"},
        std::pair{"GIT_TERMINAL_PROMPT", "0"}, std::pair{"GIT_OPTIONAL_LOCKS", "0"},
        std::pair{"LC_ALL", "C"}, std::pair{"LANGUAGE", "C"}}) {
    spec.set_environment.emplace_back(name, value);
  }
  for (const char* name : {"GIT_ASKPASS", "SSH_ASKPASS", "GIT_EXTERNAL_DIFF", "GIT_SSH",
                           "GIT_SSH_COMMAND", "GIT_EDITOR"}) {
    spec.remove_environment.emplace_back(name);
    std::erase_if(spec.set_environment, [&](const auto& e) { return e.first == name; });
  }
  spec.stdin_mode = platform::Stream::kNull;
  spec.stdout_mode = platform::Stream::kPipe;
  spec.stderr_mode = platform::Stream::kPipe;
  return spec;
}

// One git run started and not yet read to its end; a run left unread is killed.
class StartedGit {
 public:
  StartedGit(const platform::ProcessSpec& spec, std::size_t cap) : cap_(cap) {
    Result<platform::Child> child = platform::spawn_process(spec);
    if (child)
      child_ = *child;
    else
      error_ = "git could not be started: " + child.error();
  }
  StartedGit(const StartedGit&) = delete;
  StartedGit& operator=(const StartedGit&) = delete;
  ~StartedGit() {
    if (!child_) return;
    platform::kill_process_tree(child_->pid);
    for (int fd : {child_->stdin_fd, child_->stdout_fd, child_->stderr_fd})
      if (fd >= 0) ::close(fd);
  }

  Result<GitRun> finish(const CheckBudget& budget,
                        std::function<void(std::string_view)> on_chunk = {}) {
    if (!child_) return fail(error_);
    platform::RunChildOptions options;
    options.deadline = budget.deadline;
    options.capture_cap = on_chunk ? 0 : cap_;
    options.error_capture_cap = kErrorCap;
    options.on_chunk = std::move(on_chunk);
    platform::Child child = *child_;
    child_.reset();
    Result<platform::RunChildResult> ran = platform::run_child(child, options);
    if (!ran) return fail("git could not be run: " + ran.error());
    if (ran->timed_out) return fail("git did not answer in time");
    if (!ran->status) return fail("git's end could not be seen");
    if (ran->truncated && options.capture_cap != 0)
      return fail("git's answer was too long to judge");
    return GitRun{*ran->status, std::move(ran->output), std::move(ran->error_output)};
  }

 private:
  std::size_t cap_;
  std::optional<platform::Child> child_;
  std::string error_;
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

// The real path of `path`, which must lie inside `real_root`, or why it does not. A path
// that does not exist yet (an index not written) is judged by its existing folder.
std::optional<std::string> outside_root(const std::string& what, const std::string& path,
                                        const std::string& real_root) {
  std::optional<std::string> real = real_path(path);
  if (!real) {
    if (std::optional<std::string> folder = real_path(parent_path(path))) {
      real = *folder + "/" + file_name(path);
    }
  }
  if (!real) return "its " + what + " " + path + " cannot be resolved";
  if (!under_folder(*real, real_root))
    return "its " + what + " " + *real + " lies outside the workspace";
  return std::nullopt;
}

std::string real_or_folder_path(const std::string& path) {
  if (std::optional<std::string> real = real_path(path)) return *real;
  if (std::optional<std::string> folder = real_path(parent_path(path)))
    return *folder + "/" + file_name(path);
  return path;
}

// The places of one repository, as git reports them.
struct RepositoryFacts {
  std::string git_dir, common_dir, hooks, objects, index;
  std::optional<std::string> top_level;  // none without a work tree
};

// One entry of "git config --list --show-origin --show-scope -z".
struct ListedKey {
  std::string scope, origin, key;
  std::optional<std::string> value;
};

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
    std::string why = repository + " sets " + entry.key + " " + origin_text(entry, facts) + ", " +
                      git_key_danger(entry.key);
    if (use.partial_clone && !target.use.fetches && !target.use.partial_clone)
      why += " (it is a partial clone, so git may fetch missing objects)";
    return why;
  }
  return std::nullopt;
}

// Git's answer split at its line feeds (a last one ends the last line).
std::vector<std::string> lines_of(std::string_view output) {
  std::vector<std::string> lines;
  for (std::string_view rest = output; !rest.empty();) {
    const std::size_t lf = rest.find('\n');
    lines.emplace_back(rest.substr(0, lf));
    rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
  }
  return lines;
}

// The facts of "git rev-parse" (see check_repository), or why they cannot be had; nothing
// in both when git uses no repository there.
struct WhereAnswer {
  std::optional<RepositoryFacts> facts;
  std::optional<std::string> why;
};

WhereAnswer read_where(const Result<GitRun>& where, const std::string& folder) {
  if (!where) return {std::nullopt, where.error() + " in " + folder};
  const std::vector<std::string> lines = lines_of(where->output);
  const bool answered = !where->status.signaled && where->status.code == 0;
  // Without a work tree (a bare repository, or inside a git folder) git gives every fact
  // but the top level and then stops.
  const bool bare = !answered && lines.size() == 6 && lines[5] == "false";
  if (!answered && !bare) {
    // The one answer that means git would use no repository here at all.
    if (where->error_output.find("not a git repository") != std::string::npos) return {};
    return {std::nullopt, "git could not tell which repository it would use in " + folder + " (" +
                              first_line(where->error_output) + ")"};
  }
  // A path holding a line feed would shift the lines: such an answer is not judged.
  if (lines.size() != (bare ? 6u : 7u) || (!bare && lines[5] != "true")) {
    return {std::nullopt,
            "git gave an answer that cannot be read about the repository in " + folder};
  }
  RepositoryFacts facts{lines[0], lines[1], lines[2], lines[3], lines[4], std::nullopt};
  if (!bare) facts.top_level = lines[6];
  return {std::move(facts), std::nullopt};
}

const std::vector<std::string> kWhereArguments = {"rev-parse",
                                                  "--path-format=absolute",
                                                  "--git-dir",
                                                  "--git-common-dir",
                                                  "--git-path",
                                                  "hooks",
                                                  "--git-path",
                                                  "objects",
                                                  "--git-path",
                                                  "index",
                                                  "--is-inside-work-tree",
                                                  "--show-toplevel"};
const std::vector<std::string> kListArguments = {"config", "--list", "--show-origin",
                                                 "--show-scope", "-z"};

// The gitlinks of a repository's index: read from the file, or, for a split index, from
// "git ls-files" (whose shared entries lie in another file).
Result<std::vector<std::string>> gitlinks_of(const RepositoryFacts& facts, std::size_t hash_bytes,
                                             const GitTarget& target, const CheckBudget& budget) {
  Result<IndexGitlinks> read = read_index_gitlinks(facts.index, hash_bytes);
  if (!read) return fail(read.error());
  if (!read->split) return std::move(read->paths);
  GitlinkScanner scanner;
  // Reading the index would start a file-system monitor; it is switched off for this run.
  std::vector<std::string> options = target.config_options;
  options.insert(options.end(), target.repository_options.begin(), target.repository_options.end());
  options.insert(options.end(), {"-c", "core.fsmonitor=false"});
  StartedGit run(
      git_spec(target.folder, options, {"ls-files", "--stage", "-z", "--full-name", "--", ":/"},
               budget, target.submodule),
      0);
  Result<GitRun> index = run.finish(budget, [&](std::string_view chunk) { scanner.feed(chunk); });
  if (!index) return fail(index.error());
  if (index->status.signaled || index->status.code != 0 || scanner.overlong())
    return fail("git could not list them (" + first_line(index->error_output) + ")");
  return scanner.paths();
}

// Why a place git reads through the repository lies outside the workspace; else nothing.
// The hooks folder may lie elsewhere (a person's own core.hooksPath): what it holds is
// judged on its own.
std::optional<std::string> read_place_outside(const RepositoryFacts& facts,
                                              const std::string& repository,
                                              const std::string& real_root) {
  const std::pair<const char*, const std::string*> read_places[] = {
      {"top level", facts.top_level ? &*facts.top_level : nullptr},
      {"git folder", &facts.git_dir},
      {"common git folder", &facts.common_dir},
      {"index file", &facts.index},
      {"object store", &facts.objects}};
  for (const auto& [what, path] : read_places) {
    if (path == nullptr) continue;
    if (std::optional<std::string> why = outside_root(what, *path, real_root))
      return repository + " may read files outside the workspace: " + *why;
  }
  return std::nullopt;
}

// Why the repository's object store borrows from outside the workspace (its alternates)
// or its git folder holds a link leading out; else nothing.
std::optional<std::string> borrows_from_outside(const RepositoryFacts& facts,
                                                const GitTarget& target,
                                                const std::string& repository,
                                                const std::string& real_root,
                                                const CheckBudget& budget) {
  Result<std::vector<std::string>> stores = git_alternate_stores(
      facts.objects,
      target.submodule ? std::nullopt
                       : environment_value(budget.environment, "GIT_ALTERNATE_OBJECT_DIRECTORIES"),
      facts.top_level.value_or(target.folder));
  if (!stores) return repository + " cannot be checked: " + stores.error();
  for (const std::string& store : *stores) {
    const std::string real = real_or_folder_path(store);
    if (!under_folder(real, real_root))
      return repository + " may read files outside the workspace: it borrows objects from " + real +
             ", outside the workspace";
  }
  for (const std::string& folder : {facts.git_dir, facts.common_dir}) {
    Result<std::optional<std::string>> link =
        git_folder_link_out(folder, real_root, kMaxGitFolderEntries);
    if (!link) return repository + " cannot be checked: " + link.error();
    if (link->has_value())
      return repository + " may read files outside the workspace: its git folder holds a link " +
             **link + ", outside the workspace";
    if (facts.common_dir == facts.git_dir) break;
  }
  return std::nullopt;
}

// Adds the populated submodules of the repository, which git status and diff look into
// through their own configuration, to `next`; why they cannot be, else nothing.
std::optional<std::string> add_populated_submodules(
    const RepositoryFacts& facts, const std::vector<ListedKey>& entries, const GitTarget& target,
    const std::string& repository, CheckBudget& budget, std::vector<GitTarget>& next) {
  std::size_t hash_bytes = 20;
  for (const ListedKey& entry : entries)
    if (entry.key == "extensions.objectformat" &&
        entry.value == std::optional<std::string>("sha256"))
      hash_bytes = 32;
  Result<std::vector<std::string>> gitlinks = gitlinks_of(facts, hash_bytes, target, budget);
  if (!gitlinks)
    return "the submodules of " + repository + " cannot be listed: " + gitlinks.error();
  std::vector<std::string> populated;
  for (const std::string& path : *gitlinks) {
    const std::string submodule = *facts.top_level + "/" + path;
    struct stat info {};
    // A submodule that is not checked out is not looked into.
    if (::lstat((submodule + "/.git").c_str(), &info) != 0) continue;
    if (target.depth + 1 > kMaxSubmoduleDepth || --budget.submodules_left < 0)
      return repository + " has more submodules than can be checked";
    populated.push_back(submodule);
  }
  if (populated.empty()) return std::nullopt;
  // Git resolves each submodule's ".git" (a folder, or a file naming one) in one run.
  std::vector<std::string> resolve = {"rev-parse"};
  for (const std::string& submodule : populated)
    resolve.insert(resolve.end(), {"--resolve-git-dir", submodule + "/.git"});
  StartedGit run(git_spec(target.folder, {}, resolve, budget, true),
                 kErrorCap + populated.size() * kMaxPathBytes);
  Result<GitRun> resolved = run.finish(budget);
  if (!resolved)
    return "the submodules of " + repository + " cannot be checked: " + resolved.error();
  if (resolved->status.signaled || resolved->status.code != 0)
    return "git could not tell which repository a submodule of " + repository + " uses (" +
           first_line(resolved->error_output) + ")";
  const std::vector<std::string> lines = lines_of(resolved->output);
  // A path holding a line feed would shift the lines: such an answer is not judged.
  if (lines.size() != populated.size())
    return "git gave an answer that cannot be read about the submodules of " + repository;
  for (std::size_t i = 0; i < populated.size(); ++i) {
    GitTarget inner = target;
    inner.folder = populated[i];
    inner.repository_options.clear();
    inner.submodule = true;
    inner.depth = target.depth + 1;
    inner.git_dir = joined_path(populated[i], lines[i]);
    next.push_back(std::move(inner));
  }
  return std::nullopt;
}

// Everything one repository is checked for, given what git said about it; the populated
// submodules git would look into are added to `next`.
std::optional<std::string> check_facts(const RepositoryFacts& facts,
                                       const std::vector<ListedKey>& entries,
                                       const GitTarget& target, const std::string& real_root,
                                       CheckBudget& budget, std::vector<GitTarget>& next) {
  const std::string repository = "the git repository used in " + target.folder;
  const std::string known = real_or_folder_path(facts.git_dir) + '\n' +
                            (facts.top_level ? real_or_folder_path(*facts.top_level) : "");
  // Whatever git reads through the repository must be the workspace's.
  if (std::optional<std::string> why = read_place_outside(facts, repository, real_root)) return why;
  if (std::optional<std::string> why =
          judge_listing(entries, facts, target, repository, real_root, budget))
    return why;
  if (std::find(budget.checked.begin(), budget.checked.end(), known) != budget.checked.end())
    return std::nullopt;
  budget.checked.push_back(known);
  if (std::optional<std::string> why =
          borrows_from_outside(facts, target, repository, real_root, budget))
    return why;
  if (std::optional<std::string> hook = planted_hook(facts.hooks, target.hooks)) {
    return repository + " has " + *hook + " in its hooks folder " + facts.hooks +
           ", which git may run as a program";
  }
  if (!facts.top_level) return std::nullopt;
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

// Checks the repositories git uses for each target, and the submodules each looks into,
// a level at a time; the repositories' git runs ("rev-parse" for the places of a
// repository the line runs git in, "config --list" for the configuration of each exactly as
// git reads it, includes and conditions evaluated) run at the same time as the others'.
std::optional<std::string> check_targets(std::vector<GitTarget> level, const std::string& real_root,
                                         CheckBudget& budget) {
  while (!level.empty()) {
    std::vector<GitTarget> next;
    for (std::size_t start = 0; start < level.size(); start += kParallelRepositories) {
      const std::size_t end = std::min(level.size(), start + kParallelRepositories);
      std::vector<std::unique_ptr<StartedGit>> where, listing;
      for (std::size_t i = start; i < end; ++i) {
        const GitTarget& t = level[i];
        std::vector<std::string> options = t.config_options;
        options.insert(options.end(), t.repository_options.begin(), t.repository_options.end());
        // A submodule's places follow from what git resolved for it and lists in it.
        where.push_back(t.submodule
                            ? nullptr
                            : std::make_unique<StartedGit>(
                                  git_spec(t.folder, options, kWhereArguments, budget, false),
                                  kErrorCap + 6 * kMaxPathBytes));
        listing.push_back(std::make_unique<StartedGit>(
            git_spec(t.folder, options, kListArguments, budget, t.submodule), kConfigCap));
      }
      for (std::size_t i = start; i < end; ++i) {
        const GitTarget& t = level[i];
        WhereAnswer answer;
        if (!t.submodule) answer = read_where(where[i - start]->finish(budget), t.folder);
        Result<GitRun> listed = listing[i - start]->finish(budget);
        if (answer.why) return answer.why;
        if (!t.submodule && !answer.facts) continue;  // no repository here
        const std::string repository = "the git repository used in " + t.folder;
        if (!listed) return repository + " cannot be checked: " + listed.error();
        if (listed->status.signaled || listed->status.code != 0)
          return "git could not read the configuration of " + repository + " (" +
                 first_line(listed->error_output) + ")";
        Result<std::vector<ListedKey>> entries = parse_listing(listed->output);
        if (!entries) return repository + " cannot be checked: " + entries.error();
        if (t.submodule) {
          Result<RepositoryFacts> places = submodule_places(t, *entries, budget);
          if (!places) return repository + " cannot be checked: " + places.error();
          answer.facts = std::move(*places);
        }
        if (std::optional<std::string> why =
                check_facts(*answer.facts, *entries, t, real_root, budget, next))
          return why;
      }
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

GitPlan plan_git_commands(const std::string& root, const std::vector<ShellPiece>& pieces,
                          const std::vector<std::vector<std::string>>& piece_folders) {
  GitPlan plan;
  const std::string real_root = real_path(root).value_or(root);
  std::vector<GitInvocation> invocations;
  std::vector<std::pair<std::string, std::size_t>> places;  // folder, invocation
  GitKeyUse line_use{false, false, true, false, false, {}};
  HookNeed line_hooks;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const ShellPiece& piece = pieces[i];
    if (program(piece) != "git") continue;
    if (i >= piece_folders.size() || piece_folders[i].empty()) {
      plan.refusal = "a git command runs in a folder that cannot be followed";
      return plan;
    }
    GitInvocation git = read_git_words(piece.words);
    if (git.refusal) {
      plan.refusal = std::move(git.refusal);
      return plan;
    }
    line_use.fetches = line_use.fetches || git.fetches;
    line_use.only_reads = line_use.only_reads && git.only_reads;
    line_use.shows_signatures = line_use.shows_signatures || git.shows_signatures;
    if (git.alias) line_use.aliases.push_back(*git.alias);
    line_hooks.add(git.hooks);
    for (const std::string& start : piece_folders[i]) {
      std::string folder = start;
      for (const std::string& step : git.folders) folder = joined_path(folder, step);
      places.emplace_back(std::move(folder), invocations.size());
    }
    invocations.push_back(std::move(git));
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
                                     line_hooks, line_use});
    if (plan.targets.size() > kMaxGitFolders) {
      plan.refusal = "the git commands may run in more folders than can be checked";
      return plan;
    }
  }
  return plan;
}

CheckBudget new_budget(const std::optional<GitEnvironment>& environment,
                       std::optional<platform::SteadyTime> deadline) {
  return CheckBudget{deadline.value_or(platform::saturating_deadline(
                         std::chrono::steady_clock::now(), kCheckMillis)),
                     environment ? &*environment : nullptr};
}

}  // namespace

std::optional<std::string> find_git_command_risk(
    const std::string& root, const std::vector<ShellPiece>& pieces,
    const std::vector<std::vector<std::string>>& piece_folders,
    const std::optional<GitEnvironment>& environment,
    std::optional<platform::SteadyTime> deadline) {
  GitPlan plan = plan_git_commands(root, pieces, piece_folders);
  if (plan.refusal) return plan.refusal;
  if (plan.targets.empty()) return std::nullopt;
  CheckBudget budget = new_budget(environment, deadline);
  return check_targets(std::move(plan.targets), real_path(root).value_or(root), budget);
}

std::optional<std::string> find_git_command_risk(const std::string& root, std::string_view command,
                                                 const std::optional<GitEnvironment>& environment,
                                                 std::optional<platform::SteadyTime> deadline) {
  const std::vector<ShellPiece> pieces = split_shell_pieces(command);
  if (std::none_of(pieces.begin(), pieces.end(),
                   [](const ShellPiece& piece) { return program(piece) == "git"; }))
    return std::nullopt;
  std::optional<std::string> cdpath;
  if (environment) cdpath = environment_value(&*environment, "CDPATH").value_or("");
  const std::optional<std::vector<std::string>> folders =
      reachable_folders(pieces, workspace_of(root), cdpath);
  if (!folders) return "a git command runs after a change of folder that cannot be followed";
  return find_git_command_risk(root, pieces,
                               std::vector<std::vector<std::string>>(pieces.size(), *folders),
                               environment, deadline);
}

std::optional<std::string> find_repository_config_program(
    const std::string& root, const std::optional<GitEnvironment>& environment,
    std::optional<platform::SteadyTime> deadline) {
  CheckBudget budget = new_budget(environment, deadline);
  GitTarget target{real_path(root).value_or(root),
                   {},
                   {},
                   false,
                   0,
                   HookNeed{true, {}},
                   GitKeyUse{true, false, false, false, false, {"*"}}};
  return check_targets({std::move(target)}, real_path(root).value_or(root), budget);
}

}  // namespace velmora::perm
