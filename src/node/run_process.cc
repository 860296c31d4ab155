#include "node/run_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

#include "base/file_io.h"
#include "base/json.h"
#include "core/nodelog.h"
#include "node/run_folder.h"
#include "platform/process.h"

namespace velmora::node {
namespace {

constexpr const char* kWorkerFile = "node-worker.json";
// How long the shepherd keeps killing and reaping what is left below it (2 ms a round).
constexpr int kCleanupRounds = 5000;
// How long a restarted daemon waits for a stale worker to be gone.
constexpr auto kStaleWorkerWait = std::chrono::seconds(5);

std::string& shepherd_path() {
  static std::string path;
  return path;
}

// Kills everything below the shepherd and reaps it. Orphans of the tree come to us (we
// are their reaper), so rounds go on until we have no child left.
void end_everything_below() {
  const pid_t self = ::getpid();
  for (int round = 0; round < kCleanupRounds; ++round) {
    for (pid_t p : platform::process_descendants(self)) ::kill(p, SIGKILL);
    pid_t reaped;
    do {
      reaped = ::waitpid(-1, nullptr, WNOHANG);
    } while (reaped > 0 || (reaped < 0 && errno == EINTR));
    if (reaped < 0 && errno == ECHILD) return;
    timespec pause{0, 2'000'000};
    ::nanosleep(&pause, nullptr);
  }
}

[[noreturn]] void exit_like(int status) {
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::signal(sig, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::kill(::getpid(), sig);
    ::_exit(128 + sig);
  }
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

void silence_standard_streams() {
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) return;
  for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
  ::close(null);
}

}  // namespace

void set_shepherd_program(std::string path) { shepherd_path() = std::move(path); }

const std::string& shepherd_program() { return shepherd_path(); }

std::vector<std::string> shepherd_argv(std::vector<std::string> argv) {
  if (shepherd_path().empty()) return argv;
  std::vector<std::string> wrapped = {shepherd_path(), kShepherdArgument,
                                      std::to_string(::getpid()), "--"};
  for (std::string& arg : argv) wrapped.push_back(std::move(arg));
  return wrapped;
}

int shepherd_main(int argc, char** argv) {
  if (argc < 5 || std::string_view(argv[3]) != "--") {
    std::fputs("velmora-node: the run shepherd needs: PARENT -- PROGRAM [ARGS...]\n", stderr);
    return 2;
  }
  const pid_t parent = static_cast<pid_t>(std::atol(argv[2]));
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  sigset_t handled, previous;
  sigemptyset(&handled);
  for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&handled, sig);
  ::sigprocmask(SIG_BLOCK, &handled, &previous);
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent) return 1;  // the daemon went before we could watch it

  const pid_t self = ::getpid();
  const pid_t worker = ::fork();
  if (worker == 0) {
    ::sigprocmask(SIG_SETMASK, &previous, nullptr);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != self) ::_exit(1);
    ::execvp(argv[4], argv + 4);
    std::fprintf(stderr, "cannot start %s: %s\n", argv[4], std::strerror(errno));
    ::_exit(127);
  }
  if (worker < 0) {
    std::fprintf(stderr, "cannot start %s: %s\n", argv[4], std::strerror(errno));
    return 127;
  }
  // Our copies of the worker's streams would keep the daemon's pipes open after the tree
  // has ended.
  silence_standard_streams();

  int status = 0;
  for (;;) {
    siginfo_t info;
    const int sig = ::sigwaitinfo(&handled, &info);
    if (sig < 0) continue;  // EINTR
    if (sig != SIGCHLD) {
      end_everything_below();
      ::_exit(128 + sig);
    }
    bool worker_ended = false;
    pid_t reaped;
    while ((reaped = ::waitpid(-1, &status, WNOHANG)) > 0) {
      if (reaped == worker) {
        worker_ended = true;
        break;
      }
    }
    if (worker_ended) break;
  }
  end_everything_below();
  exit_like(status);
}

std::optional<ProcessIdentity> identify_process(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  Result<std::string> stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  const std::size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // After the command's closing parenthesis: field 3 (state) onwards; the start time is
  // field 22.
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  std::uint64_t start_time = 0;
  int field = 2;
  std::size_t pos = 0;
  while (pos < rest.size()) {
    while (pos < rest.size() && rest[pos] == ' ') ++pos;
    std::size_t end = rest.find(' ', pos);
    if (end == std::string_view::npos) end = rest.size();
    ++field;
    if (field == 3 && (rest.substr(pos, end - pos) == "Z" || rest.substr(pos, end - pos) == "X"))
      return std::nullopt;
    if (field == 22) {
      start_time = std::strtoull(std::string(rest.substr(pos, end - pos)).c_str(), nullptr, 10);
      break;
    }
    pos = end;
  }
  if (field != 22) return std::nullopt;
  char target[4096];
  ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), target, sizeof target);
  ProcessIdentity identity;
  identity.pid = pid;
  identity.start_time = start_time;
  if (n > 0) identity.exe.assign(target, static_cast<std::size_t>(n));
  return identity;
}

Status record_worker(int folder_fd, const std::string& folder, const ProcessIdentity& worker) {
  Json record = {{"pid", worker.pid}, {"start_time", worker.start_time}, {"exe", worker.exe}};
  return write_file_in_atomic(folder_fd, folder, kWorkerFile, to_json_text(record));
}

void end_recorded_worker(int folder_fd, const std::string& run_name) {
  Result<std::string> text = read_file_in(folder_fd, kWorkerFile);
  if (!text) return;
  std::optional<Json> record = parse_json(*text);
  if (!record || !record->is_object()) return;
  const Json& pid = json_member(*record, "pid");
  const Json& start = json_member(*record, "start_time");
  if (!pid.is_number_integer() || !start.is_number_unsigned()) return;
  std::optional<ProcessIdentity> now = identify_process(pid.get<pid_t>());
  // A recycled id names another process: only the very process we started (same id, same
  // start instant) is ended. The program is kept for people; it may still read as the
  // daemon's when the record was taken between the start and the program's exec.
  if (!now || now->start_time != start.get<std::uint64_t>()) return;
  core::log_warn("run " + core::short_run_id(run_name) + "  ending its worker (process " +
                 std::to_string(now->pid) + ") that an earlier daemon left running");
  platform::kill_process_tree(now->pid, /*reap=*/false);
  const auto give_up = std::chrono::steady_clock::now() + kStaleWorkerWait;
  while (platform::process_alive(now->pid) && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

}  // namespace velmora::node
