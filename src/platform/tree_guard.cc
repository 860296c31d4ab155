#include "platform/tree_guard.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/file_io.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "platform/child_side.h"
#include "platform/confine_kernel.h"
#include "platform/fd_passing.h"
#include "platform/guard_process.h"
#include "platform/subreaper.h"

namespace velmora::platform {
namespace {

using guard_wire::Reply;
using guard_wire::Request;

struct Link {
  std::atomic<bool> wanted{false};
  // The program reaps the orphans below it (PR_SET_CHILD_SUBREAPER): what a killed guard
  // had started becomes its own child instead of init's.
  std::atomic<bool> reaper{false};
  // One request and its reply at a time; held while the guard answers. A leaf lock: the
  // replacement handler is called after it is let go.
  Mutex mutex;
  pid_t guard VELMORA_GUARDED_BY(mutex) = -1;
  // Our end; close-on-exec, so no child of ours ever holds it.
  int socket VELMORA_GUARDED_BY(mutex) = -1;
  // The children the guard started and has not reaped.
  std::set<pid_t> started VELMORA_GUARDED_BY(mutex);
  // A guard found ended whose replacement has not been reported yet (-1: none).
  pid_t killed VELMORA_GUARDED_BY(mutex) = -1;
  // The children of killed guards, by the guard that started them, that did not come to
  // us: never signalled (their ids are no longer reserved for us) nor waited for.
  std::map<pid_t, pid_t> orphaned VELMORA_GUARDED_BY(mutex);
  // Those that did: children of ours now, waited for and reaped as any other.
  std::set<pid_t> adopted VELMORA_GUARDED_BY(mutex);
  // A guard was lost while we reap orphans: whatever it held comes to us, to be reaped.
  bool strays VELMORA_GUARDED_BY(mutex) = false;
  // Replacements not yet taken by take_guard_replacements().
  std::vector<GuardReplaced> untold VELMORA_GUARDED_BY(mutex);
  std::function<void(const GuardReplaced&)> on_replaced VELMORA_GUARDED_BY(mutex);
};

// Never destroyed: a thread may still start or reap a child while the program exits.
Link& link() {
  static Link* const the_link = new Link;
  return *the_link;
}

std::string ended_text(pid_t guard) {
  return "the process guard " + std::to_string(guard) +
         " has ended, so what it had started can no longer be waited for.";
}

std::string started_text(pid_t guard) {
  return "the process guard " + std::to_string(guard) +
         " was killed while it started the program, so whether it runs cannot be known.";
}

std::string orphan_text(pid_t child, pid_t guard) {
  return "the child " + std::to_string(child) + " was started by the process guard " +
         std::to_string(guard) + ", which was killed, so its end cannot be known.";
}

// The guard ended (killed, as nothing else ends it while our end is open) or broke off a
// request; the next start starts a new guard. Closing our end ends a guard that still runs
// (it broke off), after it ended everything below it; a killed one is past its last
// moment already. Once it is reaped, the kernel has handed what it held to its reaper:
// to us, when we are one, and its children are then ours to wait for and kill; else they
// are no longer ours at all.
Error lose_guard(Link& l) VELMORA_REQUIRES(l.mutex) {
  const pid_t guard = l.guard;
  if (l.socket >= 0) ::close(l.socket);
  l.socket = -1;
  int status;
  while (::waitpid(guard, &status, 0) < 0 && errno == EINTR) {
  }
  const bool reaper = l.reaper.load();
  for (pid_t child : l.started) {
    if (reaper && child_ended_unreaped(child) >= 0) {
      l.adopted.insert(child);
    } else {
      l.orphaned[child] = guard;
    }
  }
  l.started.clear();
  l.strays = l.strays || reaper;
  l.killed = guard;
  return fail(ended_text(guard));
}

// Reaps the orphans a killed guard left to us that have ended since, and forgets the
// adopted children their owners have reaped: nothing else of ours is a plain child while
// every child is started through the guard.
void reap_strays(Link& l) VELMORA_REQUIRES(l.mutex) {
  if (!l.strays) return;
  for (auto it = l.adopted.begin(); it != l.adopted.end();) {
    it = child_ended_unreaped(*it) == -ECHILD ? l.adopted.erase(it) : std::next(it);
  }
  pid_t children[256];
  const std::size_t n = list_children(children, sizeof children / sizeof children[0]);
  for (std::size_t i = 0; i < n; ++i) {
    if (children[i] == l.guard || l.adopted.count(children[i]) != 0) continue;
    int status;
    while (::waitpid(children[i], &status, WNOHANG) < 0 && errno == EINTR) {
    }
  }
}

// Starts the guard when none runs; when it replaces a killed one, says so in `replaced`.
Status start_guard(Link& l, std::optional<GuardReplaced>& replaced) VELMORA_REQUIRES(l.mutex) {
  if (l.socket >= 0) return {};
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
    return fail("cannot start the process guard: " + system_error_text(errno) + ".");
  // What the guard ignores, its children get back at the default unless we ignore it too.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  for (int sig : {SIGINT, SIGQUIT, SIGTSTP, SIGHUP, SIGTERM}) {
    struct sigaction now {};
    if (::sigaction(sig, nullptr, &now) == 0 && now.sa_handler != SIG_IGN)
      sigaddset(&defaults, sig);
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int saved = errno;
    ::close(ends[0]);
    ::close(ends[1]);
    return fail("cannot start the process guard: " + system_error_text(saved) + ".");
  }
  if (pid == 0) serve_as_guard(ends[1], defaults);
  ::close(ends[1]);
  l.guard = pid;
  l.socket = ends[0];
  if (l.killed > 0) {
    replaced = GuardReplaced{l.killed, pid};
    l.untold.push_back(*replaced);
    l.killed = -1;
  }
  return {};
}

Result<Reply> receive_reply(Link& l) VELMORA_REQUIRES(l.mutex) {
  Reply reply;
  ssize_t n;
  do {
    n = ::recv(l.socket, &reply, sizeof reply, MSG_TRUNC);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof reply)) return lose_guard(l);
  return reply;
}

// The rest of a spawn's answer once the guard has accepted it: the child's own message with
// its pid, then the guard's reply. A guard killed in between (the child may kill it at
// once) leaves a child that said its pid to us, its reaper: it is ours, started. The child
// holds the guard's end of the socket until its exec, and says its pid first: an end
// without that message means no child was started (`unsent`).
Result<Reply> receive_spawned(Link& l, bool& unsent, bool& adopted, SendCounterFds& counters)
    VELMORA_REQUIRES(l.mutex) {
  std::int32_t announced = 0;
  for (;;) {
    Reply reply;
    // MSG_TRUNC: a longer message is not taken for the reply.
    const ssize_t n = receive_with_counters(l.socket, &reply, sizeof reply, counters, MSG_TRUNC);
    if (n == static_cast<ssize_t>(sizeof reply)) return reply;
    if (n == static_cast<ssize_t>(sizeof announced)) {
      std::memcpy(&announced, &reply, sizeof announced);
      continue;
    }
    if (announced > 0) l.started.insert(announced);
    Result<Reply> lost = lose_guard(l);
    if (announced == 0) {
      unsent = true;
      return lost;
    }
    if (l.adopted.count(announced) != 0) {
      adopted = true;
      Reply started;
      started.pid = announced;
      return started;
    }
    // Killed while it started the child: the child may run, and must not run twice.
    return fail(started_text(l.killed));
  }
}

// One request (with descriptors and strings for a spawn) and its reply.
// `unsent` tells that the guard ended before it could start anything of this request: it
// was found ended, or it ended before it said it had the whole spawn request (so that a
// spawn may go to a new guard without running twice). `adopted` tells that the guard ended
// after the child had started, which is then ours.
Result<Reply> ask(Link& l, const Request& req, const std::vector<int>& fds = {},
                  const std::string& data = {}, bool* unsent = nullptr, bool* adopted = nullptr,
                  SendCounterFds* counters = nullptr) VELMORA_REQUIRES(l.mutex) {
  if (unsent != nullptr) *unsent = false;
  if (l.socket < 0) {
    if (unsent != nullptr) *unsent = true;
    return fail(ended_text(l.guard));
  }
  iovec iov{const_cast<Request*>(&req), sizeof req};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(guard_wire::kMaxFds * sizeof(int))];
  if (!fds.empty()) {
    std::memset(control, 0, sizeof control);
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(fds.size() * sizeof(int));
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
    std::memcpy(CMSG_DATA(c), fds.data(), fds.size() * sizeof(int));
  }
  ssize_t n;
  do {
    n = ::sendmsg(l.socket, &msg, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof req)) {
    if (unsent != nullptr) *unsent = true;
    return lose_guard(l);
  }
  for (std::size_t sent = 0; sent < data.size();) {
    const std::size_t len = std::min(guard_wire::kChunk, data.size() - sent);
    do {
      n = ::send(l.socket, data.data() + sent, len, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(len)) {
      if (unsent != nullptr) *unsent = true;
      return lose_guard(l);
    }
    sent += len;
  }
  Result<Reply> reply = receive_reply(l);
  if (req.op != guard_wire::kSpawn) return reply;
  if (!reply) {
    if (unsent != nullptr) *unsent = true;
    return reply;
  }
  if (reply->accepted == 0) return reply;
  bool not_started = false;
  bool ours = false;
  SendCounterFds received;
  reply = receive_spawned(l, not_started, ours, received);
  if (counters != nullptr && reply && reply->error == 0) {
    *counters = received;
  } else {
    if (received.ipv4 >= 0) ::close(received.ipv4);
    if (received.ipv6 >= 0) ::close(received.ipv6);
  }
  if (unsent != nullptr) *unsent = not_started;
  if (adopted != nullptr) *adopted = ours;
  return reply;
}

void append_string(std::string& data, const std::string& s) {
  data += s;
  data.push_back('\0');
}

// The child's own mount namespace, as flags and strings after the working folder.
void append_mounts(const ChildMounts& mounts, Request& req, std::string& data) {
  if (mounts.mode == MountNamespace::kNone) return;
  req.flags |= mounts.mode == MountNamespace::kWithOwnUser ? guard_wire::kMountWithUser
                                                           : guard_wire::kMountOwn;
  if (mounts.required) req.flags |= guard_wire::kMountRequired;
  if (mounts.hide_processes) req.flags |= guard_wire::kHideProcesses;
  if (mounts.mode == MountNamespace::kWithOwnUser) {
    append_string(data, mounts.uid_map);
    append_string(data, mounts.gid_map);
  }
  for (const std::string& path : mounts.kept_read_only) append_string(data, path);
  req.kept = static_cast<std::uint32_t>(mounts.kept_read_only.size());
  if (mounts.own_network) req.flags |= guard_wire::kOwnNetwork;
  for (const std::string& entry : mounts.socket_cover) append_string(data, entry);
  req.covered = static_cast<std::uint32_t>(mounts.socket_cover.size());
}

// The spawn request's flags and counts for `child`, and the strings that follow it: the
// program, its arguments and environment, the working folder and the mounts.
Status describe_spawn(const PreparedChild& child, Request& req, std::string& data) {
  if (child.new_session) req.flags |= guard_wire::kNewSession;
  if (child.die_with_parent) req.flags |= guard_wire::kDieWithParent;
  if (child.no_new_privileges) req.flags |= guard_wire::kNoNewPrivileges;
  if (child.merge_stderr) req.flags |= guard_wire::kMergeStderr;
  const int sockets = child.sockets & ~confine_kernel::kLeadsSessions;
  if (sockets == 0) req.flags |= guard_wire::kNetwork;
  if (sockets == 2) req.flags |= guard_wire::kSocketsNone;
  if (sockets != child.sockets) req.flags |= guard_wire::kLeadsSessions;
  append_string(data, child.program);
  for (const std::string& a : child.argv) append_string(data, a);
  for (const std::string& e : child.env) append_string(data, e);
  if (!child.working_dir.empty()) append_string(data, child.working_dir);
  append_mounts(child.mounts, req, data);
  if (data.size() > guard_wire::kMaxData) return fail(system_error_text(E2BIG));
  req.argc = static_cast<std::uint32_t>(child.argv.size());
  req.envc = static_cast<std::uint32_t>(child.env.size());
  req.has_working_dir = child.working_dir.empty() ? 0 : 1;
  req.data_size = data.size();
  return {};
}

// The descriptors the spawn hands the guard, in the order it takes them (the request's flags
// and counts say which are there): the standard streams, the Landlock ruleset, the /etc
// id-map namespace, then the program's own.
Status pass_descriptors(const PreparedChild& child, Request& req, std::vector<int>& fds) {
  // A stream left as it is stands for ours (when we have it open): the guard's own are on
  // /dev/null.
  for (int i = 0; i < 3; ++i) {
    int fd = child.stdio[i];
    if (fd < 0 && !(i == 2 && child.merge_stderr) && ::fcntl(i, F_GETFD) >= 0) fd = i;
    if (fd < 0) continue;
    req.passed |= 1u << i;
    fds.push_back(fd);
  }
  if (child.landlock_ruleset >= 0) {
    req.flags |= guard_wire::kLandlockRuleset;
    fds.push_back(child.landlock_ruleset);
  }
  // The guard was forked before the process may have made it: it comes with each start.
  if (child.mounts.etc_userns >= 0) {
    req.flags |= guard_wire::kEtcIdmap;
    fds.push_back(child.mounts.etc_userns);
  }
  if (child.program_fds.size() > guard_wire::kMaxProgramFdsOnWire)
    return fail(system_error_text(EMFILE));
  req.program_fds = static_cast<std::uint32_t>(child.program_fds.size());
  fds.insert(fds.end(), child.program_fds.begin(), child.program_fds.end());
  return {};
}

// Has the guard start the child, with the link's lock held: a guard found killed by this
// very request (it had received nothing of it) is replaced, in `notice`, and the request
// sent to the new one, once.
Result<pid_t> send_spawn(Link& l, const Request& req, const std::vector<int>& fds,
                         const std::string& data, std::optional<GuardReplaced>& notice,
                         int* failure_code, SendCounterFds* counters) VELMORA_REQUIRES(l.mutex) {
  for (int attempt = 0;; ++attempt) {
    if (Status started = start_guard(l, notice); !started) return fail(started.error());
    bool unsent = false;
    bool adopted = false;
    Result<Reply> reply = ask(l, req, fds, data, &unsent, &adopted, counters);
    if (!reply && unsent && attempt == 0) continue;
    if (!reply) return fail(reply.error());
    if (reply->error != 0) {
      if (failure_code != nullptr) *failure_code = reply->error;
      return fail(start_failure_text(reply->error));
    }
    if (!adopted) l.started.insert(reply->pid);
    return static_cast<pid_t>(reply->pid);
  }
}

}  // namespace

std::string GuardReplaced::describe() const {
  return "The process guard " + std::to_string(killed) +
         " was killed, so what it had started may have escaped; a new guard (" +
         std::to_string(replacement) + ") now guards the programs started from here on.";
}

void on_guard_replaced(std::function<void(const GuardReplaced&)> handler) {
  Link& l = link();
  MutexLock hold(l.mutex);
  l.on_replaced = std::move(handler);
}

void guard_children() {
  Link& l = link();
  // Before the first guard: the children of a guard killed later must come to us.
  if (!l.wanted.exchange(true) && ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0) l.reaper.store(true);
}

std::vector<GuardReplaced> take_guard_replacements() {
  Link& l = link();
  MutexLock hold(l.mutex);
  return std::exchange(l.untold, {});
}

bool children_guarded() { return link().wanted.load(); }

Result<pid_t> guarded_spawn(const PreparedChild& child, std::optional<GuardReplaced>* replaced,
                            int* failure_code, SendCounterFds* counters) {
  if (child.argv.empty()) return fail(system_error_text(EINVAL));
  Request req;
  req.op = guard_wire::kSpawn;
  std::string data;
  if (Status described = describe_spawn(child, req, data); !described)
    return fail(described.error());
  std::vector<int> fds;
  if (Status passed = pass_descriptors(child, req, fds); !passed) return fail(passed.error());

  Link& l = link();
  std::optional<GuardReplaced> notice;
  std::function<void(const GuardReplaced&)> handler;
  Result<pid_t> out = [&]() -> Result<pid_t> {
    MutexLock hold(l.mutex);
    handler = l.on_replaced;
    reap_strays(l);
    return send_spawn(l, req, fds, data, notice, failure_code, counters);
  }();
  // Told with no lock of ours held, as on_guard_replaced promises.
  if (notice) {
    if (handler) handler(*notice);
    if (replaced != nullptr) *replaced = notice;
  }
  return out;
}

bool started_by_guard(pid_t pid) {
  Link& l = link();
  if (!l.wanted.load()) return false;
  MutexLock hold(l.mutex);
  return l.started.count(pid) != 0 || l.orphaned.count(pid) != 0;
}

bool started_by_killed_guard(pid_t pid) {
  Link& l = link();
  if (!l.wanted.load()) return false;
  MutexLock hold(l.mutex);
  return l.orphaned.count(pid) != 0;
}

namespace {

// A request about one child the guard started; nothing when `pid` is not one of them.
Result<Reply> ask_about(Link& l, pid_t pid, guard_wire::Op op) VELMORA_REQUIRES(l.mutex) {
  if (const auto lost = l.orphaned.find(pid); lost != l.orphaned.end())
    return fail(orphan_text(pid, lost->second));
  if (l.started.count(pid) == 0) return fail(system_error_text(ECHILD));
  Request req;
  req.op = op;
  req.pid = pid;
  Result<Reply> reply = ask(l, req);
  // The guard ended under this request: the child is now one of the killed guard's.
  if (!reply && l.orphaned.count(pid) != 0) return fail(orphan_text(pid, l.orphaned[pid]));
  return reply;
}

// The answer about a child the guard ended under the request about it, and left to us: as
// the guard would have given it.
Result<Reply> answer_adopted(pid_t pid, guard_wire::Op op) {
  Reply reply;
  if (op == guard_wire::kEnded) {
    const int ended = child_ended_unreaped(pid);
    if (ended < 0) {
      reply.error = -ended;
    } else {
      reply.ended = ended;
    }
    return reply;
  }
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, op == guard_wire::kPoll ? WNOHANG : 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    reply.error = errno;
  } else if (r == pid) {
    reply.ended = 1;
    reply.wait_status = status;
  }
  return reply;
}

Result<Reply> ask_or_answer(Link& l, pid_t pid, guard_wire::Op op) VELMORA_REQUIRES(l.mutex) {
  if (l.adopted.count(pid) != 0) return answer_adopted(pid, op);
  Result<Reply> reply = ask_about(l, pid, op);
  if (!reply && l.adopted.count(pid) != 0) return answer_adopted(pid, op);
  return reply;
}

}  // namespace

Result<std::optional<int>> guarded_reap(pid_t pid, bool wait) {
  Link& l = link();
  MutexLock hold(l.mutex);
  Result<Reply> reply = ask_or_answer(l, pid, wait ? guard_wire::kReap : guard_wire::kPoll);
  if (!reply) return fail(reply.error());
  if (reply->error != 0) {
    if (reply->error == ECHILD) {
      l.started.erase(pid);
      l.adopted.erase(pid);
    }
    return fail(system_error_text(reply->error));
  }
  if (reply->ended == 0) return std::optional<int>();
  l.started.erase(pid);
  l.adopted.erase(pid);
  return std::optional<int>(reply->wait_status);
}

Result<bool> guarded_has_ended(pid_t pid) {
  Link& l = link();
  MutexLock hold(l.mutex);
  Result<Reply> reply = ask_or_answer(l, pid, guard_wire::kEnded);
  if (!reply) return fail(reply.error());
  if (reply->error != 0) return fail(system_error_text(reply->error));
  return reply->ended != 0;
}

}  // namespace velmora::platform
