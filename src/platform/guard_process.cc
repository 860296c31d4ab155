#include "platform/guard_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/child_side.h"
#include "platform/confine_kernel.h"
#include "platform/fd_passing.h"
#include "platform/subreaper.h"

namespace velmora::platform {
namespace {

using guard_wire::Reply;
using guard_wire::Request;

// The children started and not yet reaped: more than a program keeps running at once.
constexpr std::size_t kMaxStarted = 4096;
constexpr int kIgnored[] = {SIGINT, SIGQUIT, SIGTSTP, SIGHUP, SIGTERM, SIGPIPE};
using guard_wire::kMaxFds;
static_assert(kMaxFds <= static_cast<int>(kMaxReceivedFds),
              "a spawn request's descriptors fit one receive");
static_assert(guard_wire::kMaxProgramFdsOnWire == kMaxProgramFds);

struct Guard {
  int socket = -1;
  pid_t self = -1;
  const sigset_t* default_signals = nullptr;
  pid_t started[kMaxStarted];
  std::size_t count = 0;

  bool tracks(pid_t pid) const {
    for (std::size_t i = 0; i < count; ++i)
      if (started[i] == pid) return true;
    return false;
  }
  void forget(pid_t pid) {
    for (std::size_t i = 0; i < count; ++i) {
      if (started[i] == pid) {
        started[i] = started[--count];
        return;
      }
    }
  }
};

// The guard's state, in the guard's own copy of this memory (the program leaves it alone).
// At namespace scope, so that no first-use lock guards its construction.
Guard the_guard;

void close_fds(int* fds, int n) {
  for (int i = 0; i < n; ++i) {
    if (fds[i] >= 0) ::close(fds[i]);
    fds[i] = -1;
  }
}

// Reaps every adopted orphan that has ended; the children the program started wait for it.
void reap_adopted(const Guard& g) {
  pid_t children[1024];
  const std::size_t n = list_children(children, sizeof children / sizeof children[0]);
  for (std::size_t i = 0; i < n; ++i) {
    if (g.tracks(children[i])) continue;
    int status;
    while (::waitpid(children[i], &status, WNOHANG) < 0 && errno == EINTR) {
    }
  }
}

// Sends the reply, with `fds` (reply.counters of them) as SCM_RIGHTS.
bool send_reply(const Guard& g, const Reply& reply, const int* fds = nullptr) {
  iovec iov{const_cast<Reply*>(&reply), sizeof reply};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))];
  const std::size_t count = reply.counters > 0 && reply.counters <= 2 && fds != nullptr
                                ? static_cast<std::size_t>(reply.counters)
                                : 0;
  if (count > 0) {
    std::memset(control, 0, sizeof control);
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(count * sizeof(int));
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(count * sizeof(int));
    std::memcpy(CMSG_DATA(c), fds, count * sizeof(int));
  }
  for (;;) {
    const ssize_t n = ::sendmsg(g.socket, &msg, MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(sizeof reply)) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

// Receives exactly `size` bytes of strings in chunk messages; false when the program's end
// closed or broke off.
bool receive_strings(const Guard& g, char* into, std::uint64_t size) {
  std::uint64_t have = 0;
  while (have < size) {
    const std::size_t want = static_cast<std::size_t>(
        size - have < guard_wire::kChunk ? size - have : guard_wire::kChunk);
    // MSG_TRUNC: the whole message's length, so that a longer one is not taken for this.
    const ssize_t n = ::recv(g.socket, into + have, want, MSG_TRUNC);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || static_cast<std::size_t>(n) != want) return false;
    have += want;
  }
  return true;
}

// Points `table[0..count)` at the NUL-ended strings from `at`; the next string after them.
// nullptr when the strings run out first.
char* take_strings(char* at, char* end, char** table, std::uint32_t count) {
  for (std::uint32_t i = 0; i < count; ++i) {
    if (at >= end) return nullptr;
    char* nul = static_cast<char*>(std::memchr(at, '\0', static_cast<std::size_t>(end - at)));
    if (nul == nullptr) return nullptr;
    table[i] = at;
    at = nul + 1;
  }
  table[count] = nullptr;
  return at;
}

// Points the plan's mount namespace at the strings from `at` (the id maps, the kept paths,
// the socket cover); false when they run out.
bool take_mounts(const Request& req, char* at, char* end, char** kept, char** cover,
                 ChildPlan& plan) {
  const std::uint32_t own = guard_wire::kMountOwn | guard_wire::kMountWithUser;
  if ((req.flags & own) == 0)
    return req.kept == 0 && req.covered == 0 && (req.flags & guard_wire::kOwnNetwork) == 0;
  plan.mount_namespace =
      static_cast<int>((req.flags & guard_wire::kMountWithUser) != 0 ? MountNamespace::kWithOwnUser
                                                                     : MountNamespace::kOwn);
  plan.mount_namespace_required = (req.flags & guard_wire::kMountRequired) != 0;
  plan.hide_processes = (req.flags & guard_wire::kHideProcesses) != 0;
  if ((req.flags & guard_wire::kMountWithUser) != 0) {
    char* maps[3];
    at = take_strings(at, end, maps, 2);
    if (at == nullptr) return false;
    plan.uid_map = maps[0];
    plan.gid_map = maps[1];
  }
  at = take_strings(at, end, kept, req.kept);
  if (at == nullptr) return false;
  plan.kept_read_only = kept;
  if (take_strings(at, end, cover, req.covered) == nullptr) return false;
  plan.socket_cover = cover;
  plan.own_network = (req.flags & guard_wire::kOwnNetwork) != 0;
  return true;
}

// Starts the child; its pid, or the negated errno. `counters` gets its send counters.
pid_t start_child(Guard& g, const Request& req, char* data, char** argv, char** envp, char** kept,
                  char** cover, const int* fds, SendCounterFds& counters) {
  char* const end = data + req.data_size;
  char* program = data;
  char* at = take_strings(data, end, argv, 1);
  if (at == nullptr) return -EINVAL;
  at = take_strings(at, end, argv, req.argc);
  if (at == nullptr || req.argc == 0) return -EINVAL;
  at = take_strings(at, end, envp, req.envc);
  if (at == nullptr) return -EINVAL;
  const char* working_dir = nullptr;
  if (req.has_working_dir != 0) {
    char* wd_table[2];
    at = take_strings(at, end, wd_table, 1);
    if (at == nullptr) return -EINVAL;
    working_dir = wd_table[0];
  }
  if (g.count == kMaxStarted) return -EAGAIN;

  ChildPlan plan;
  if (!take_mounts(req, at, end, kept, cover, plan)) return -EINVAL;
  plan.program = program;
  plan.argv = argv;
  plan.envp = envp;
  plan.working_dir = working_dir;
  int next = 0;
  for (int i = 0; i < 3; ++i) plan.stdio[i] = (req.passed & (1u << i)) != 0 ? fds[next++] : -1;
  if ((req.flags & guard_wire::kLandlockRuleset) != 0) plan.landlock_ruleset = fds[next++];
  if ((req.flags & guard_wire::kEtcIdmap) != 0) plan.etc_userns = fds[next++];
  // An idmapped /etc is mounted in the child's own mount namespace, or the start is refused.
  if (plan.etc_userns >= 0 && plan.mount_namespace == 0) return -EINVAL;
  plan.program_fds = fds + next;
  plan.program_fd_count = static_cast<int>(req.program_fds);
  plan.sockets = (req.flags & guard_wire::kNetwork) != 0       ? 0
                 : (req.flags & guard_wire::kSocketsNone) != 0 ? 2
                                                               : 1;
  if ((req.flags & guard_wire::kLeadsSessions) != 0) plan.sockets |= confine_kernel::kLeadsSessions;
  plan.merge_stderr = (req.flags & guard_wire::kMergeStderr) != 0;
  plan.new_session = (req.flags & guard_wire::kNewSession) != 0;
  plan.die_with_parent = (req.flags & guard_wire::kDieWithParent) != 0;
  plan.no_new_privileges = (req.flags & guard_wire::kNoNewPrivileges) != 0;
  plan.parent = g.self;
  plan.default_signals = g.default_signals;
  plan.announce_fd = g.socket;
  const pid_t pid = fork_child(plan, &counters);
  if (pid > 0) g.started[g.count++] = pid;
  return pid;
}

// Receives the strings of a spawn request and starts the child; false when the program's
// end closed meanwhile.
bool serve_spawn(Guard& g, const Request& req, int* fds, int nfds) {
  Reply reply;
  const int ruleset = (req.flags & guard_wire::kLandlockRuleset) != 0 ? 1 : 0;
  const int userns = (req.flags & guard_wire::kEtcIdmap) != 0 ? 1 : 0;
  const int wanted =
      __builtin_popcount(req.passed & 7u) + ruleset + userns + static_cast<int>(req.program_fds);
  if (req.program_fds > guard_wire::kMaxProgramFdsOnWire || req.data_size == 0 ||
      req.data_size > guard_wire::kMaxData || nfds != wanted) {
    // Nothing the program's side sends: the two ends no longer agree.
    close_fds(fds, nfds);
    return false;
  }
  const std::uint64_t tables =
      (std::uint64_t{req.argc} + req.envc + req.kept + req.covered + 8) * sizeof(char*);
  const std::size_t size = static_cast<std::size_t>(tables + req.data_size);
  void* area = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (area == MAP_FAILED) {
    // The request is still read to its end, so that the next one is read from its start.
    reply.error = errno;
    close_fds(fds, nfds);
    char sink[guard_wire::kChunk];
    for (std::uint64_t left = req.data_size; left > 0;) {
      const std::size_t want = static_cast<std::size_t>(left < sizeof sink ? left : sizeof sink);
      if (!receive_strings(g, sink, want)) return false;
      left -= want;
    }
    return send_reply(g, reply);
  }
  char** argv = static_cast<char**>(area);
  char** envp = argv + req.argc + 2;
  char** kept = envp + req.envc + 2;
  char** cover = kept + req.kept + 2;
  char* data = static_cast<char*>(area) + tables;
  Reply accepted;
  accepted.accepted = 1;
  bool open = receive_strings(g, data, req.data_size) && send_reply(g, accepted);
  SendCounterFds counters;
  if (open) {
    const pid_t pid = start_child(g, req, data, argv, envp, kept, cover, fds, counters);
    if (pid > 0) {
      reply.pid = pid;
    } else {
      reply.error = -pid;
    }
  }
  close_fds(fds, nfds);
  ::munmap(area, size);
  int counter_fds[2] = {counters.ipv4, counters.ipv6};
  reply.counters = counters.ipv4 < 0 ? 0 : (counters.ipv6 < 0 ? 1 : 2);
  const bool sent = open && send_reply(g, reply, counter_fds);
  close_fds(counter_fds, 2);
  return sent;
}

// Whether a child it started has ended, without reaping it: 1 with its wait status in
// `status`, 0 while it runs (with `wait`, only once it has ended), else the negated errno.
int ended_unreaped(pid_t pid, bool wait, int& status) {
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | (wait ? 0 : WNOHANG));
  } while (r < 0 && errno == EINTR);
  if (r < 0) return -errno;
  if (info.si_pid != pid) return 0;
  switch (info.si_code) {
    case CLD_EXITED:
      status = (info.si_status & 0xff) << 8;
      break;
    case CLD_DUMPED:
      status = (info.si_status & 0x7f) | 0x80;
      break;
    default:
      status = info.si_status & 0x7f;
      break;
  }
  return 1;
}

bool serve_wait(Guard& g, const Request& req) {
  Reply reply;
  const pid_t pid = req.pid;
  if (pid <= 0 || !g.tracks(pid)) {
    reply.error = ECHILD;
    return send_reply(g, reply);
  }
  int status = 0;
  const int ended = ended_unreaped(pid, req.op == guard_wire::kReap, status);
  if (ended < 0) {
    reply.error = -ended;
  } else if (ended == 1) {
    reply.ended = 1;
    // kEnded leaves it unreaped; the others reap it once the answer has gone.
    if (req.op != guard_wire::kEnded) reply.wait_status = status;
  }
  if (!send_reply(g, reply)) return false;
  if (ended == 1 && req.op != guard_wire::kEnded) {
    while (::waitpid(pid, &status, WNOHANG) < 0 && errno == EINTR) {
    }
    g.forget(pid);
  }
  return true;
}

// Serves one request; false once the program's end has closed.
bool serve_one(Guard& g) {
  Request req;
  int fds[kMaxFds];
  for (int& fd : fds) fd = -1;
  const ReceivedMessage received = receive_with_fds(g.socket, &req, sizeof req, fds);
  const int nfds = static_cast<int>(received.fd_count);
  if (received.length != static_cast<ssize_t>(sizeof req) || received.cut) {
    close_fds(fds, nfds);
    return false;  // closed, or the two ends no longer agree: either way the end
  }
  if (req.op == guard_wire::kSpawn) return serve_spawn(g, req, fds, nfds);
  close_fds(fds, nfds);
  if (req.op == guard_wire::kPoll || req.op == guard_wire::kEnded || req.op == guard_wire::kReap)
    return serve_wait(g, req);
  return false;
}

}  // namespace

void serve_as_guard(int socket, const sigset_t& default_signals) {
  // Nothing of the program's stays open here: its standard streams would keep the pipes of
  // whoever reads it open after it ended, its own end of the socket would hide its end.
  let_go_of_standard_streams();
  if (socket != 3) {
    if (::dup3(socket, 3, O_CLOEXEC) < 0) ::_exit(1);
    socket = 3;
  }
  ::syscall(SYS_close_range, 4u, ~0u, 0u);
  for (int sig : kIgnored) ::signal(sig, SIG_IGN);
  sigset_t child_ended;
  sigemptyset(&child_ended);
  sigaddset(&child_ended, SIGCHLD);
  ::sigprocmask(SIG_SETMASK, &child_ended, nullptr);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  const int signals = ::signalfd(-1, &child_ended, SFD_CLOEXEC | SFD_NONBLOCK);

  Guard& g = the_guard;
  g.socket = socket;
  g.self = ::getpid();
  g.default_signals = &default_signals;
  for (;;) {
    reap_adopted(g);
    pollfd wait[2] = {{socket, POLLIN, 0}, {signals, POLLIN, 0}};
    // Without a signal descriptor, orphans are looked for again every second.
    const int ready = ::poll(wait, signals >= 0 ? 2 : 1, signals >= 0 ? -1 : 1000);
    if (ready < 0) continue;  // EINTR
    if (signals >= 0 && (wait[1].revents & POLLIN) != 0) {
      signalfd_siginfo info[8];
      while (::read(signals, info, sizeof info) > 0) {
      }
    }
    if (wait[0].revents != 0 && !serve_one(g)) break;
  }
  end_everything_below();
  ::_exit(0);
}

}  // namespace velmora::platform
