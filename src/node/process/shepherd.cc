// The run shepherd's body (see run_process.h). It runs as a small program of its own that
// uses nothing but the C library, so that starting it costs little beside the worker.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "node/process/run_process.h"

namespace velmora::node {
namespace {

// How long the shepherd keeps killing and reaping what is left below it (2 ms a round).
constexpr int kCleanupRounds = 5000;

// The process ids whose parent is `parent`, from one pass over /proc (a fixed array: the
// shepherd allocates nothing it does not need).
std::size_t children_of(pid_t parent, pid_t* out, std::size_t room) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return 0;
  std::size_t count = 0;
  while (struct dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0' || count == room) continue;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char stat[512];
    const ssize_t n = ::read(fd, stat, sizeof stat - 1);
    ::close(fd);
    if (n <= 0) continue;
    stat[n] = '\0';
    // "pid (command) state ppid ...": the command may hold blanks and parentheses.
    const char* close = std::strrchr(stat, ')');
    if (close == nullptr) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(close + 1, " %c %ld", &state, &ppid) == 2 && ppid == parent)
      out[count++] = static_cast<pid_t>(pid);
  }
  ::closedir(proc);
  return count;
}

// Kills everything below the shepherd and reaps it. We are the reaper of every orphan of
// our tree, so killing our children hands us their children, round after round, until no
// child is left.
void end_everything_below() {
  const pid_t self = ::getpid();
  pid_t children[1024];
  for (int round = 0; round < kCleanupRounds; ++round) {
    const std::size_t count = children_of(self, children, 1024);
    for (std::size_t i = 0; i < count; ++i) ::kill(children[i], SIGKILL);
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
    // The daemon quotes our standard error in the run's error: the same words as its own
    // failed start, hint included.
    const int error = errno;
    std::fprintf(stderr, "cannot start %s: %s%s\n", argv[4], std::strerror(error),
                 error == ENOENT ? kWorkerMissingHint : "");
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

}  // namespace velmora::node
