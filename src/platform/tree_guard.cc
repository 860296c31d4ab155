#include "platform/tree_guard.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "platform/guard_process.h"

namespace velmora::platform {
namespace {

using guard_wire::Reply;
using guard_wire::Request;

struct Link {
  std::atomic<bool> wanted{false};
  // One request and its reply at a time; held while the guard answers. A leaf lock.
  std::mutex mutex;
  pid_t guard = -1;     // guarded by mutex, as all below
  int socket = -1;      // our end; close-on-exec, so no child of ours ever holds it
  bool gone = false;    // the guard ended or broke off: nothing more is started
  std::set<pid_t> started;  // the children the guard started and has not reaped
};

// Never destroyed: a thread may still start or reap a child while the program exits.
Link& link() {
  static Link* const the_link = new Link;
  return *the_link;
}

std::string gone_text(const Link& l) {
  return "the process guard " + std::to_string(l.guard) +
         " has ended, so no program can be started or waited for under it.";
}

// The guard is not reaped here when it still runs (it broke off a request): closing our end
// is what ends it, after it ended everything below it.
Error lose_guard(Link& l) {
  l.gone = true;
  if (l.socket >= 0) ::close(l.socket);
  l.socket = -1;
  int status;
  while (::waitpid(l.guard, &status, WNOHANG) < 0 && errno == EINTR) {
  }
  return fail(gone_text(l));
}

Status start_guard(Link& l) {
  if (l.gone) return fail(gone_text(l));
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
  return {};
}

// One request (with descriptors and strings for a spawn) and its reply.
Result<Reply> ask(Link& l, const Request& req, const std::vector<int>& fds = {},
                  const std::string& data = {}) {
  if (l.gone || l.socket < 0) return fail(gone_text(l));
  iovec iov{const_cast<Request*>(&req), sizeof req};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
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
  if (n != static_cast<ssize_t>(sizeof req)) return lose_guard(l);
  for (std::size_t sent = 0; sent < data.size();) {
    const std::size_t len = std::min(guard_wire::kChunk, data.size() - sent);
    do {
      n = ::send(l.socket, data.data() + sent, len, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(len)) return lose_guard(l);
    sent += len;
  }
  Reply reply;
  do {
    n = ::recv(l.socket, &reply, sizeof reply, MSG_TRUNC);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof reply)) return lose_guard(l);
  return reply;
}

void append_string(std::string& data, const std::string& s) {
  data += s;
  data.push_back('\0');
}

}  // namespace

void guard_children() { link().wanted.store(true); }

bool children_guarded() { return link().wanted.load(); }

Result<pid_t> guarded_spawn(const PreparedChild& child) {
  if (child.argv.empty()) return fail(system_error_text(EINVAL));
  Request req;
  req.op = guard_wire::kSpawn;
  if (child.new_session) req.flags |= guard_wire::kNewSession;
  if (child.die_with_parent) req.flags |= guard_wire::kDieWithParent;
  if (child.merge_stderr) req.flags |= guard_wire::kMergeStderr;
  std::string data;
  append_string(data, child.program);
  for (const std::string& a : child.argv) append_string(data, a);
  for (const std::string& e : child.env) append_string(data, e);
  if (!child.working_dir.empty()) append_string(data, child.working_dir);
  if (data.size() > guard_wire::kMaxData) return fail(system_error_text(E2BIG));
  req.argc = static_cast<std::uint32_t>(child.argv.size());
  req.envc = static_cast<std::uint32_t>(child.env.size());
  req.has_working_dir = child.working_dir.empty() ? 0 : 1;
  req.data_size = data.size();
  // A stream left as it is stands for ours (when we have it open): the guard's own are on
  // /dev/null.
  std::vector<int> fds;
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
  } else if (child.program_fd3 >= 0) {
    req.flags |= guard_wire::kProgramFd3;
    fds.push_back(child.program_fd3);
  }

  Link& l = link();
  std::lock_guard<std::mutex> hold(l.mutex);
  if (Status started = start_guard(l); !started) return fail(started.error());
  Result<Reply> reply = ask(l, req, fds, data);
  if (!reply) return fail(reply.error());
  if (reply->error != 0) return fail(system_error_text(reply->error));
  l.started.insert(reply->pid);
  return static_cast<pid_t>(reply->pid);
}

bool started_by_guard(pid_t pid) {
  Link& l = link();
  if (!l.wanted.load()) return false;
  std::lock_guard<std::mutex> hold(l.mutex);
  return l.started.count(pid) != 0;
}

Result<std::optional<int>> guarded_reap(pid_t pid, bool wait) {
  Link& l = link();
  std::lock_guard<std::mutex> hold(l.mutex);
  if (l.started.count(pid) == 0) return fail(system_error_text(ECHILD));
  Request req;
  req.op = wait ? guard_wire::kReap : guard_wire::kPoll;
  req.pid = pid;
  Result<Reply> reply = ask(l, req);
  if (!reply) return fail(reply.error());
  if (reply->error != 0) {
    if (reply->error == ECHILD) l.started.erase(pid);
    return fail(system_error_text(reply->error));
  }
  if (reply->ended == 0) return std::optional<int>();
  l.started.erase(pid);
  return std::optional<int>(reply->wait_status);
}

Result<bool> guarded_has_ended(pid_t pid) {
  Link& l = link();
  std::lock_guard<std::mutex> hold(l.mutex);
  if (l.started.count(pid) == 0) return fail(system_error_text(ECHILD));
  Request req;
  req.op = guard_wire::kEnded;
  req.pid = pid;
  Result<Reply> reply = ask(l, req);
  if (!reply) return fail(reply.error());
  if (reply->error != 0) return fail(system_error_text(reply->error));
  return reply->ended != 0;
}

}  // namespace velmora::platform
