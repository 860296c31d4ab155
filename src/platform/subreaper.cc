/*
 * Helpers for a subreaper process. reap_until_child_ends is its main loop: it takes blocked
 * signals one by one, reaps on each SIGCHLD until the watched child is seen, then
 * end_everything_below kills and reaps the rest round by round, and exit_like ends with the
 * child's status. Children are listed from the kernel's children file, else from a /proc scan. The
 * tree reaper variable carries the reaper's pid to the program it starts, which accepts it only
 * when it equals its parent.
 */
#include "platform/subreaper.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace velmora::platform {
namespace {

// How long the reaper keeps killing and reaping what is left below it (2 ms a round).
constexpr int kCleanupRounds = 5000;
// At most this many children are killed in one round; any beyond it are reached in later rounds.
constexpr std::size_t kRoom = 1024;

// Our children from the kernel's own list, when it keeps one; -1 when it does not.
long children_from_kernel(pid_t self, pid_t* out, std::size_t room) {
  char path[64];
  // The task whose id equals the process id is the main thread, so this lists the main thread's
  // children.
  std::snprintf(path, sizeof path, "/proc/self/task/%ld/children", static_cast<long>(self));
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[8192];
  std::size_t used = 0;
  for (ssize_t n;
       used < sizeof text - 1 && (n = ::read(fd, text + used, sizeof text - 1 - used)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    used += static_cast<std::size_t>(n);
  }
  ::close(fd);
  text[used] = '\0';
  std::size_t count = 0;
  // Ids are separated by blanks, which strtol skips; parsing stops at the first text without
  // digits or when `room` is full.
  for (char* at = text; count < room;) {
    char* end = nullptr;
    const long pid = std::strtol(at, &end, 10);
    if (end == at) break;
    if (pid > 0) out[count++] = static_cast<pid_t>(pid);
    at = end;
  }
  return static_cast<long>(count);
}

// Our children from one pass over /proc, for kernels without the list.
std::size_t children_from_proc(pid_t self, pid_t* out, std::size_t room) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return 0;
  std::size_t count = 0;
  while (struct dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    // Once `room` is full, the remaining entries are still read but skipped.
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
    if (std::sscanf(close + 1, " %c %ld", &state, &ppid) == 2 && ppid == self)
      out[count++] = static_cast<pid_t>(pid);
  }
  ::closedir(proc);
  return count;
}

// Reaps every child that has ended; true when no child is left at all.
bool reap_ended() {
  pid_t reaped;
  do {
    reaped = ::waitpid(-1, nullptr, WNOHANG);
  } while (reaped > 0 || (reaped < 0 && errno == EINTR));
  // A zero return means children remain but none has ended, which gives false; only ECHILD means
  // no child is left.
  return reaped < 0 && errno == ECHILD;
}

}  // namespace

std::size_t list_children(pid_t* out, std::size_t room) {
  const pid_t self = ::getpid();
  const long count = children_from_kernel(self, out, room);
  // -1 means only that the kernel file could not be opened; a count of 0 from it is trusted.
  if (count >= 0) return static_cast<std::size_t>(count);
  return children_from_proc(self, out, room);
}

int child_ended_unreaped(pid_t pid) {
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  int r;
  do {
    // WNOWAIT leaves the child a zombie. When it has not ended, si_pid keeps the 0 from memset,
    // which is why 0 means it still runs.
    r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return -errno;
  return info.si_pid == pid ? 1 : 0;
}

bool reap_ended_children(pid_t child, int& status) {
  pid_t reaped;
  int ended = 0;
  // Other children reaped on the way are dropped; the loop stops at `child`, so children that end
  // later wait for the next call.
  while ((reaped = ::waitpid(-1, &ended, WNOHANG)) > 0 || (reaped < 0 && errno == EINTR)) {
    if (reaped == child) {
      status = ended;
      return true;
    }
  }
  return false;
}

void end_everything_below() {
  pid_t children[kRoom];
  for (int round = 0; round < kCleanupRounds; ++round) {
    // Reaping before the kill and again after it lets a tree that is already empty return without
    // a pause.
    if (reap_ended()) return;
    const std::size_t count = list_children(children, kRoom);
    for (std::size_t i = 0; i < count; ++i) ::kill(children[i], SIGKILL);
    if (reap_ended()) return;
    // 2 ms a round; 5000 rounds make about ten seconds, plus the work.
    timespec pause{0, 2'000'000};
    ::nanosleep(&pause, nullptr);
  }
}

void exit_like(int status) {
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

void name_parent_as_tree_reaper() {
  char pid[24];
  std::snprintf(pid, sizeof pid, "%ld", static_cast<long>(::getppid()));
  ::setenv(kTreeReaperVariable, pid, 1);
}

bool parent_is_tree_reaper() {
  const char* value = ::getenv(kTreeReaperVariable);
  if (value == nullptr) return false;
  char* end = nullptr;
  const long pid = std::strtol(value, &end, 10);
  // Empty text, trailing characters, and ids 0 and 1 are refused.
  const bool named = end != value && *end == '\0' && pid > 1 && pid == ::getppid();
  ::unsetenv(kTreeReaperVariable);
  return named;
}

void let_go_of_standard_streams() {
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) return;
  for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
  ::close(null);
}

void reap_until_child_ends(pid_t child, const sigset_t& handled, OtherSignal on_signal) {
  int status = 0;
  for (;;) {
    siginfo_t info;
    const int sig = ::sigwaitinfo(&handled, &info);
    // Any failure is retried.
    if (sig < 0) continue;  // EINTR
    if (sig != SIGCHLD) {
      on_signal(sig, info, child);
      continue;
    }
    if (reap_ended_children(child, status)) break;
  }
  // The child has ended; its orphans and any other children are still to be killed.
  end_everything_below();
  exit_like(status);
}

}  // namespace velmora::platform
