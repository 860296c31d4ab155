#include "core/perm/git_config.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/text.h"
#include "core/perm/paths.h"
#include "core/perm/shell.h"
#include "platform/deadline.h"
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
  Result<platform::Child> child = platform::spawn_process(spec);
  if (!child) return fail("git could not be started: " + child.error());
  platform::RunChildOptions options;
  options.deadline = budget.deadline;
  options.capture_cap = on_chunk ? 0 : cap;
  options.error_capture_cap = kErrorCap;
  options.on_chunk = std::move(on_chunk);
  Result<platform::RunChildResult> ran = platform::run_child(*child, options);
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
// `root` that names a program and belongs to the workspace: an entry of the repository's
// local or worktree files, or of any file inside the workspace (a global file in a HOME
// that the workspace holds, or one included from there).
std::optional<std::string> program_entry(std::string_view listing, const std::string& root) {
  // Records: SCOPE NUL ORIGIN NUL KEY [LF VALUE] NUL.
  const std::string real_root = real_path(root).value_or(root);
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
      if (!file.starts_with('/')) file = root + "/" + file;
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

std::optional<std::string> check_repository(const std::string& root, int depth,
                                            CheckBudget& budget) {
  Result<GitRun> where =
      run_git(root, {"rev-parse", "--is-inside-work-tree"}, budget, kErrorCap);
  if (!where) return where.error() + " in " + root;
  if (where->status.signaled || where->status.code != 0) {
    // The one answer that means git would use no repository here at all.
    if (where->error_output.find("not a git repository") != std::string::npos) return std::nullopt;
    return "git could not tell which repository it would use in " + root + " (" +
           first_line(where->error_output) + ")";
  }
  const bool work_tree = where->output.starts_with("true");

  Result<GitRun> listing = run_git(
      root, {"config", "--list", "--show-scope", "--show-origin", "--includes", "-z"}, budget,
      kListingCap);
  if (!listing) return listing.error() + " in " + root;
  if (listing->status.signaled || listing->status.code != 0) {
    return "git could not list the repository configuration in " + root + " (" +
           first_line(listing->error_output) + ")";
  }
  if (std::optional<std::string> key = program_entry(listing->output, root)) {
    return "the git repository in " + root + " sets " + *key +
           " in its configuration, which can make git run a program";
  }
  if (!work_tree) return std::nullopt;

  // git status and diff look into every populated submodule through its own configuration.
  GitlinkScanner scanner;
  Result<GitRun> index =
      run_git(root, {"-c", "core.fsmonitor=false", "ls-files", "--stage", "-z", "--", ":/"},
              budget, 0, [&](std::string_view chunk) { scanner.feed(chunk); });
  if (!index) return index.error() + " in " + root;
  if (index->status.signaled || index->status.code != 0 || scanner.overlong()) {
    return "git could not list the submodules of the repository in " + root + " (" +
           first_line(index->error_output) + ")";
  }
  for (const std::string& path : scanner.paths()) {
    const std::string folder = root + "/" + path;
    struct stat info {};
    // A submodule that is not checked out is not looked into.
    if (::lstat((folder + "/.git").c_str(), &info) != 0) continue;
    if (depth + 1 > kMaxSubmoduleDepth || --budget.submodules_left < 0) {
      return "the git repository in " + root + " has more submodules than can be checked";
    }
    if (std::optional<std::string> found = check_repository(folder, depth + 1, budget))
      return found;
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
      return variable == "hookspath" || variable == "sshcommand" || variable == "pager" ||
             variable == "editor" || variable == "askpass" || variable == "worktree" ||
             variable == "gitproxy" || variable == "alternaterefscommand";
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
  return false;
}

std::optional<std::string> find_repository_config_program(
    const std::string& root, const std::optional<GitEnvironment>& environment) {
  CheckBudget budget{
      platform::saturating_deadline(std::chrono::steady_clock::now(), kCheckMillis),
      environment ? &*environment : nullptr};
  return check_repository(root, 0, budget);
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
