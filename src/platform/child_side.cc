#include "platform/child_side.h"

#include <fcntl.h>
#include <net/if.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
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
#include "platform/fd_passing.h"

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

// Shows each of `files` (ending with nullptr) as an empty file: /dev/null bound over it. What
// the kernel does not have, or refuses to cover, stays as it is.
void hide_files(const char* const* files) {
  for (const char* const* file = files; *file != nullptr; ++file)
    ::mount("/dev/null", *file, nullptr, MS_BIND, nullptr);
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

// Brings up the loopback of the child's fresh network namespace (which starts with it
// down). One request, without reading the flags first: a fresh loopback has none a caller
// may set, and the kernel keeps the ones it owns (loopback, running) whatever is asked.
// 0 or errno.
int bring_loopback_up() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  struct ifreq request {};
  std::memcpy(request.ifr_name, "lo", 3);
  request.ifr_flags = IFF_UP;
  const int error = ::ioctl(fd, SIOCSIFFLAGS, &request) != 0 ? errno : 0;
  ::close(fd);
  return error;
}

// Makes, in a covering tmpfs, the folders above `path` that are missing and the mount point
// itself: a folder, or an empty file for a file. 0 or errno.
int make_mount_point(const char* path, bool folder) {
  char buffer[4096];
  const std::size_t size = std::strlen(path);
  if (size == 0 || size >= sizeof buffer) return ENAMETOOLONG;
  std::memcpy(buffer, path, size + 1);
  for (char* at = buffer + 1; *at != '\0'; ++at) {
    if (*at != '/') continue;
    *at = '\0';
    if (::mkdir(buffer, 0755) != 0 && errno != EEXIST) return errno;
    *at = '/';
  }
  if (folder) return ::mkdir(buffer, 0755) != 0 && errno != EEXIST ? errno : 0;
  const int fd = ::open(buffer, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

constexpr unsigned long kCoverFlags = MS_NOSUID | MS_NODEV | MS_NOEXEC;

// Covers the places the machine's unix sockets live and shows the granted paths below them
// again (ChildMounts::socket_cover): every source is cloned before anything is covered, then
// each place gets an empty tmpfs and each clone its mount point there. The ruleset grants
// nothing on a cover, so the child can make nothing in it. A source gone since the starter
// looked is left out. 0 or errno.
int cover_socket_places(char* const* cover) {
  int trees[kMaxSocketCoverBinds];
  int count = 0;
  int error = 0;
  for (char* const* entry = cover; entry != nullptr && *entry != nullptr; ++entry) {
    if ((*entry)[0] == 'C') continue;
    if (entry[1] == nullptr || count == kMaxSocketCoverBinds) {
      error = EINVAL;
      break;
    }
    trees[count] = static_cast<int>(
        ::open_tree(AT_FDCWD, *entry + 1, OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE));
    if (trees[count] < 0 && errno != ENOENT) {
      error = errno;
      break;
    }
    ++count;
    ++entry;  // its target
  }
  for (char* const* entry = cover; error == 0 && entry != nullptr && *entry != nullptr; ++entry) {
    if ((*entry)[0] == 'C') {
      if (::mount("tmpfs", *entry + 1, "tmpfs", kCoverFlags, "mode=0755,size=64k") != 0)
        error = errno;
    } else {
      ++entry;
    }
  }
  int at = 0;
  for (char* const* entry = cover; error == 0 && entry != nullptr && *entry != nullptr; ++entry) {
    if ((*entry)[0] == 'C') continue;
    const int tree = trees[at++];
    const char* target = *++entry;
    if (tree < 0) continue;
    error = make_mount_point(target, (entry[-1])[0] == 'D');
    if (error == 0 && ::move_mount(tree, "", AT_FDCWD, target, MOVE_MOUNT_F_EMPTY_PATH) != 0)
      error = errno;
  }
  for (int i = 0; i < count; ++i)
    if (trees[i] >= 0) ::close(trees[i]);
  return error;
}

// Hands the starter where the kernel counts this network namespace's sends: /proc/self/net/snmp
// and snmp6 opened here, which keep reading this namespace's counters whoever reads them. What
// cannot be opened is left out (the starter then has no count).
void hand_over_counters(int status_fd) {
  int fds[2] = {::open("/proc/self/net/snmp", O_RDONLY | O_CLOEXEC),
                ::open("/proc/self/net/snmp6", O_RDONLY | O_CLOEXEC)};
  const int count = fds[0] < 0 ? 0 : (fds[1] < 0 ? 1 : 2);
  if (count > 0) {
    int zero = 0;
    iovec iov{&zero, sizeof zero};
    alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(static_cast<std::size_t>(count) * sizeof(int));
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(static_cast<std::size_t>(count) * sizeof(int));
    std::memcpy(CMSG_DATA(c), fds, static_cast<std::size_t>(count) * sizeof(int));
    ::sendmsg(status_fd, &msg, MSG_NOSIGNAL);
  }
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
}

// Binds `path` onto itself read-only, its other mount flags kept. 0 or errno; a path gone
// since the starter looked has nothing to keep.
int keep_read_only(const char* path) {
  if (::mount(path, path, nullptr, MS_BIND | MS_REC, nullptr) != 0)
    return errno == ENOENT ? 0 : errno;
  struct statfs st;
  if (::statfs(path, &st) != 0) return errno;
  const unsigned long flags = MS_REMOUNT | MS_BIND | MS_RDONLY | kept_mount_flags(st);
  return ::mount(nullptr, path, nullptr, flags, nullptr) != 0 ? errno : 0;
}

// The Landlock rights of a layer entry ("L" + 16 hex digits + the path); the path after them.
const char* layer_entry(const char* entry, std::uint64_t& access) {
  access = 0;
  for (int i = 1; i <= 16; ++i) {
    const char c = entry[i];
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) return nullptr;
    access = access << 4 | static_cast<std::uint64_t>(digit);
  }
  return entry + 17;
}

// Mounts the overlay of a layered folder over it and grants the child's ruleset `access`
// there: the overlay's files are its own, which no rule the starter made reaches. Where the
// kernel refuses the overlay (or the rule), the folder stays as the starter granted it,
// readable only.
void mount_layer(const char* path, const char* options, int ruleset, std::uint64_t access) {
  if (::mount("overlay", path, "overlay", MS_NOSUID | MS_NODEV, options) != 0) return;
  if (ruleset < 0 || confine_kernel::grant_access(ruleset, path, access) == 0) return;
  ::umount2(path, MNT_DETACH);
}

// Makes ChildMounts::kept_read_only's entries, in order: a path alone kept read-only, "P"
// and a folder pinned (bound onto itself, so that it cannot be renamed or replaced), "L" and
// a layered folder, its overlay's options in the next entry after an "O". 0 or errno; a
// layer the kernel refuses is left out.
int make_kept_mounts(char* const* entries, int ruleset) {
  for (char* const* at = entries; at != nullptr && *at != nullptr; ++at) {
    const char* entry = *at;
    if (entry[0] == '/') {
      if (int e = keep_read_only(entry); e != 0) return e;
    } else if (entry[0] == 'P') {
      if (::mount(entry + 1, entry + 1, nullptr, MS_BIND | MS_REC, nullptr) != 0 && errno != ENOENT)
        return errno;
    } else if (entry[0] == 'L' && at[1] != nullptr && at[1][0] == 'O') {
      std::uint64_t access = 0;
      const char* path = layer_entry(entry, access);
      ++at;
      if (path != nullptr) mount_layer(path, *at + 1, ruleset, access);
    }
  }
  return 0;
}

// Enters the child's own mount namespace (child_side.h's ChildMounts), with its network
// namespace when it has one of its own; 0 or errno, with `step` the step that failed:
// kOwnNetwork for anything the network of its own needs, kSocketCover for anything the
// cover of a child with the network needs, kEtcView for /etc's idmapped mount, else
// kMountNamespace.
int enter_mount_namespace(const ChildPlan& plan, int ruleset, int etc_userns, int status_fd,
                          StartStep& step) {
  const auto mode = static_cast<MountNamespace>(plan.mount_namespace);
  const int network = plan.own_network ? CLONE_NEWNET : 0;
  const bool covers = plan.socket_cover != nullptr && plan.socket_cover[0] != nullptr;
  step = plan.own_network ? StartStep::kOwnNetwork
         : covers         ? StartStep::kSocketCover
                          : StartStep::kMountNamespace;
  if (mode == MountNamespace::kWithOwnUser) {
    // The network namespace unshared with it belongs to it, so its loopback is the child's
    // to bring up.
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS | network) != 0) return errno;
    // Files keep their owners: the child's ids map to themselves.
    if (int e = write_proc_file("/proc/self/setgroups", "deny"); e != 0) return e;
    if (int e = write_proc_file("/proc/self/gid_map", plan.gid_map); e != 0) return e;
    if (int e = write_proc_file("/proc/self/uid_map", plan.uid_map); e != 0) return e;
  } else if (::unshare(CLONE_NEWNS | network) != 0) {
    return errno;
  }
  // Nothing mounted here may reach the system's namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno;
  if (plan.own_network)
    if (int e = bring_loopback_up(); e != 0) return e;
  if (covers)
    if (int e = cover_socket_places(plan.socket_cover); e != 0) return e;
  if (plan.own_network) hand_over_counters(status_fd);
  if (etc_userns >= 0) {
    step = StartStep::kEtcView;
    if (int e = idmap_etc(etc_userns); e != 0) return e;
  }
  step = StartStep::kMountNamespace;
  if (int e = make_kept_mounts(plan.kept_read_only, ruleset); e != 0) return e;
  if (plan.hide_processes) hide_processes(ruleset);
  hide_files(kHiddenProcFiles);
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
  if (plan.no_new_privileges && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
    report_and_exit(status_fd, errno);
  place_stdio(plan, status_fd);
  // Descriptors a library opened without O_CLOEXEC must not reach the program.
  ::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
  if (plan.mount_namespace != 0) {
    StartStep step = StartStep::kMountNamespace;
    const int failed = enter_mount_namespace(plan, ruleset, etc_userns, status_fd, step);
    // Without its own network made whole, the child would reach the machine's: the starter
    // falls back to the socket ban. Without its cover, a child with the network would reach
    // every socket of the machine unsaid: the starter starts it again without and says so.
    if (failed != 0 && (step == StartStep::kOwnNetwork || step == StartStep::kSocketCover))
      report_and_exit(status_fd, failed, step);
    // Without its idmapped /etc, the child would read all of /etc by its ruleset: the starter
    // tries again with a ruleset that grants less.
    if (failed != 0 &&
        (step == StartStep::kEtcView || (etc_userns >= 0 && !plan.mount_namespace_required)))
      report_and_exit(status_fd, failed, StartStep::kEtcView);
    if (failed != 0 && plan.mount_namespace_required)
      report_and_exit(status_fd, failed, StartStep::kMountNamespace);
  } else if (plan.own_network) {
    report_and_exit(status_fd, EINVAL, StartStep::kOwnNetwork);
  } else if (plan.socket_cover != nullptr && plan.socket_cover[0] != nullptr) {
    report_and_exit(status_fd, EINVAL, StartStep::kSocketCover);
  }
  if (plan.working_dir != nullptr && plan.working_dir[0] != '\0' && ::chdir(plan.working_dir) != 0)
    report_and_exit(status_fd, errno);
  place_program_fds(program_fds, count, status_fd);
  // Last, so that every step before may still do what the confinement forbids (setsid).
  if (ruleset >= 0) {
    const auto sockets = static_cast<confine_kernel::Sockets>(plan.sockets);
    if (const int failed = confine_kernel::confine_this_process(ruleset, sockets); failed != 0)
      report_and_exit(status_fd, failed, StartStep::kConfine);
  }
  ::execve(plan.program, plan.argv, plan.envp);
  report_and_exit(status_fd, errno);
}

namespace {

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

void close_counters(SendCounterFds& counters) {
  if (counters.ipv4 >= 0) ::close(counters.ipv4);
  if (counters.ipv6 >= 0) ::close(counters.ipv6);
  counters = SendCounterFds{};
}

}  // namespace

ssize_t receive_with_counters(int socket, void* buffer, std::size_t size, SendCounterFds& counters,
                              int flags) {
  int fds[2];
  const ReceivedMessage received = receive_with_fds(socket, buffer, size, fds, flags);
  for (std::size_t i = 0; i < received.fd_count; ++i) {
    int& slot = i == 0 ? counters.ipv4 : counters.ipv6;
    if (slot < 0) {
      slot = fds[i];
    } else {
      ::close(fds[i]);
    }
  }
  return received.length;
}

pid_t fork_child(ChildPlan plan, SendCounterFds* counters) {
  // A socket rather than a pipe, so that the child's half can hand descriptors back.
  int status[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, status) != 0) return -errno;
  plan.status_fd = status[1];
  const pid_t pid = start_child(plan);
  if (pid < 0) {
    ::close(status[0]);
    ::close(status[1]);
    return pid;
  }
  ::close(status[1]);
  SendCounterFds received;
  int child_error = 0;
  ssize_t n;
  for (;;) {
    child_error = 0;
    n = receive_with_counters(status[0], &child_error, sizeof child_error, received);
    // The counters come as a 0 of their own before the exec (or a failure).
    if (n == static_cast<ssize_t>(sizeof child_error) && child_error == 0) continue;
    break;
  }
  ::close(status[0]);
  if (n == static_cast<ssize_t>(sizeof child_error)) {
    close_counters(received);
    int ignored;
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
    return -(child_error > 0 ? child_error : EIO);
  }
  if (counters != nullptr) {
    *counters = received;
  } else {
    close_counters(received);
  }
  return pid;
}

std::uint64_t shared_memory_starts() { return shared_starts.load(std::memory_order_relaxed); }

pid_t start_prepared_here(const PreparedChild& prepared, SendCounterFds* counters) {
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
  plan.no_new_privileges = prepared.no_new_privileges;
  plan.parent = ::getpid();
  plan.default_signals = &defaults;
  plan.landlock_ruleset = prepared.landlock_ruleset;
  plan.sockets = prepared.sockets;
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
  std::vector<char*> cover;
  for (const std::string& entry : mounts.socket_cover)
    cover.push_back(const_cast<char*>(entry.c_str()));
  cover.push_back(nullptr);
  plan.own_network = mounts.own_network;
  plan.socket_cover = cover.data();
  return fork_child(plan, counters);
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
    case StartStep::kOwnNetwork:
      return "the kernel refused it a network of its own: " + text;
    case StartStep::kSocketCover:
      return "the kernel refused to cover the places of the machine's sockets for it: " + text;
    case StartStep::kStart:
      break;
  }
  return text;
}

}  // namespace velmora::platform
