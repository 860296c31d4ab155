#include "platform/child_side.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/file_io.h"
#include "platform/confine_kernel.h"

namespace velmora::platform {
namespace {

[[noreturn]] void report_and_exit(int status_fd, int error_number,
                                  StartStep step = StartStep::kStart) {
  error_number |= static_cast<int>(step) << kStartStepShift;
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

// Moves a descriptor the child still needs out of the way of the standard streams and of
// the program's own descriptors, close-on-exec.
int keep_clear(int fd, int above, int status_fd) {
  if (fd < 0 || fd > above) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, above + 1);
  if (moved < 0) report_and_exit(status_fd, errno);
  return moved;
}

// Writes the whole of `text` to a file of /proc; 0 or errno.
int write_proc_file(const char* path, const char* text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  const std::size_t size = std::strlen(text);
  const ssize_t n = ::write(fd, text, size);
  const int error = n == static_cast<ssize_t>(size) ? 0 : (n < 0 ? errno : EIO);
  ::close(fd);
  return error;
}

// The mount flags a read-only remount of a bind must repeat: in a user namespace the
// kernel refuses to change the ones it locked (nosuid, nodev, noexec, the atime mode).
unsigned long kept_mount_flags(const struct statfs& st) {
  unsigned long flags = 0;
  if ((st.f_flags & ST_NOSUID) != 0) flags |= MS_NOSUID;
  if ((st.f_flags & ST_NODEV) != 0) flags |= MS_NODEV;
  if ((st.f_flags & ST_NOEXEC) != 0) flags |= MS_NOEXEC;
  if ((st.f_flags & ST_NODIRATIME) != 0) flags |= MS_NODIRATIME;
  if ((st.f_flags & ST_NOATIME) != 0) {
    flags |= MS_NOATIME;
  } else if ((st.f_flags & ST_RELATIME) == 0) {
    flags |= MS_STRICTATIME;  // relatime is what a remount gets unless told otherwise
  }
  return flags;
}

// Mounts a /proc that shows only the processes the child may trace (under Landlock, its
// own) and grants it to the child's ruleset: the system's /proc, granted by the starter, is
// another file system. Where either is refused, the system's /proc stays. The group that
// would see everything anyway defaults to root's, which a child of root is in: it is
// named as one no process is in.
void hide_processes(int ruleset) {
  if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC,
              "hidepid=2,gid=4294967294") != 0)
    return;
  if (ruleset >= 0 && confine_kernel::grant_read(ruleset, "/proc") == 0) return;
  ::umount2("/proc", MNT_DETACH);
}

// Mounts a copy of /etc (with what is mounted below it) over /etc, idmapped through `userns`:
// root owns nothing there, so the child, root without a capability, reads /etc as others
// may. Landlock's grant of /etc holds through it: its rules follow the folders and files,
// which the copy shares. 0 or errno.
int idmap_etc(int userns) {
  const int tree =
      ::open_tree(AT_FDCWD, "/etc", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE);
  if (tree < 0) return errno;
  struct mount_attr attr {};
  attr.attr_set = MOUNT_ATTR_IDMAP;
  attr.userns_fd = static_cast<__u64>(userns);
  int error = 0;
  if (::mount_setattr(tree, "", AT_EMPTY_PATH | AT_RECURSIVE, &attr, sizeof attr) != 0 ||
      ::move_mount(tree, "", AT_FDCWD, "/etc", MOVE_MOUNT_F_EMPTY_PATH) != 0)
    error = errno;
  ::close(tree);
  return error;
}

// Enters the child's own mount namespace (child_side.h's ChildMounts); 0 or errno, with
// `etc_failed` set when it was /etc's idmapped mount that failed.
int enter_mount_namespace(const ChildPlan& plan, int ruleset, int etc_userns, bool& etc_failed) {
  const auto mode = static_cast<MountNamespace>(plan.mount_namespace);
  if (mode == MountNamespace::kWithOwnUser) {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return errno;
    // Files keep their owners: the child's ids map to themselves.
    if (int e = write_proc_file("/proc/self/setgroups", "deny"); e != 0) return e;
    if (int e = write_proc_file("/proc/self/gid_map", plan.gid_map); e != 0) return e;
    if (int e = write_proc_file("/proc/self/uid_map", plan.uid_map); e != 0) return e;
  } else if (::unshare(CLONE_NEWNS) != 0) {
    return errno;
  }
  // Nothing mounted here may reach the system's namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno;
  if (etc_userns >= 0) {
    if (int e = idmap_etc(etc_userns); e != 0) {
      etc_failed = true;
      return e;
    }
  }
  for (char* const* path = plan.kept_read_only; path != nullptr && *path != nullptr; ++path) {
    if (::mount(*path, *path, nullptr, MS_BIND | MS_REC, nullptr) != 0) {
      if (errno == ENOENT) continue;  // gone since the starter looked: nothing to keep
      return errno;
    }
    struct statfs st;
    if (::statfs(*path, &st) != 0) return errno;
    const unsigned long flags = MS_REMOUNT | MS_BIND | MS_RDONLY | kept_mount_flags(st);
    if (::mount(nullptr, *path, nullptr, flags, nullptr) != 0) return errno;
  }
  if (plan.hide_processes) hide_processes(ruleset);
  return 0;
}

// Places the program's extra descriptors at 3, 4, ... (each moved clear of them first).
void place_program_fds(const int* fds, int count, int status_fd) {
  for (int i = 0; i < count; ++i)
    if (::dup2(fds[i], 3 + i) < 0) report_and_exit(status_fd, errno);
}

// The starter may block signals on its threads and ignore some; the program must start
// clean. In the starter's memory, a handler of the starter's must not run here: the handled
// signals go back to their default (as exec would do) while all are blocked.
void start_signals_clean(const ChildPlan& plan) {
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
}

void place_stdio(const ChildPlan& plan, int status_fd) {
  place_fd(plan.stdio[0], 0, status_fd);
  place_fd(plan.stdio[1], 1, status_fd);
  if (plan.merge_stderr) {
    if (::dup2(1, 2) < 0) report_and_exit(status_fd, errno);
  } else {
    place_fd(plan.stdio[2], 2, status_fd);
  }
}

}  // namespace

void run_child_side(const ChildPlan& plan) {
  if (plan.announce_fd >= 0) {
    const std::int32_t self = static_cast<std::int32_t>(::syscall(SYS_getpid));
    ::send(plan.announce_fd, &self, sizeof self, MSG_NOSIGNAL);
  }
  int status_fd = plan.status_fd;
  const int count = plan.program_fd_count < kMaxProgramFds ? plan.program_fd_count : kMaxProgramFds;
  const int clear_of = 2 + count;
  status_fd = keep_clear(status_fd, clear_of, status_fd);
  const int ruleset = keep_clear(plan.landlock_ruleset, clear_of, status_fd);
  const int etc_userns = keep_clear(plan.etc_userns, clear_of, status_fd);
  int program_fds[kMaxProgramFds];
  for (int i = 0; i < count; ++i)
    program_fds[i] = keep_clear(plan.program_fds[i], clear_of, status_fd);
  start_signals_clean(plan);
  if (plan.new_session && ::setsid() < 0) report_and_exit(status_fd, errno);
  if (plan.die_with_parent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) report_and_exit(status_fd, errno);
    // The starter may have died before the request took hold.
    if (::getppid() != plan.parent) ::_exit(127);
  }
  place_stdio(plan, status_fd);
  // Descriptors a library opened without O_CLOEXEC must not reach the program.
  ::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
  if (plan.mount_namespace != 0) {
    bool etc_failed = false;
    const int failed = enter_mount_namespace(plan, ruleset, etc_userns, etc_failed);
    // Without its idmapped /etc, the child would read all of /etc by its ruleset: the starter
    // tries again with a ruleset that grants less.
    if (failed != 0 && (etc_failed || (etc_userns >= 0 && !plan.mount_namespace_required)))
      report_and_exit(status_fd, failed, StartStep::kEtcView);
    if (failed != 0 && plan.mount_namespace_required)
      report_and_exit(status_fd, failed, StartStep::kMountNamespace);
  }
  if (plan.working_dir != nullptr && plan.working_dir[0] != '\0' && ::chdir(plan.working_dir) != 0)
    report_and_exit(status_fd, errno);
  place_program_fds(program_fds, count, status_fd);
  // Last, so that every step before may still do what the confinement forbids (setsid).
  if (ruleset >= 0) {
    if (const int failed = confine_kernel::confine_this_process(ruleset, plan.network); failed != 0)
      report_and_exit(status_fd, failed, StartStep::kConfine);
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
std::atomic<std::uint64_t> shared_starts{0};

pid_t start_child(ChildPlan& plan) {
#ifdef VELMORA_CHILD_FORKS
  const pid_t pid = ::fork();
  if (pid == 0) run_child_side(plan);
  return pid < 0 ? -errno : pid;
#else
  plan.shares_memory = true;
  // Taken from the waiting thread's own stack, as vfork() would use it. It has no guard
  // page: past its end lie the frames of the clone call this thread waits in until the
  // child's exec, which an overflow would overwrite without a fault. None comes near: what
  // runs on it is
  // child_entry and run_child_side, which neither recurses nor allocates, with the system
  // calls' thin wrappers below them (mount and Landlock steps included) and, at a first call
  // through a lazily bound symbol, the dynamic linker's resolver: a few KiB at the deepest.
  // No signal handler runs on it: every signal is blocked from before the clone, and the
  // child sets its handled signals back to their default before it unblocks any.
  alignas(64) char stack[32 * 1024];
  sigset_t all, before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  const pid_t pid =
      ::clone(child_entry, stack + sizeof stack, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  const int saved = errno;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (pid > 0) shared_starts.fetch_add(1, std::memory_order_relaxed);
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

std::uint64_t shared_memory_starts() { return shared_starts.load(std::memory_order_relaxed); }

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
  plan.network = prepared.network;
  plan.program_fds = prepared.program_fds.data();
  plan.program_fd_count = static_cast<int>(prepared.program_fds.size());
  if (plan.program_fd_count > kMaxProgramFds) return -EMFILE;
  std::vector<char*> kept;
  const ChildMounts& mounts = prepared.mounts;
  for (const std::string& path : mounts.kept_read_only)
    kept.push_back(const_cast<char*>(path.c_str()));
  kept.push_back(nullptr);
  plan.mount_namespace = static_cast<int>(mounts.mode);
  plan.mount_namespace_required = mounts.required;
  plan.hide_processes = mounts.hide_processes;
  plan.uid_map = mounts.uid_map.c_str();
  plan.gid_map = mounts.gid_map.c_str();
  plan.kept_read_only = kept.data();
  plan.etc_userns = mounts.etc_userns;
  return fork_child(plan);
}

std::string start_failure_text(int code) {
  const std::string text = system_error_text(start_failure_errno(code));
  switch (start_failure_step(code)) {
    case StartStep::kConfine:
      return "the kernel refused to confine it: " + text;
    case StartStep::kMountNamespace:
      return "the kernel refused the mount namespace that keeps paths read-only: " + text;
    case StartStep::kEtcView:
      return "the kernel refused to show it /etc as any user may read it: " + text;
    case StartStep::kStart:
      break;
  }
  return text;
}

}  // namespace velmora::platform
