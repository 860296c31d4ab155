#include "platform/tree_guard.h"

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "platform/subreaper.h"

namespace velmora::platform {
namespace {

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

// The guard holds nothing of the program's: its copies of the standard streams would keep
// pipes open after the program ended, and any other descriptor a resource it does not use.
void let_go_of_descriptors() {
  let_go_of_standard_streams();
  ::syscall(SYS_close_range, 3u, ~0u, 0u);
}

[[noreturn]] void guard(pid_t program) {
  let_go_of_descriptors();
  sigset_t handled;
  sigemptyset(&handled);
  sigaddset(&handled, SIGCHLD);
  for (int sig : kForwarded) sigaddset(&handled, sig);
  reap_until_child_ends(program, handled, [](int sig, const siginfo_t& info, pid_t child) {
    // Sent by a process (not by the terminal, which signals the program too).
    if (info.si_code <= 0) ::kill(child, sig);
  });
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
