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
#include <utility>
#include <vector>

#include "base/file_io.h"
#include "base/result.h"
#include "base/text.h"
#include "core/perm/cwd_track.h"
#include "core/perm/git_config_file.h"
#include "core/perm/git_index.h"
#include "core/perm/git_keys.h"
#include "core/perm/paths.h"
#include "core/perm/shell.h"
#include "platform/deadline.h"
#include "platform/env.h"
#include "platform/process.h"
#include "platform/run_child.h"

namespace velmora::perm {
namespace {

// The whole check, submodules included: git answers in milliseconds, so a repository that
// takes longer is treated as one that may run a program.
constexpr std::uint64_t kCheckMillis = 10000;
// More configuration than any real repository holds; a longer file is not judged.
constexpr std::size_t kConfigCap = 4 << 20;
// How deep git follows includes before it gives up, and so does the check.
constexpr int kMaxIncludeDepth = 10;
constexpr std::size_t kErrorCap = 4096;
// Submodules inside submodules, and populated submodules in all, checked before the gate
// gives up and asks.
constexpr int kMaxSubmoduleDepth = 3;
constexpr int kMaxSubmodules = 32;
constexpr std::size_t kMaxPathBytes = 65536;
// Files in one hooks folder, folders one command line's git commands may run in, the size
// of an alternates file and how deep alternates lead to further alternates (git's own
// limit) before the gate gives up and asks.
constexpr std::size_t kMaxHookEntries = 4096;
constexpr std::size_t kMaxGitFolders = 16;
constexpr std::size_t kAlternatesCap = 65536;
constexpr int kMaxAlternateDepth = 5;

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
  // Whether a git command of the line may contact a remote (see git_keys.h).
  bool fetches = true;
};

// Runs git in `folder` until the budget's deadline. Output beyond `cap` fails the run
// unless `on_chunk` reads it.
Result<GitRun> run_git(const std::string& folder, std::vector<std::string> arguments,
                       const CheckBudget& budget, std::size_t cap,
                       std::function<void(std::string_view)> on_chunk = {}) {
  platform::ProcessSpec spec;
  spec.argv = {"git", "--no-pager"};
  spec.argv.insert(spec.argv.end(), arguments.begin(), arguments.end());
  spec.working_dir = folder;
  if (budget.environment) {
    spec.clear_environment = true;
    spec.set_environment = *budget.environment;
  }
  // Nothing that could start a program or wait for a person; English messages, since one
  // of them ("not a git repository") is read below.
  for (auto [name, value] : {std::pair{"GIT_PAGER", "cat"}, std::pair{"PAGER", "cat"},
                             std::pair{"GIT_TERMINAL_PROMPT", "0"},
                             std::pair{"GIT_OPTIONAL_LOCKS", "0"}, std::pair{"LC_ALL", "C"},
                             std::pair{"LANGUAGE", "C"}}) {
    spec.set_environment.emplace_back(name, value);
  }
  spec.remove_environment = {"GIT_ASKPASS", "SSH_ASKPASS", "GIT_EXTERNAL_DIFF", "GIT_SSH",
                             "GIT_SSH_COMMAND", "GIT_EDITOR"};
  spec.stdin_mode = platform::Stream::kNull;
  spec.stdout_mode = platform::Stream::kPipe;
  spec.stderr_mode = platform::Stream::kPipe;
  platform::RunChildOptions options;
  options.deadline = budget.deadline;
  options.capture_cap = on_chunk ? 0 : cap;
  options.error_capture_cap = kErrorCap;
  options.on_chunk = std::move(on_chunk);
  Result<platform::RunChildResult> ran = platform::run_program(spec, options);
  if (!ran && ran.error_kind() == platform::kNotStarted)
    return fail("git could not be started: " + ran.error());
  if (!ran) return fail("git could not be run: " + ran.error());
  if (ran->timed_out) return fail("git did not answer in time");
  if (!ran->status) return fail("git's end could not be seen");
  if (ran->truncated && options.capture_cap != 0)
    return fail("git's answer was too long to judge");
  return GitRun{*ran->status, std::move(ran->output), std::move(ran->error_output)};
}

std::string first_line(std::string_view text) {
  return std::string(text.substr(0, std::min(text.find('\n'), std::size_t{200})));
}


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

// The hooks a git command can make git run: one named hook, or any.
struct HookNeed {
  bool any = false;
  std::vector<std::string> names;

  void add(const HookNeed& other) {
    any = any || other.any;
    for (const std::string& name : other.names) {
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
  }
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
  if (!under_folder(*real, real_root)) return "its " + what + " " + *real + " lies outside the workspace";
  return std::nullopt;
}

// The alternate object stores of `objects` (an "info/alternates" file, followed in turn,
// as git does, a few levels deep) and those GIT_ALTERNATE_OBJECT_DIRECTORIES names: why
// one lies outside `real_root`, else nothing.
std::optional<std::string> alternate_outside(const std::string& objects, const std::string& real_root,
                                             int depth) {
  Result<std::optional<std::string>> text =
      read_small_regular_file(objects + "/info/alternates", kAlternatesCap);
  if (!text) return "its alternates file in " + objects + " cannot be read (" + text.error() + ")";
  if (!text->has_value()) return std::nullopt;
  for (std::string_view rest = **text; !rest.empty();) {
    const std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
    if (line.empty() || line.front() == '#') continue;
    // A quoted entry would need git's unquoting; it is not judged.
    if (line.front() == '"') return "its alternates file in " + objects + " holds a quoted path";
    const std::string entry =
        line.front() == '/' ? std::string(line) : objects + "/" + std::string(line);
    std::optional<std::string> real = real_path(entry);
    if (!real) continue;  // git skips a store that is not there
    if (!under_folder(*real, real_root))
      return "it borrows objects from " + *real + ", outside the workspace";
    if (depth + 1 >= kMaxAlternateDepth) return "its alternate object stores nest too deep";
    if (std::optional<std::string> why = alternate_outside(*real, real_root, depth + 1)) return why;
  }
  return std::nullopt;
}

std::optional<std::string> environment_value(const CheckBudget& budget, const char* name) {
  if (!budget.environment) return platform::env_text(name);
  for (const auto& [key, value] : *budget.environment) {
    if (key == name) return value;
  }
  return std::nullopt;
}

std::string real_or_folder_path(const std::string& path) {
  if (std::optional<std::string> real = real_path(path)) return *real;
  if (std::optional<std::string> folder = real_path(parent_path(path)))
    return *folder + "/" + file_name(path);
  return path;
}

// What the check learns from a repository's configuration on the way.
struct ConfigFacts {
  std::size_t hash_bytes = 20;
  std::optional<std::string> worktree;  // core.worktree, as written
};

// Why one configuration file (and what it includes, in turn) may make git run a program
// or reach elsewhere: a key off the list, an include of a file outside the workspace, or
// text the reader cannot read exactly; else nothing. `repository` starts the sentence.
std::optional<std::string> judge_config_file(const std::string& path, const std::string& repository,
                                             const std::string& real_root, int depth,
                                             const CheckBudget& budget, ConfigFacts& facts) {
  Result<std::optional<std::string>> text = read_small_regular_file(path, kConfigCap);
  if (!text) return repository + " has a configuration file " + path + " that cannot be read (" + text.error() + ")";
  if (!text->has_value()) return std::nullopt;
  Result<std::vector<GitConfigEntry>> entries = parse_git_config(**text);
  if (!entries) {
    return repository + " has a configuration file " + path +
           " that the check cannot read exactly (" + entries.error() + ")";
  }
  const GitKeyUse use{budget.fetches, false};
  for (const GitConfigEntry& entry : *entries) {
    const GitKeyVerdict verdict = judge_git_key(entry.key, entry.value, use);
    if (verdict == GitKeyVerdict::kAsk) {
      return repository + " sets " + entry.key + " in its configuration (" + path +
             "), which is not one of the keys known to run nothing";
    }
    if (entry.key == "extensions.objectformat" && entry.value == "sha256") facts.hash_bytes = 32;
    if (entry.key == "core.worktree") facts.worktree = entry.value;
    if (verdict != GitKeyVerdict::kInclude) continue;
    // Git reads an included file relative to the including one, "~/" from HOME.
    std::optional<std::string> target = entry.value;
    if (target && target->starts_with("~/")) {
      std::optional<std::string> home = environment_value(budget, "HOME");
      target = home ? std::optional<std::string>(*home + target->substr(1)) : std::nullopt;
    } else if (target && (target->empty() || target->starts_with('~'))) {
      target = std::nullopt;
    }
    if (!target) {
      return repository + " sets " + entry.key + " in its configuration (" + path +
             ") to a file the check cannot locate";
    }
    const std::string file = joined_path(parent_path(path), *target);
    const std::string real = real_or_folder_path(file);
    if (!under_folder(real, real_root)) {
      return repository + " sets " + entry.key + " in its configuration (" + path +
             ") to a file outside the workspace (" + real + ")";
    }
    if (depth + 1 > kMaxIncludeDepth)
      return repository + " includes configuration files deeper than git reads them";
    if (std::optional<std::string> why =
            judge_config_file(real, repository, real_root, depth + 1, budget, facts))
      return why;
  }
  return std::nullopt;
}

// One single-quoted word of GIT_CONFIG_PARAMETERS from `at`, as git writes it: a quote
// inside is written '\'' and a "!" '\!'.
std::optional<std::string> read_quoted_word(std::string_view text, std::size_t& at) {
  std::string word;
  if (at >= text.size() || text[at] != '\'') return std::nullopt;
  for (;;) {
    const std::size_t close = text.find('\'', at + 1);
    if (close == std::string_view::npos) return std::nullopt;
    word.append(text.substr(at + 1, close - at - 1));
    at = close + 1;
    if (at + 2 < text.size() && text[at] == '\\' && (text[at + 1] == '\'' || text[at + 1] == '!') &&
        text[at + 2] == '\'') {
      word += text[at + 1];
      at += 2;
      continue;
    }
    return word;
  }
}

// The (key, value) pairs of GIT_CONFIG_PARAMETERS: "'key'='value'", "'key'" or the older
// "'key=value'", separated by blanks; nothing when the text is in no such form.
std::optional<std::vector<std::pair<std::string, std::optional<std::string>>>>
parse_config_parameters(std::string_view text) {
  std::vector<std::pair<std::string, std::optional<std::string>>> out;
  std::size_t at = 0;
  for (;;) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n')) ++at;
    if (at >= text.size()) return out;
    std::optional<std::string> key = read_quoted_word(text, at);
    if (!key) return std::nullopt;
    if (at < text.size() && text[at] == '=') {
      ++at;
      std::optional<std::string> value = read_quoted_word(text, at);
      if (!value) return std::nullopt;
      out.emplace_back(std::move(*key), std::move(value));
    } else if (const std::size_t eq = key->find('='); eq != std::string::npos) {
      out.emplace_back(key->substr(0, eq), key->substr(eq + 1));
    } else {
      out.emplace_back(std::move(*key), std::nullopt);
    }
    if (at < text.size() && text[at] != ' ' && text[at] != '\t' && text[at] != '\n')
      return std::nullopt;
  }
}

// Configuration that applies to the line's git commands from the environment
// (GIT_CONFIG_COUNT with GIT_CONFIG_KEY_n/GIT_CONFIG_VALUE_n, GIT_CONFIG_PARAMETERS) and
// the person's global and system files when they lie in the workspace: why one of them
// holds a key off the list, else nothing.
std::optional<std::string> judge_environment_config(const std::string& real_root,
                                                    const CheckBudget& budget) {
  const GitKeyUse use{budget.fetches, true};
  auto judge = [&](const std::string& key, const std::optional<std::string>& value,
                   const std::string& where) -> std::optional<std::string> {
    if (judge_git_key(canonical_git_key(key), value, use) == GitKeyVerdict::kHarmless)
      return std::nullopt;
    return where + " sets " + canonical_git_key(key) +
           ", which is not one of the keys known to run nothing";
  };
  if (std::optional<std::string> count = environment_value(budget, "GIT_CONFIG_COUNT");
      count && !count->empty()) {
    std::size_t n = 0;
    for (char c : *count) {
      if (c < '0' || c > '9' || n > 1000) return "GIT_CONFIG_COUNT is not a count the check can follow";
      n = n * 10 + static_cast<std::size_t>(c - '0');
    }
    for (std::size_t i = 0; i < n; ++i) {
      const std::string name = "GIT_CONFIG_KEY_" + std::to_string(i);
      std::optional<std::string> key = environment_value(budget, name.c_str());
      const std::string value_name = "GIT_CONFIG_VALUE_" + std::to_string(i);
      if (!key) return "GIT_CONFIG_COUNT names a missing " + name;
      if (std::optional<std::string> why =
              judge(*key, environment_value(budget, value_name.c_str()), "the environment"))
        return why;
    }
  }
  if (std::optional<std::string> parameters = environment_value(budget, "GIT_CONFIG_PARAMETERS");
      parameters && !parameters->empty()) {
    std::optional<std::vector<std::pair<std::string, std::optional<std::string>>>> pairs =
        parse_config_parameters(*parameters);
    if (!pairs) return "GIT_CONFIG_PARAMETERS is not in a form the check can read";
    for (const auto& [key, value] : *pairs) {
      if (std::optional<std::string> why = judge(key, value, "the environment")) return why;
    }
  }
  // The person's own files lie outside the workspace; one inside it is the workspace's.
  std::vector<std::string> files;
  const std::optional<std::string> home = environment_value(budget, "HOME");
  if (std::optional<std::string> global = environment_value(budget, "GIT_CONFIG_GLOBAL")) {
    files.push_back(*global);
  } else {
    const std::optional<std::string> xdg = environment_value(budget, "XDG_CONFIG_HOME");
    if (xdg && !xdg->empty()) files.push_back(*xdg + "/git/config");
    else if (home) files.push_back(*home + "/.config/git/config");
    if (home) files.push_back(*home + "/.gitconfig");
  }
  if (!environment_value(budget, "GIT_CONFIG_NOSYSTEM"))
    files.push_back(environment_value(budget, "GIT_CONFIG_SYSTEM").value_or("/etc/gitconfig"));
  for (const std::string& file : files) {
    if (file.empty() || !file.starts_with('/')) continue;
    const std::string real = real_or_folder_path(file);
    if (!under_folder(real, real_root)) continue;
    ConfigFacts facts;
    if (std::optional<std::string> why =
            judge_config_file(real, "the git configuration of this environment", real_root, 0,
                              budget, facts))
      return why;
  }
  return std::nullopt;
}

// Where a repository's hooks live when a hooks folder other than its own is set outside
// it (the person's core.hooksPath): that folder as the root's git reported it and, for a
// submodule, the same path below its work tree, since a relative setting is read from
// there.
struct HooksElsewhere {
  std::optional<std::string> absolute;
  std::optional<std::string> relative;
};

// The places of one repository, as git reports them or as a submodule's files give them.
struct RepositoryFacts {
  std::string git_dir, common_dir, objects, index;
  std::vector<std::string> hooks;        // folders that may hold its hooks
  std::optional<std::string> top_level;  // none without a work tree
  bool submodule = false;                // found through a gitlink, not asked of git
};

// A populated submodule's repository as the git that looks into it finds it: its ".git"
// folder, or the folder a ".git" file names, and that folder's "commondir". Nothing when
// git would find no repository there.
Result<std::optional<RepositoryFacts>> submodule_facts(const std::string& path,
                                                       const HooksElsewhere& hooks) {
  const std::string dotgit = path + "/.git";
  struct stat info {};
  if (::stat(dotgit.c_str(), &info) != 0) return std::optional<RepositoryFacts>();
  std::string git_dir;
  if (S_ISDIR(info.st_mode)) {
    git_dir = dotgit;
  } else if (S_ISREG(info.st_mode)) {
    Result<std::optional<std::string>> text = read_small_regular_file(dotgit, kMaxPathBytes);
    if (!text || !text->has_value() || !(*text)->starts_with("gitdir: "))
      return fail("its .git file cannot be read");
    std::string named = (*text)->substr(8);
    while (!named.empty() && (named.back() == '\n' || named.back() == '\r' ||
                              named.back() == ' ' || named.back() == '\t'))
      named.pop_back();
    if (named.empty()) return fail("its .git file names no folder");
    git_dir = joined_path(path, named);
    if (::stat(git_dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
      return std::optional<RepositoryFacts>();
  } else {
    return fail("its .git is neither a folder nor a file");
  }
  RepositoryFacts facts;
  facts.git_dir = git_dir;
  facts.common_dir = git_dir;
  Result<std::optional<std::string>> common =
      read_small_regular_file(git_dir + "/commondir", kMaxPathBytes);
  if (!common) return fail("its commondir file cannot be read");
  if (common->has_value()) {
    std::string named = **common;
    while (!named.empty() && (named.back() == '\n' || named.back() == '\r')) named.pop_back();
    if (named.empty()) return fail("its commondir file names no folder");
    facts.common_dir = joined_path(git_dir, named);
  }
  facts.objects = facts.common_dir + "/objects";
  facts.index = git_dir + "/index";
  facts.hooks = {facts.common_dir + "/hooks"};
  if (hooks.absolute) facts.hooks.push_back(*hooks.absolute);
  if (hooks.relative) facts.hooks.push_back(joined_path(path, *hooks.relative));
  facts.top_level = path;
  facts.submodule = true;
  return std::optional<RepositoryFacts>(std::move(facts));
}

// The gitlinks of a repository's index: read from the file, or, for a split index, from
// "git ls-files" (whose shared entries lie in another file).
Result<std::vector<std::string>> gitlinks_of(const RepositoryFacts& facts, std::size_t hash_bytes,
                                             const CheckBudget& budget) {
  Result<IndexGitlinks> read = read_index_gitlinks(facts.index, hash_bytes);
  if (!read) return fail(read.error());
  if (!read->split) return std::move(read->paths);
  GitlinkScanner scanner;
  Result<GitRun> index = run_git(
      *facts.top_level,
      {"-c", "core.fsmonitor=false", "ls-files", "--stage", "-z", "--full-name", "--", ":/"},
      budget, 0, [&](std::string_view chunk) { scanner.feed(chunk); });
  if (!index) return fail(index.error());
  if (index->status.signaled || index->status.code != 0 || scanner.overlong())
    return fail("git could not list them (" + first_line(index->error_output) + ")");
  return scanner.paths();
}

// Everything one repository, and each populated submodule in turn, is checked for. A
// repository already checked (the same git folder and top level) is not checked again.
std::optional<std::string> check_facts(RepositoryFacts facts, const std::string& folder,
                                       const std::string& real_root, const HookNeed& need,
                                       const HooksElsewhere& hooks_elsewhere, int depth,
                                       CheckBudget& budget) {
  const std::string repository = "the git repository used in " + folder;
  ConfigFacts config;
  // A submodule's work tree follows its core.worktree, read below with the rest.
  for (const std::string& file : {facts.common_dir + "/config", facts.git_dir + "/config.worktree"}) {
    if (std::optional<std::string> why = judge_config_file(file, repository, real_root, 0, budget, config))
      return why;
  }
  if (facts.submodule && config.worktree) facts.top_level = joined_path(facts.git_dir, *config.worktree);

  const std::string known = real_or_folder_path(facts.git_dir) + '\n' +
                            (facts.top_level ? real_or_folder_path(*facts.top_level) : "");
  if (std::find(budget.checked.begin(), budget.checked.end(), known) != budget.checked.end())
    return std::nullopt;
  budget.checked.push_back(known);

  // Whatever git reads through the repository must be the workspace's. The hooks folder
  // may lie elsewhere (a person's own core.hooksPath); what it holds is judged below.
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
  if (std::optional<std::string> why = alternate_outside(facts.objects, real_root, 0))
    return repository + " may read files outside the workspace: " + *why;

  for (const std::string& hooks : facts.hooks) {
    if (std::optional<std::string> hook = planted_hook(hooks, need)) {
      return repository + " has " + *hook + " in its hooks folder " + hooks +
             ", which git may run as a program";
    }
  }
  if (!facts.top_level) return std::nullopt;

  // git status and diff look into every populated submodule through its own configuration.
  Result<std::vector<std::string>> gitlinks = gitlinks_of(facts, config.hash_bytes, budget);
  if (!gitlinks) return "the submodules of " + repository + " cannot be listed: " + gitlinks.error();
  for (const std::string& path : *gitlinks) {
    const std::string submodule = *facts.top_level + "/" + path;
    Result<std::optional<RepositoryFacts>> inner = submodule_facts(submodule, hooks_elsewhere);
    if (!inner) return "the submodule " + submodule + " cannot be checked: " + inner.error();
    // A submodule that is not checked out is not looked into.
    if (!inner->has_value()) continue;
    if (depth + 1 > kMaxSubmoduleDepth || --budget.submodules_left < 0) {
      return "the git repository in " + folder + " has more submodules than can be checked";
    }
    if (std::optional<std::string> found = check_facts(std::move(**inner), submodule, real_root,
                                                       need, hooks_elsewhere, depth + 1, budget))
      return found;
  }
  return std::nullopt;
}

// The repository git uses in `folder`, asked of git itself (one run), then checked with
// its submodules.
std::optional<std::string> check_repository(const std::string& folder, const std::string& real_root,
                                            const HookNeed& need, CheckBudget& budget) {
  Result<GitRun> where = run_git(
      folder,
      {"rev-parse", "--path-format=absolute", "--git-dir", "--git-common-dir", "--git-path",
       "hooks", "--git-path", "objects", "--git-path", "index", "--is-inside-work-tree",
       "--show-toplevel"},
      budget, kErrorCap + 6 * kMaxPathBytes);
  if (!where) return where.error() + " in " + folder;
  std::vector<std::string> lines;
  for (std::string_view rest = where->output; !rest.empty();) {
    const std::size_t lf = rest.find('\n');
    lines.emplace_back(rest.substr(0, lf));
    rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
  }
  const bool answered = !where->status.signaled && where->status.code == 0;
  // Without a work tree (a bare repository, or inside a git folder) git gives every fact
  // but the top level and then stops.
  const bool bare = !answered && lines.size() == 6 && lines[5] == "false";
  if (!answered && !bare) {
    // The one answer that means git would use no repository here at all.
    if (where->error_output.find("not a git repository") != std::string::npos) return std::nullopt;
    return "git could not tell which repository it would use in " + folder + " (" +
           first_line(where->error_output) + ")";
  }
  // A path holding a line feed would shift the lines: such an answer is not judged.
  if (lines.size() != (bare ? 6u : 7u) || (!bare && lines[5] != "true")) {
    return "git gave an answer that cannot be read about the repository in " + folder;
  }
  RepositoryFacts facts{lines[0], lines[1], lines[3], lines[4], {lines[2]}, std::nullopt};
  if (!bare) facts.top_level = lines[6];
  // A hooks folder other than the repository's own is set outside it: submodules use it too.
  HooksElsewhere elsewhere;
  if (real_or_folder_path(lines[2]) != real_or_folder_path(facts.common_dir + "/hooks")) {
    elsewhere.absolute = lines[2];
    if (facts.top_level && under_folder(lines[2], *facts.top_level) &&
        lines[2].size() > facts.top_level->size())
      elsewhere.relative = lines[2].substr(facts.top_level->size() + 1);
  }
  return check_facts(std::move(facts), folder, real_root, need, elsewhere, 0, budget);
}

// The hooks a git subcommand can trigger. Status and diff refresh the index and may write
// it (post-index-change), and do the same in submodules; log and show can show a
// submodule's changes the same way. Every other command, an alias included, may commit,
// check out, merge, update refs, collect garbage or push: any hook.
HookNeed hooks_of(std::string_view subcommand) {
  for (std::string_view reader : {"status", "diff", "log", "show"}) {
    if (subcommand == reader) return HookNeed{false, {"post-index-change"}};
  }
  return HookNeed{true, {}};
}

bool runs_git(const ShellPiece& piece) {
  if (piece.words.empty()) return false;
  std::string_view name = piece.words[0];
  if (std::size_t slash = name.rfind('/'); slash != std::string_view::npos)
    name.remove_prefix(slash + 1);
  return name == "git";
}

// Options before the subcommand that change nothing git reads or runs.
bool harmless_global_flag(std::string_view word) {
  for (std::string_view flag :
       {"--no-pager", "-P", "--no-optional-locks", "--literal-pathspecs", "--no-literal-pathspecs",
        "--glob-pathspecs", "--noglob-pathspecs", "--icase-pathspecs", "--no-replace-objects"}) {
    if (word == flag) return true;
  }
  return false;
}

// What a git command line's options before the subcommand do: the "-C" folders in order,
// the subcommand, or why the command cannot be judged.
struct GitInvocation {
  std::vector<std::string> folders;
  HookNeed hooks;
  bool fetches = true;
  std::optional<std::string> refusal;
  std::size_t subcommand = 0;  // index of the subcommand word (the words' size when none)
  bool only_harmless = true;   // every option before it is a harmless one
};

GitInvocation read_git_words(const std::vector<std::string>& words) {
  GitInvocation out;
  // Configuration set on the line: the key, and its value when known.
  std::vector<std::pair<std::string, std::optional<std::string>>> settings;
  std::size_t at = 1;
  for (; at < words.size(); ++at) {
    const std::string& word = words[at];
    if (!word.starts_with('-')) break;
    auto value_after = [&]() -> std::optional<std::string> {
      if (at + 1 >= words.size()) return std::nullopt;
      return words[++at];
    };
    if (word == "-C") {
      std::optional<std::string> folder = value_after();
      if (!folder) break;
      // An empty folder leaves git where it is.
      if (!folder->empty()) out.folders.push_back(*folder);
    } else if (word == "-c") {
      std::optional<std::string> entry = value_after();
      if (!entry) break;
      const std::size_t eq = entry->find('=');
      settings.emplace_back(entry->substr(0, eq), eq == std::string::npos
                                                      ? std::nullopt
                                                      : std::optional(entry->substr(eq + 1)));
    } else if (word == "--config-env" || word.starts_with("--config-env=")) {
      std::optional<std::string> entry =
          word == "--config-env" ? value_after() : std::optional(word.substr(13));
      if (!entry) break;
      // The value comes from the environment: only a key harmless whatever its value passes.
      out.only_harmless = false;
      settings.emplace_back(entry->substr(0, entry->rfind('=')), std::nullopt);
    } else if (harmless_global_flag(word)) {
      continue;
    } else if (word == "-p" || word == "--paginate" || word == "--exec-path" ||
               word.starts_with("--namespace=") || word.starts_with("--list-cmds=") ||
               word == "--html-path" || word == "--man-path" || word == "--info-path" ||
               word == "--version" || word == "-v" || word == "--help" || word == "-h") {
      out.only_harmless = false;
    } else if (word == "--namespace") {
      out.only_harmless = false;
      if (!value_after()) break;
    } else {
      // --git-dir, --work-tree, --bare, --exec-path=, --super-prefix and what this check
      // does not know point git at another repository or program folder.
      out.refusal = "the git command's option " + word + " is not one the check can follow";
      return out;
    }
  }
  out.subcommand = std::min(at, words.size());
  const std::string_view subcommand =
      at < words.size() ? std::string_view(words[at]) : std::string_view();
  out.fetches = !git_subcommand_stays_local(subcommand);
  for (const auto& [key, value] : settings) {
    const std::string canonical = canonical_git_key(key);
    if (judge_git_key(canonical, value, GitKeyUse{out.fetches, true}) != GitKeyVerdict::kHarmless) {
      out.refusal = "the git command sets " + canonical +
                    ", which is not one of the keys known to run nothing";
      return out;
    }
  }
  out.hooks = at < words.size() ? hooks_of(words[at]) : HookNeed{false, {}};
  return out;
}

// The folders where the line's git commands may run, and the hooks they need: from every
// folder a piece may run in (the gate's own reckoning of the line's cds), each git
// command's "-C" folders.
struct GitPlan {
  std::vector<std::string> folders;
  HookNeed hooks;
  bool fetches = false;
  std::optional<std::string> refusal;
};

GitPlan plan_git_commands(const std::string& root, const std::vector<ShellPiece>& pieces,
                          const std::vector<std::vector<std::string>>& piece_folders) {
  GitPlan plan;
  auto add = [](std::vector<std::string>& list, std::string folder) {
    if (std::find(list.begin(), list.end(), folder) == list.end()) list.push_back(std::move(folder));
  };
  std::vector<std::string> git_folders;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const ShellPiece& piece = pieces[i];
    if (!runs_git(piece)) continue;
    if (i >= piece_folders.size() || piece_folders[i].empty()) {
      plan.refusal = "a git command runs in a folder that cannot be followed";
      return plan;
    }
    GitInvocation git = read_git_words(piece.words);
    if (git.refusal) {
      plan.refusal = std::move(git.refusal);
      return plan;
    }
    plan.hooks.add(git.hooks);
    plan.fetches = plan.fetches || git.fetches;
    for (const std::string& start : piece_folders[i]) {
      std::string folder = start;
      for (const std::string& step : git.folders) folder = joined_path(folder, step);
      add(git_folders, std::move(folder));
    }
  }
  const std::string real_root = real_path(root).value_or(root);
  for (const std::string& folder : git_folders) {
    // A folder that does not exist stops the cd or the git before anything runs there.
    std::optional<std::string> real = real_path(folder);
    if (!real) continue;
    if (!under_folder(*real, real_root)) {
      plan.refusal = "a git command may run in " + *real + ", outside the workspace";
      return plan;
    }
    add(plan.folders, *real);
    if (plan.folders.size() > kMaxGitFolders) {
      plan.refusal = "the git commands may run in more folders than can be checked";
      return plan;
    }
  }
  return plan;
}

std::optional<std::string> check_folders(const std::string& root,
                                         const std::vector<std::string>& folders,
                                         const HookNeed& need, CheckBudget& budget) {
  if (folders.empty()) return std::nullopt;
  const std::string real_root = real_path(root).value_or(root);
  // Variables that bring in objects from elsewhere whatever the repository says.
  if (std::optional<std::string> stores =
          environment_value(budget, "GIT_ALTERNATE_OBJECT_DIRECTORIES")) {
    for (std::string_view rest = *stores; !rest.empty();) {
      const std::size_t colon = rest.find(':');
      std::string_view entry = rest.substr(0, colon);
      rest.remove_prefix(colon == std::string_view::npos ? rest.size() : colon + 1);
      if (entry.empty()) continue;
      std::optional<std::string> real = real_path(joined_path(root, entry));
      if (entry.front() == '"' || !real || !under_folder(*real, real_root)) {
        return "GIT_ALTERNATE_OBJECT_DIRECTORIES names an object store (" + std::string(entry) +
               ") that may lie outside the workspace";
      }
    }
  }
  if (std::optional<std::string> why = judge_environment_config(real_root, budget)) return why;
  for (const std::string& folder : folders) {
    if (std::optional<std::string> why = check_repository(folder, real_root, need, budget))
      return why;
  }
  return std::nullopt;
}

CheckBudget new_budget(const std::optional<GitEnvironment>& environment) {
  return CheckBudget{platform::saturating_deadline(std::chrono::steady_clock::now(), kCheckMillis),
                     environment ? &*environment : nullptr};
}

}  // namespace

std::optional<std::string> find_git_command_risk(
    const std::string& root, const std::vector<ShellPiece>& pieces,
    const std::vector<std::vector<std::string>>& piece_folders,
    const std::optional<GitEnvironment>& environment) {
  GitPlan plan = plan_git_commands(root, pieces, piece_folders);
  if (plan.refusal) return plan.refusal;
  CheckBudget budget = new_budget(environment);
  budget.fetches = plan.fetches;
  return check_folders(root, plan.folders, plan.hooks, budget);
}

std::optional<std::string> find_git_command_risk(
    const std::string& root, std::string_view command,
    const std::optional<GitEnvironment>& environment) {
  const std::vector<ShellPiece> pieces = split_shell_pieces(command);
  if (std::none_of(pieces.begin(), pieces.end(), runs_git)) return std::nullopt;
  std::optional<std::string> cdpath;
  if (environment) {
    cdpath = "";
    for (const auto& [name, value] : *environment)
      if (name == "CDPATH") cdpath = value;
  }
  const std::optional<std::vector<std::string>> folders =
      reachable_folders(pieces, workspace_of(root), cdpath);
  if (!folders) return "a git command runs after a change of folder that cannot be followed";
  return find_git_command_risk(
      root, pieces, std::vector<std::vector<std::string>>(pieces.size(), *folders), environment);
}

std::optional<std::string> find_repository_config_program(
    const std::string& root, const std::optional<GitEnvironment>& environment) {
  CheckBudget budget = new_budget(environment);
  return check_folders(root, {real_path(root).value_or(root)}, HookNeed{true, {}}, budget);
}

std::optional<std::vector<std::string>> git_words_without_harmless_globals(
    const std::vector<std::string>& words) {
  if (words.empty()) return std::nullopt;
  std::string_view name = words[0];
  if (std::size_t slash = name.rfind('/'); slash != std::string_view::npos)
    name.remove_prefix(slash + 1);
  if (name != "git") return std::nullopt;
  const GitInvocation git = read_git_words(words);
  if (git.refusal || !git.only_harmless || git.subcommand <= 1) return std::nullopt;
  std::vector<std::string> out = {words[0]};
  out.insert(out.end(), words.begin() + static_cast<std::ptrdiff_t>(git.subcommand), words.end());
  return out;
}

bool git_may_leave_root_repository(const ShellPiece& piece, const std::vector<std::string>& folders,
                                   const Workspace& ws) {
  if (!runs_git(piece)) return false;
  // Options that point git at another repository, work tree or program. A nested
  // repository or submodule that git uses from one of its folders is the git check's to
  // judge, like the root's own.
  const GitInvocation git = read_git_words(piece.words);
  if (git.refusal) return true;
  for (const std::string& start : folders) {
    std::string place = start;
    for (const std::string& step : git.folders) place = joined_path(place, step);
    if (!under_folder(place, ws.root)) return true;
  }
  return false;
}

bool command_runs_git(std::string_view command) {
  for (const std::string& piece : split_shell_command(command)) {
    std::string_view word = std::string_view(piece).substr(0, piece.find(' '));
    if (std::size_t slash = word.rfind('/'); slash != std::string_view::npos)
      word.remove_prefix(slash + 1);
    if (word == "git") return true;
  }
  return false;
}

}  // namespace velmora::perm
