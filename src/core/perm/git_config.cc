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
#include "core/perm/paths.h"
#include "core/perm/shell.h"
#include "platform/deadline.h"
#include "platform/env.h"
#include "platform/process.h"
#include "platform/run_child.h"

namespace velmora::perm {
namespace {

// The whole check, submodules included: git lists a configuration in milliseconds, so a
// repository that takes longer is treated as one that may run a program.
constexpr std::uint64_t kCheckMillis = 10000;
// More configuration than any real repository holds; a longer listing is not judged.
constexpr std::size_t kListingCap = 4 << 20;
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

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// How git reads a boolean "false" (an empty value included).
bool is_false_value(std::string_view value) {
  const std::string v = lower(value);
  return v.empty() || v == "false" || v == "no" || v == "off" || v == "0";
}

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


// The first entry of a "git config --list --show-scope --show-origin -z" listing made in
// `folder` that names a program and belongs to the workspace: an entry of the repository's
// local or worktree files, or of any file inside the workspace `real_root` (a global file
// in a HOME that the workspace holds, or one included from there). A relative origin is
// read from `folder`.
std::optional<std::string> program_entry(std::string_view listing, const std::string& folder,
                                         const std::string& real_root) {
  // Records: SCOPE NUL ORIGIN NUL KEY [LF VALUE] NUL.
  std::size_t at = 0;
  while (at < listing.size()) {
    std::size_t scope_end = listing.find('\0', at);
    if (scope_end == std::string_view::npos) break;
    std::size_t origin_end = listing.find('\0', scope_end + 1);
    if (origin_end == std::string_view::npos) break;
    std::size_t entry_end = listing.find('\0', origin_end + 1);
    if (entry_end == std::string_view::npos) entry_end = listing.size();
    std::string_view scope = listing.substr(at, scope_end - at);
    std::string_view origin = listing.substr(scope_end + 1, origin_end - scope_end - 1);
    std::string_view entry = listing.substr(origin_end + 1, entry_end - origin_end - 1);
    at = entry_end + 1;
    bool workspace_entry = scope == "local" || scope == "worktree";
    if (!workspace_entry && origin.starts_with("file:")) {
      std::string file(origin.substr(5));
      if (!file.starts_with('/')) file = folder + "/" + file;
      workspace_entry = under_folder(real_path(file).value_or(file), real_root);
    }
    if (!workspace_entry) continue;
    std::size_t lf = entry.find('\n');
    std::string_view key = entry.substr(0, lf);
    std::string_view value = lf == std::string_view::npos ? "" : entry.substr(lf + 1);
    if (git_config_entry_runs_program(key, value)) return std::string(key);
  }
  return std::nullopt;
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

// Opens a file that must be a regular one without blocking on a planted pipe or device;
// its text, or nothing when there is no such file. Longer than `cap` fails.
Result<std::optional<std::string>> read_small_regular_file(const std::string& path,
                                                           std::size_t cap) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
    return fail(system_error_text(errno));
  }
  std::string text;
  struct stat info {};
  bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
            static_cast<std::uint64_t>(info.st_size) <= cap;
  while (ok) {
    char buffer[4096];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ok = got == 0;
      break;
    }
    text.append(buffer, static_cast<std::size_t>(got));
    ok = text.size() <= cap;
  }
  ::close(fd);
  if (!ok) return fail("not a small regular file");
  return std::optional<std::string>(std::move(text));
}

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

// What one "git rev-parse" tells about the repository git uses in a folder.
struct RepositoryFacts {
  std::string git_dir, common_dir, hooks, objects, index;
  std::optional<std::string> top_level;  // none without a work tree
};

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

// Everything one repository, and each populated submodule in turn, is checked for. A
// repository already checked (the same git folder and top level) is not checked again.
std::optional<std::string> check_repository(const std::string& folder, const std::string& real_root,
                                            const HookNeed& need, int depth, CheckBudget& budget) {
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
  RepositoryFacts facts{lines[0], lines[1], lines[2], lines[3], lines[4], std::nullopt};
  if (!bare) facts.top_level = lines[6];

  const std::string known = facts.git_dir + '\n' + facts.top_level.value_or("");
  if (std::find(budget.checked.begin(), budget.checked.end(), known) != budget.checked.end())
    return std::nullopt;
  budget.checked.push_back(known);

  const std::string repository = "the git repository used in " + folder;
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

  Result<GitRun> listing = run_git(
      folder, {"config", "--list", "--show-scope", "--show-origin", "--includes", "-z"}, budget,
      kListingCap);
  if (!listing) return listing.error() + " in " + folder;
  if (listing->status.signaled || listing->status.code != 0) {
    return "git could not list the repository configuration in " + folder + " (" +
           first_line(listing->error_output) + ")";
  }
  if (std::optional<std::string> key = program_entry(listing->output, folder, real_root)) {
    return "the git repository in " + folder + " sets " + *key +
           " in its configuration, which can make git run a program";
  }

  if (std::optional<std::string> hook = planted_hook(facts.hooks, need)) {
    return repository + " has " + *hook + " in its hooks folder " + facts.hooks +
           ", which git may run as a program";
  }
  if (!facts.top_level) return std::nullopt;

  // git status and diff look into every populated submodule through its own configuration.
  GitlinkScanner scanner;
  Result<GitRun> index = run_git(
      folder,
      {"-c", "core.fsmonitor=false", "ls-files", "--stage", "-z", "--full-name", "--", ":/"},
      budget, 0, [&](std::string_view chunk) { scanner.feed(chunk); });
  if (!index) return index.error() + " in " + folder;
  if (index->status.signaled || index->status.code != 0 || scanner.overlong()) {
    return "git could not list the submodules of the repository in " + folder + " (" +
           first_line(index->error_output) + ")";
  }
  for (const std::string& path : scanner.paths()) {
    const std::string submodule = *facts.top_level + "/" + path;
    struct stat info {};
    // A submodule that is not checked out is not looked into.
    if (::lstat((submodule + "/.git").c_str(), &info) != 0) continue;
    if (depth + 1 > kMaxSubmoduleDepth || --budget.submodules_left < 0) {
      return "the git repository in " + folder + " has more submodules than can be checked";
    }
    if (std::optional<std::string> found =
            check_repository(submodule, real_root, need, depth + 1, budget))
      return found;
  }
  return std::nullopt;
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

// What a git command line's options before the subcommand do: the "-C" folders in order,
// or why the command cannot be judged.
struct GitInvocation {
  std::vector<std::string> folders;
  HookNeed hooks;
  std::optional<std::string> refusal;
};

GitInvocation read_git_words(const std::vector<std::string>& words) {
  GitInvocation out;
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
      const std::string key = entry->substr(0, eq);
      const std::string value = eq == std::string::npos ? "" : entry->substr(eq + 1);
      if (git_config_entry_runs_program(key, value)) {
        out.refusal = "the git command sets " + key + ", which can make git run a program";
        return out;
      }
      if (lower(key) == "core.worktree") {
        out.refusal = "the git command sets core.worktree, which points git at other files";
        return out;
      }
    } else if (word == "-p" || word == "--paginate" || word == "-P" || word == "--no-pager" ||
               word == "--no-replace-objects" || word == "--literal-pathspecs" ||
               word == "--no-literal-pathspecs" || word == "--glob-pathspecs" ||
               word == "--noglob-pathspecs" || word == "--icase-pathspecs" ||
               word == "--no-optional-locks" || word == "--exec-path" ||
               word.starts_with("--namespace=") || word.starts_with("--list-cmds=") ||
               word == "--html-path" || word == "--man-path" || word == "--info-path" ||
               word == "--version" || word == "-v" || word == "--help" || word == "-h") {
      continue;
    } else if (word == "--namespace") {
      if (!value_after()) break;
    } else {
      // --git-dir, --work-tree, --bare, --exec-path=, --config-env, --super-prefix and what
      // this check does not know point git at another repository or program folder.
      out.refusal = "the git command's option " + word + " is not one the check can follow";
      return out;
    }
  }
  out.hooks = at < words.size() ? hooks_of(words[at]) : HookNeed{false, {}};
  return out;
}

// The folders where the line's git commands may run, and the hooks they need: from every
// folder the line's cds may reach (the gate's own reckoning of them), each git command's
// "-C" folders.
struct GitPlan {
  std::vector<std::string> folders;
  HookNeed hooks;
  std::optional<std::string> refusal;
};

GitPlan plan_git_commands(const std::string& root, std::string_view command,
                          const CheckBudget& budget) {
  GitPlan plan;
  auto add = [](std::vector<std::string>& list, std::string folder) {
    if (std::find(list.begin(), list.end(), folder) == list.end()) list.push_back(std::move(folder));
  };
  const std::vector<ShellPiece> pieces = split_shell_pieces(command);
  const std::optional<std::vector<std::string>> shell_folders =
      reachable_folders(pieces, workspace_of(root),
                        budget.environment ? environment_value(budget, "CDPATH").value_or("")
                                           : std::optional<std::string>());
  std::vector<std::string> git_folders;
  for (const ShellPiece& piece : pieces) {
    if (!runs_git(piece)) continue;
    if (!shell_folders) {
      plan.refusal = "a git command runs after a change of folder that cannot be followed";
      return plan;
    }
    GitInvocation git = read_git_words(piece.words);
    if (git.refusal) {
      plan.refusal = std::move(git.refusal);
      return plan;
    }
    plan.hooks.add(git.hooks);
    for (const std::string& start : *shell_folders) {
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
  for (const std::string& folder : folders) {
    if (std::optional<std::string> why = check_repository(folder, real_root, need, 0, budget))
      return why;
  }
  return std::nullopt;
}

}  // namespace

bool git_config_entry_runs_program(std::string_view key_text, std::string_view value) {
  const std::string key(key_text);
  const std::size_t first_dot = key.find('.');
  const std::size_t last_dot = key.rfind('.');
  if (first_dot == std::string::npos) return false;
  const std::string section = lower(key.substr(0, first_dot));
  const std::string variable = lower(key.substr(last_dot + 1));
  const bool has_subsection = last_dot != first_dot;
  auto is = [&](std::string_view s, std::string_view v) { return section == s && variable == v; };

  if (!has_subsection) {
    if (section == "core") {
      if (variable == "fsmonitor") return !is_false_value(value);
      // (core.worktree names no program: where it leads is judged with the repository's
      // other places, and every absorbed submodule sets it.)
      return variable == "hookspath" || variable == "sshcommand" || variable == "pager" ||
             variable == "editor" || variable == "askpass" || variable == "gitproxy" ||
             variable == "alternaterefscommand";
    }
    // A pager per git command, and shell aliases (an alias never replaces a git command,
    // but one a person types is run as it stands).
    if (section == "pager") return true;
    if (section == "alias") return value.starts_with("!");
    return is("diff", "external") || is("gpg", "program") || is("credential", "helper") ||
           is("uploadpack", "packobjectshook") || is("sequence", "editor") ||
           is("interactive", "difffilter");
  }
  // Drivers and tools named per subsection.
  if (section == "diff") return variable == "textconv" || variable == "command";
  if (section == "filter")
    return variable == "clean" || variable == "smudge" || variable == "process";
  if (section == "gpg") return variable == "program" || variable == "defaultkeycommand";
  if (section == "credential") return variable == "helper";
  if (section == "merge") return variable == "driver";
  if (section == "difftool" || section == "mergetool" || section == "browser" || section == "man")
    return variable == "cmd" || variable == "path";
  if (section == "remote") return variable == "uploadpack" || variable == "receivepack";
  if (section == "submodule") return variable == "update" && value.starts_with("!");
  // A hook named in the configuration (git versions that read hooks from there).
  if (section == "hook") return variable == "command";
  return false;
}

std::optional<std::string> find_git_command_risk(
    const std::string& root, std::string_view command,
    const std::optional<GitEnvironment>& environment) {
  CheckBudget budget{
      platform::saturating_deadline(std::chrono::steady_clock::now(), kCheckMillis),
      environment ? &*environment : nullptr};
  GitPlan plan = plan_git_commands(root, command, budget);
  if (plan.refusal) return plan.refusal;
  return check_folders(root, plan.folders, plan.hooks, budget);
}

std::optional<std::string> find_repository_config_program(
    const std::string& root, const std::optional<GitEnvironment>& environment) {
  CheckBudget budget{
      platform::saturating_deadline(std::chrono::steady_clock::now(), kCheckMillis),
      environment ? &*environment : nullptr};
  return check_folders(root, {real_path(root).value_or(root)}, HookNeed{true, {}}, budget);
}

bool git_may_leave_root_repository(const ShellPiece& piece, const std::vector<std::string>& folders,
                                   const Workspace& ws) {
  if (!runs_git(piece)) return false;
  // Options that point git at another repository, work tree or program.
  const GitInvocation git = read_git_words(piece.words);
  if (git.refusal) return true;
  for (const std::string& start : folders) {
    std::string place = start;
    for (const std::string& step : git.folders) place = joined_path(place, step);
    if (!under_folder(place, ws.root)) return true;
    if (place.size() <= ws.root.size()) continue;  // the root itself
    // Every folder from below the root down to the place itself.
    for (std::size_t slash = place.find('/', ws.root.size() + 1);; slash = place.find('/', slash + 1)) {
      std::string prefix = place.substr(0, slash);
      struct stat st;
      if (::lstat((prefix + "/.git").c_str(), &st) == 0) return true;
      if (slash == std::string::npos) break;
    }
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
