// Git as the git check runs it: in a given folder, with exactly the environment the line's
// command will get, and with nothing that could start a program or wait for a person.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/perm/shell/environment.h"
#include "platform/deadline.h"
#include "platform/process.h"
#include "platform/run_child.h"

namespace velmora::perm {

// Bytes of git's error output kept: enough for its first line.
constexpr std::size_t kGitErrorCap = 4096;
// How long one decision's git runs may take before the check gives up and asks. It decides
// nothing about an honest repository: git answers these questions in milliseconds, and
// even on a machine loaded far beyond its cores an honest answer comes within a second or
// two. It is there only so that a git stuck on something it opened (a pipe named as an
// include) never leaves the agent waiting for ever; a hostile repository is bounded by
// what it holds (levels and number of submodules, bytes of git's answer).
constexpr int kGitHangGuardSeconds = 120;
// Inclusions of configuration files in one listing: people include a few, or a few dozen
// by condition; a listing naming more is not judged.
constexpr std::size_t kMaxIncludes = 1000;
// Repositories (or submodules) whose git runs the check has under way at once.
constexpr std::size_t kParallelRepositories = 16;

struct GitRun {
  platform::ExitStatus status;
  std::string output;
  std::string error_output;
};

// The first line of `text`, at most 200 bytes: how git's error is quoted.
std::string first_line(std::string_view text);

// Git started in `folder` with `globals` (the line's own options) before `arguments`,
// with exactly `environment` (ours when null). For a submodule, the environment is the
// one git passes to the git it starts there: the repository variables dropped and
// GIT_DIR=.git.
platform::ProcessSpec git_spec(const std::string& folder, const std::vector<std::string>& globals,
                               const std::vector<std::string>& arguments,
                               const Environment* environment, bool submodule);

// One git run started and not yet read to its end; a run left unread is killed.
class StartedGit {
 public:
  // Keeps at most `cap` bytes of git's output (0: no cap, for a reader fed chunk by chunk).
  StartedGit(const platform::ProcessSpec& spec, std::size_t cap);
  StartedGit(const StartedGit&) = delete;
  StartedGit& operator=(const StartedGit&) = delete;
  ~StartedGit();

  // Git's end and output, or why it cannot be had (not started, no answer by `deadline`,
  // an answer longer than the cap). With `on_chunk`, the output goes there as it comes.
  Result<GitRun> finish(platform::SteadyTime deadline,
                        std::function<void(std::string_view)> on_chunk = {});

 private:
  static Result<GitRun> ended(Result<platform::RunChildResult> ran,
                              const platform::RunChildOptions& options);
  std::size_t cap_;
  std::optional<platform::Child> child_;
  std::string error_;
};

// How many git runs this process has started for the check: a repeated decision on a
// repository that has not changed starts none.
std::size_t git_runs_started();

// What a file looks like to stat, links followed and not: enough to tell that git would
// read something else there (it appeared, went, was replaced or written to). A folder
// counts by its place, kind and owner alone.
struct FileIdentity {
  std::string path;
  int error = 0;  // of lstat, or of stat for a link
  unsigned long long device = 0, inode = 0, size = 0, mode = 0, owner = 0;
  long long mtime_ns = 0, ctime_ns = 0;
  // The link's target as stat sees it (for a link).
  unsigned long long target_device = 0, target_inode = 0, target_size = 0;
  long long target_mtime_ns = 0, target_ctime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The identities of `paths` now, each once.
std::vector<FileIdentity> identities_of(std::vector<std::string> paths);

// Whether every file is as it was.
bool identities_hold(const std::vector<FileIdentity>& identities);

}  // namespace velmora::perm
