#include "core/perm/git/git_run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>

#include <algorithm>
#include <utility>

#include "base/stop_token.h"
#include "platform/run_child.h"

namespace velmora::perm {

std::string first_line(std::string_view text) {
  return std::string(text.substr(0, std::min(text.find('\n'), std::size_t{200})));
}

namespace {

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

}  // namespace

platform::ProcessSpec git_spec(const std::string& folder, const std::vector<std::string>& globals,
                               const std::vector<std::string>& arguments,
                               const Environment* environment, bool submodule) {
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
  if (environment) {
    spec.clear_environment = true;
    // Git sees each name once, with its last value, as it does when the line's shell runs
    // it (environment.h).
    for (const auto& entry : *environment) {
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

namespace {

std::atomic<std::size_t> started_runs{0};

long long nanoseconds(const struct timespec& t) {
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

FileIdentity identity_of(std::string path) {
  FileIdentity id;
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    id.error = errno;
  } else {
    id.device = info.st_dev;
    id.inode = info.st_ino;
    id.size = static_cast<unsigned long long>(info.st_size);
    id.mode = info.st_mode;
    id.mtime_ns = nanoseconds(info.st_mtim);
    id.ctime_ns = nanoseconds(info.st_ctim);
    if (S_ISLNK(info.st_mode)) {
      if (::stat(path.c_str(), &info) != 0) {
        id.error = errno;
      } else {
        id.target_device = info.st_dev;
        id.target_inode = info.st_ino;
        id.target_size = static_cast<unsigned long long>(info.st_size);
        id.target_mtime_ns = nanoseconds(info.st_mtim);
        id.target_ctime_ns = nanoseconds(info.st_ctim);
      }
    }
  }
  // A folder counts by what it is and who owns it: what git reads in it is looked at by
  // name, and its times move with every file made in it (the workspace's, as work goes on).
  if (S_ISDIR(id.mode) || (S_ISLNK(id.mode) && S_ISDIR(info.st_mode))) {
    id.size = id.target_size = 0;
    id.mtime_ns = id.ctime_ns = id.target_mtime_ns = id.target_ctime_ns = 0;
  }
  id.owner = info.st_uid;
  id.path = std::move(path);
  return id;
}

}  // namespace

std::size_t git_runs_started() { return started_runs.load(); }

std::vector<FileIdentity> identities_of(std::vector<std::string> paths) {
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  std::vector<FileIdentity> out;
  out.reserve(paths.size());
  for (std::string& path : paths) out.push_back(identity_of(std::move(path)));
  return out;
}

bool identities_hold(const std::vector<FileIdentity>& identities) {
  return std::all_of(identities.begin(), identities.end(),
                     [](const FileIdentity& id) { return identity_of(id.path) == id; });
}

StartedGit::StartedGit(const platform::ProcessSpec& spec, std::size_t cap) : cap_(cap) {
  ++started_runs;
  Result<platform::Child> child = platform::spawn_process(spec);
  if (child)
    child_ = *child;
  else
    error_ = "git could not be started: " + child.error();
}

StartedGit::~StartedGit() {
  if (!child_) return;
  platform::kill_process_tree(child_->pid);
  for (int fd : {child_->stdin_fd, child_->stdout_fd, child_->stderr_fd})
    if (fd >= 0) ::close(fd);
}

Result<GitRun> StartedGit::finish(platform::SteadyTime deadline,
                                  std::function<void(std::string_view)> on_chunk) {
  if (!child_) return fail(error_);
  platform::RunChildOptions options;
  options.deadline = deadline;
  options.capture_cap = on_chunk ? 0 : cap_;
  options.error_capture_cap = kGitErrorCap;
  if (on_chunk) {
    options.on_chunk = std::move(on_chunk);
  } else {
    // An answer longer than anything judged ends the run there and then: what bounds a
    // hostile repository (an include fan-out, a flood of keys) is what git says of it, not
    // how long the machine takes to say it.
    // Includes are counted as well: a fan-out of includes makes git read far more files
    // than it lists keys, and a listing names each inclusion as an "include.path" or
    // "includeIf.*.path" entry (a field of the -z listing starting so; no scope or origin
    // field can).
    StopToken too_long;
    options.stop = too_long;
    auto includes = std::make_shared<std::size_t>(0);
    options.on_chunk = [too_long, includes, cap = cap_, seen = std::size_t{0},
                        field = std::string(), field_open = true](std::string_view chunk) mutable {
      seen += chunk.size();
      for (char c : chunk) {
        if (c == '\0') {
          field.clear();
          field_open = true;
          continue;
        }
        if (!field_open) continue;
        field += c;
        if (field.size() < 12) continue;
        if (field.starts_with("include.path") || field.starts_with("includeif.")) ++*includes;
        field_open = false;
      }
      if (seen > cap || *includes > kMaxIncludes) too_long.request();
    };
    platform::Child child = *child_;
    child_.reset();
    Result<platform::RunChildResult> ran = platform::run_child(child, options);
    if (ran && ran->cancelled && *includes > kMaxIncludes)
      return fail("git's answer includes more configuration files than any repository does");
    return ended(std::move(ran), options);
  }
  platform::Child child = *child_;
  child_.reset();
  return ended(platform::run_child(child, options), options);
}

Result<GitRun> StartedGit::ended(Result<platform::RunChildResult> ran,
                                 const platform::RunChildOptions& options) {
  if (!ran) return fail("git could not be run: " + ran.error());
  if (ran->cancelled || (ran->truncated && options.capture_cap != 0))
    return fail("git's answer was too long to judge");
  if (ran->timed_out)
    return fail("git did not finish within " + std::to_string(kGitHangGuardSeconds) +
                " seconds, far longer than any repository takes: it may be waiting on a file "
                "that never answers");
  if (!ran->status) return fail("git's end could not be seen");
  return GitRun{*ran->status, std::move(ran->output), std::move(ran->error_output)};
}

}  // namespace velmora::perm
