#include "platform/child_side.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/confine_kernel.h"

namespace velmora::platform {
namespace {

[[noreturn]] void report_and_exit(int status_fd, int error_number) {
  ssize_t ignored = ::write(status_fd, &error_number, sizeof error_number);
  (void)ignored;
  ::_exit(127);
}

void place_fd(int fd, int target, int status_fd) {
  if (fd < 0) return;
  if (fd == target) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC) != 0)
      report_and_exit(status_fd, errno);
    return;
  }
  if (::dup2(fd, target) < 0) report_and_exit(status_fd, errno);
}

// Moves a descriptor the child still needs out of the way of the standard streams (and of
// descriptor 3 when that is to be filled), close-on-exec.
int keep_clear(int fd, int above, int status_fd) {
  if (fd < 0 || fd > above) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, above + 1);
  if (moved < 0) report_and_exit(status_fd, errno);
  return moved;
}

}  // namespace

void run_child_side(const ChildPlan& plan) {
  int status_fd = plan.status_fd;
  const int clear_of = plan.program_fd3 >= 0 ? 3 : 2;
  status_fd = keep_clear(status_fd, clear_of, status_fd);
  const int ruleset = keep_clear(plan.landlock_ruleset, clear_of, status_fd);
  const int fd3 = keep_clear(plan.program_fd3, clear_of, status_fd);
  // The starter may block signals on its threads and ignore some; the program must start
  // clean. In the starter's memory, a handler of the starter's must not run here: the
  // handled signals go back to their default (as exec would do) while all are blocked.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (plan.default_signals != nullptr && sigismember(plan.default_signals, sig) == 1) {
      ::signal(sig, SIG_DFL);
    } else if (plan.shares_memory) {
      struct sigaction now {};
      if (::sigaction(sig, nullptr, &now) == 0 && now.sa_handler != SIG_DFL &&
          now.sa_handler != SIG_IGN)
        ::signal(sig, SIG_DFL);
    }
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (plan.new_session && ::setsid() < 0) report_and_exit(status_fd, errno);
  if (plan.die_with_parent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) report_and_exit(status_fd, errno);
    // The starter may have died before the request took hold.
    if (::getppid() != plan.parent) ::_exit(127);
  }
  place_fd(plan.stdio[0], 0, status_fd);
  place_fd(plan.stdio[1], 1, status_fd);
  if (plan.merge_stderr) {
    if (::dup2(1, 2) < 0) report_and_exit(status_fd, errno);
  } else {
    place_fd(plan.stdio[2], 2, status_fd);
  }
  // Descriptors a library opened without O_CLOEXEC must not reach the program.
  ::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
  if (plan.working_dir != nullptr && plan.working_dir[0] != '\0' && ::chdir(plan.working_dir) != 0)
    report_and_exit(status_fd, errno);
  if (fd3 >= 0) {
    if (::dup2(fd3, 3) < 0) report_and_exit(status_fd, errno);
  }
  // Last, so that every step before may still do what the confinement forbids (setsid).
  if (ruleset >= 0) {
    if (const int failed = confine_kernel::confine_this_process(ruleset); failed != 0)
      report_and_exit(status_fd, failed);
  }
  ::execve(plan.program, plan.argv, plan.envp);
  report_and_exit(status_fd, errno);
}

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELMORA_CHILD_FORKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VELMORA_CHILD_FORKS 1
#endif
#endif

#ifndef VELMORA_CHILD_FORKS
int child_entry(void* plan) { run_child_side(*static_cast<const ChildPlan*>(plan)); }
#endif

// A child that runs the child's half. A fork copies the starter's page tables and makes
// every page it writes afterwards fault, a cost that grows with the starter's memory (a
// few milliseconds a start for the gate's git runs). The child shares the starter's memory
// instead, on a stack of its own, while the starting thread waits for its exec, with every
// signal blocked so that no handler of the starter's runs in it. The sanitizers cannot
// follow a second process in their memory: their builds fork.
pid_t start_child(ChildPlan& plan) {
#ifdef VELMORA_CHILD_FORKS
  const pid_t pid = ::fork();
  if (pid == 0) run_child_side(plan);
  return pid < 0 ? -errno : pid;
#else
  plan.shares_memory = true;
  // Taken from the waiting thread's own stack, as vfork() would use it.
  alignas(64) char stack[32 * 1024];
  sigset_t all, before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  const pid_t pid =
      ::clone(child_entry, stack + sizeof stack, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  const int saved = errno;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return pid < 0 ? -saved : pid;
#endif
}

}  // namespace

pid_t fork_child(ChildPlan plan) {
  int status[2];
  if (::pipe2(status, O_CLOEXEC) != 0) return -errno;
  plan.status_fd = status[1];
  const pid_t pid = start_child(plan);
  if (pid < 0) {
    ::close(status[0]);
    ::close(status[1]);
    return pid;
  }
  ::close(status[1]);
  int child_error = 0;
  ssize_t n;
  do {
    n = ::read(status[0], &child_error, sizeof child_error);
  } while (n < 0 && errno == EINTR);
  ::close(status[0]);
  if (n == static_cast<ssize_t>(sizeof child_error)) {
    int ignored;
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
    return -(child_error > 0 ? child_error : EIO);
  }
  return pid;
}

pid_t start_prepared_here(const PreparedChild& prepared) {
  std::vector<char*> argv_ptrs;
  for (const std::string& a : prepared.argv) argv_ptrs.push_back(const_cast<char*>(a.c_str()));
  argv_ptrs.push_back(nullptr);
  std::vector<char*> env_ptrs;
  for (const std::string& e : prepared.env) env_ptrs.push_back(const_cast<char*>(e.c_str()));
  env_ptrs.push_back(nullptr);
  // We ignore SIGPIPE; the program must not.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);

  ChildPlan plan;
  plan.program = prepared.program.c_str();
  plan.argv = argv_ptrs.data();
  plan.envp = env_ptrs.data();
  plan.working_dir = prepared.working_dir.c_str();
  for (int i = 0; i < 3; ++i) plan.stdio[i] = prepared.stdio[i];
  plan.merge_stderr = prepared.merge_stderr;
  plan.new_session = prepared.new_session;
  plan.die_with_parent = prepared.die_with_parent;
  plan.parent = ::getpid();
  plan.default_signals = &defaults;
  plan.landlock_ruleset = prepared.landlock_ruleset;
  plan.program_fd3 = prepared.program_fd3;
  return fork_child(plan);
}

}  // namespace velmora::platform
