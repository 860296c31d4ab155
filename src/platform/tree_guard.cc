#include "platform/tree_guard.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace velmora::platform {
namespace {

// How long the guard keeps killing and reaping what is left below it (2 ms a round).
constexpr int kCleanupRounds = 5000;

constexpr int kForwarded[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};

bool single_threaded() {
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return false;
  int count = 0;
  while (struct dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(tasks);
  return count == 1;
}

// Our children: the kernel's own list when it keeps one, else one pass over /proc.
std::vector<pid_t> our_children() {
  std::vector<pid_t> out;
  const pid_t self = ::getpid();
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%ld/children", static_cast<long>(self));
  if (FILE* list = std::fopen(path, "re")) {
    long pid = 0;
    while (std::fscanf(list, "%ld", &pid) == 1) out.push_back(static_cast<pid_t>(pid));
    std::fclose(list);
    return out;
  }
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  while (struct dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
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
    if (std::sscanf(close + 1, " %c %ld", &state, &ppid) == 2 && ppid == self)
      out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return out;
}

// Reaps every child that has ended; true when no child is left at all.
bool reap_ended() {
  pid_t reaped;
  do {
    reaped = ::waitpid(-1, nullptr, WNOHANG);
  } while (reaped > 0 || (reaped < 0 && errno == EINTR));
  return reaped < 0 && errno == ECHILD;
}

// Kills everything below the guard and reaps it. We are the reaper of every orphan of our
// tree, so killing our children hands us their children, round after round, until no
// child is left.
void end_everything_below() {
  for (int round = 0; round < kCleanupRounds; ++round) {
    if (reap_ended()) return;
    for (pid_t child : our_children()) ::kill(child, SIGKILL);
    if (reap_ended()) return;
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

// The guard holds nothing of the program's: its copies of the standard streams would keep
// pipes open after the program ended, and any other descriptor a resource it does not use.
void let_go_of_descriptors() {
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
    ::close(null);
  }
  ::syscall(SYS_close_range, 3u, ~0u, 0u);
}

[[noreturn]] void guard(pid_t program) {
  let_go_of_descriptors();
  sigset_t handled;
  sigemptyset(&handled);
  sigaddset(&handled, SIGCHLD);
  for (int sig : kForwarded) sigaddset(&handled, sig);
  int status = 0;
  for (;;) {
    siginfo_t info;
    const int sig = ::sigwaitinfo(&handled, &info);
    if (sig < 0) continue;  // EINTR
    if (sig != SIGCHLD) {
      // Sent by a process (not by the terminal, which signals the program too).
      if (info.si_code <= 0) ::kill(program, sig);
      continue;
    }
    bool ended = false;
    pid_t reaped;
    while ((reaped = ::waitpid(-1, &status, WNOHANG)) > 0) {
      if (reaped == program) {
        ended = true;
        break;
      }
    }
    if (ended) break;
  }
  end_everything_below();
  exit_like(status);
}

}  // namespace

bool run_under_tree_guard() {
  if (!single_threaded()) return false;
  sigset_t handled, previous;
  sigemptyset(&handled);
  sigaddset(&handled, SIGCHLD);
  for (int sig : kForwarded) sigaddset(&handled, sig);
  // Blocked before the split, so that none is lost before the guard waits for it.
  ::sigprocmask(SIG_BLOCK, &handled, &previous);
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    ::sigprocmask(SIG_SETMASK, &previous, nullptr);
    return false;
  }
  const pid_t self = ::getpid();
  const pid_t program = ::fork();
  if (program < 0) {
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    ::sigprocmask(SIG_SETMASK, &previous, nullptr);
    return false;
  }
  if (program > 0) guard(program);
  ::sigprocmask(SIG_SETMASK, &previous, nullptr);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != self) ::_exit(1);  // the guard went before the request took hold
  return true;
}

}  // namespace velmora::platform
