#include "harness/web/server.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include "base/file_io.h"
#include "base/mutex.h"
#include "harness/web/access.h"
#include "harness/web/assets.h"
#include "harness/web/auth.h"
#include "harness/web/head_waiter.h"
#include "harness/web/reply.h"
#include "harness/web/request.h"
#include "harness/web/routes.h"
#include "platform/thread.h"

namespace velmora::harness {
namespace {

// Gives a connection slot back on every way out of a connection thread.
class ConnectionSlot {
 public:
  explicit ConnectionSlot(std::atomic<std::uint64_t>& counter) : counter_(counter) {}
  ~ConnectionSlot() { counter_.fetch_sub(1); }
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;

 private:
  std::atomic<std::uint64_t>& counter_;
};

// Refused connections still get to read their reply: the write side is closed first and
// whatever the client sent is drained briefly, so the close does not turn into a reset.
// At most this many drains run at once; beyond that the socket is simply closed.
constexpr int kMaxDrains = 64;
std::atomic<int> active_drains{0};

void drain_and_close(int fd) {
  char sink[4096];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 100) < 0 && errno != EINTR) break;
    if (entry.revents == 0) continue;
    ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
  }
  ::close(fd);
}

void refuse_connection(int fd) {
  error_json(fd, 429, "too many connections");
  ::shutdown(fd, SHUT_WR);
  if (active_drains.fetch_add(1) >= kMaxDrains) {
    active_drains.fetch_sub(1);
    ::close(fd);
    return;
  }
  try {
    platform::start_detached_thread("web refusal", [fd] {
      try {
        drain_and_close(fd);
      } catch (...) {
      }
      active_drains.fetch_sub(1);
    });
  } catch (...) {
    active_drains.fetch_sub(1);
    ::close(fd);
  }
}

// The list of connections without a valid token (see WebServer::unproven).
void list_unproven(WebServer& server, int fd) {
  MutexLock lock(server.unproven_mutex);
  server.unproven.emplace(server.next_arrival++, fd);
}

void forget_unproven(WebServer& server, int fd) {
  MutexLock lock(server.unproven_mutex);
  std::erase_if(server.unproven, [fd](const auto& entry) { return entry.second == fd; });
}

// Ends the oldest connection without a valid token. One still waiting for its head is
// closed here and its slot is free at once; a thread serving one sees the end of its
// connection and gives the slot back. False when every connection has shown a token.
bool cut_oldest_unproven(WebServer& server, HeadWaiter& heads) {
  MutexLock lock(server.unproven_mutex);
  if (server.unproven.empty()) return false;
  auto oldest = server.unproven.begin();
  int fd = oldest->second;
  server.unproven.erase(oldest);
  if (heads.take_out(fd)) {
    ::close(fd);
    server.connections.fetch_sub(1);
  } else {
    ::shutdown(fd, SHUT_RDWR);
  }
  return true;
}

// Everything after the request has been read: the checks, then the one answer.
void answer_request(const std::shared_ptr<WebServer>& server, int fd, const HttpRequest& request) {
  WebServer& state = *server;
  if (!host_and_origin_allowed(request, state.loopback)) {
    return error_json(fd, 403, "forbidden host or origin");
  }
  if (request.method == "GET") {
    if (auto asset = embedded_asset(state.assets, request.path)) {
      return write_response(fd, 200, asset->content_type, asset->extra_headers, asset->bytes);
    }
  }
  if (!request.path.starts_with("/api/")) return error_json(fd, 404, "not found");
  if (request.method == "POST" && request.path == "/api/login")
    return handle_login(state, fd, request);
  if (request.method == "GET" && request.path == "/api/auth") return handle_auth_status(state, fd);
  if (!token_allowed(state, request)) return error_json(fd, 401, "missing or wrong token");
  route_api(server, fd, request);
}

void connection_thread(const std::shared_ptr<WebServer>& server, int fd, EarlyBytes early) {
  ConnectionSlot slot(server->connections);
  try {
    serve_connection(server, fd, std::move(early));
  } catch (...) {
    forget_unproven(*server, fd);
    ::close(fd);
  }
}

// Closes a connection that is served no further and gives its slot back.
void end_connection(WebServer& server, int fd) {
  forget_unproven(server, fd);
  ::close(fd);
  server.connections.fetch_sub(1);
}

bool listed_unproven(WebServer& server, int fd) {
  MutexLock lock(server.unproven_mutex);
  return std::ranges::any_of(server.unproven,
                             [fd](const auto& entry) { return entry.second == fd; });
}

// Where the connections whose head is still coming wait. A whole head gets a thread of
// its own; one that ended without a head after the cap cut it is not served at all.
std::shared_ptr<HeadWaiter> make_head_waiter(const std::shared_ptr<WebServer>& server) {
  RequestLimits limits;
  limits.receive_timeout = server->tuning.receive_timeout;
  limits.head_deadline = server->tuning.head_deadline;
  limits.request_deadline = server->tuning.request_deadline;
  HeadWaiter::Calls calls;
  calls.drop = [server](int fd) { end_connection(*server, fd); };
  calls.ready = [server](WaitingHead head) {
    int fd = head.fd;
    if (!head.scan.whole(head.early.bytes) && !listed_unproven(*server, fd))
      return end_connection(*server, fd);
    try {
      platform::start_detached_thread("web connection",
                                      [server, fd, early = std::move(head.early)]() mutable {
                                        connection_thread(server, fd, std::move(early));
                                      });
    } catch (...) {
      end_connection(*server, fd);
    }
  };
  return std::make_shared<HeadWaiter>(limits, server->tuning.idle_thread_wait, std::move(calls));
}

// Bytes the client sent beyond the request would turn the close into a reset, which can
// destroy the answer before the client reads it; what has already arrived is dropped.
void discard_pending(int fd) {
  char sink[4096];
  for (int i = 0; i < 64; ++i) {
    if (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) <= 0) return;
  }
}

bool accept_failure_is_transient(int error) {
  return error == EINTR || error == ECONNABORTED || error == EAGAIN;
}

// The threads that take connections from the listener: the caller's, which stays, and
// spare ones. From the start to the end one of them, the leader, watches the listener
// whenever a thread is free: it waits in poll, takes a connection, and before it serves it
// hands the watch on, to a follower it wakes (the woken one leads at once) or, when every
// other thread is busy, to a spare it starts; so a long answer (an event stream) never
// keeps others from being accepted, and a burst finds a leader however the threads behind
// it sleep. A thread that has served a connection takes the next waiting one itself,
// without sleeping and without touching the roles (it watched nothing, so nothing is left
// unwatched): under load connections go from thread to thread with no lock, no wake and no
// hand-over at all. Only a thread that finds none waiting takes a role: leader when nobody
// leads, follower otherwise. Spares that stay idle for the idle wait end; the caller's
// thread stays.
class Acceptors : public std::enable_shared_from_this<Acceptors> {
 public:
  Acceptors(int listener_fd, std::shared_ptr<WebServer> server, const StopToken* stop)
      : listener_fd_(listener_fd),
        server_(std::move(server)),
        stop_(stop),
        heads_(make_head_waiter(server_)) {}

  // The caller's thread: accepts and serves until `stop` has been seen, and returns once no
  // thread will use the listener again, so the caller may then close it. Connections whose
  // head is still coming are dropped then.
  void run_on_caller() {
    run(true);
    {
      MutexLock lock(mutex_);
      while (using_listener_.load() != 0) changed_.wait_for(lock, std::chrono::milliseconds(10));
    }
    heads_->stop();
  }

 private:
  bool start_spare() {
    try {
      platform::start_detached_thread("web connection",
                                      [self = shared_from_this()] { self->run(false); });
      return true;
    } catch (...) {
      return false;
    }
  }

  // Every thread begins in a role (the caller's leads first; a spare is started to take
  // over the watch), and after each connection it has served takes the next one itself.
  void run(bool stays) {
    try {
      int fd = -1;
      bool goes_on = wait_for_connection(stays, fd);
      while (goes_on) {
        if (fd >= 0) admit(std::exchange(fd, -1));
        goes_on = next_connection(stays, fd);
      }
    } catch (...) {
      // Nothing may escape a thread body; a failing connection has already been closed.
    }
  }

  // Around every use of the listener: once stopping is seen, no thread enters again, and
  // the caller's `stop` is read only inside, while the caller still waits.
  bool enter() {
    using_listener_.fetch_add(1);
    if (stopping_.load()) {
      leave();
      return false;
    }
    return true;
  }
  void leave() {
    if (using_listener_.fetch_sub(1) == 1 && stopping_.load()) {
      MutexLock lock(mutex_);
      changed_.notify_all();
    }
  }
  void note_stop() {
    if (stop_ != nullptr && stop_->requested()) {
      MutexLock lock(mutex_);
      stopping_.store(true);
      follow_.notify_all();
    }
  }

  // A connection that is already waiting, or -1 with the error.
  int take(int& error) {
    if (!enter()) {
      error = ECANCELED;
      return -1;
    }
    int fd = ::accept4(listener_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    error = errno;
    if (fd < 0 && error != EAGAIN && error != EWOULDBLOCK) note_stop();
    leave();
    return fd;
  }

  // After a connection has been served: the next one already waiting, taken without a
  // role, or else a wait in one. False when the thread ends.
  bool next_connection(bool stays, int& taken) {
    int error = 0;
    taken = take(error);
    if (taken >= 0) return true;
    if (stopping_.load()) return false;
    if (error == EAGAIN || error == EWOULDBLOCK) return wait_for_connection(stays, taken);
    // Without descriptors every accept fails at once: pause instead of spinning.
    if (!accept_failure_is_transient(error))
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return true;
  }

  // Leads when nobody does; else follows until the leader leaves (and then leads in its
  // place) or the idle wait passes (a spare then ends). A connection the leader takes comes
  // back in `taken`, once the watch has been handed on.
  bool wait_for_connection(bool stays, int& taken) {
    MutexLock lock(mutex_);
    if (stopping_.load()) return false;
    if (leading_) {
      ++following_;
      bool vacant = follow_.wait_for(lock, server_->tuning.idle_thread_wait, [&] {
        mutex_.assert_held();
        return !leading_ || stopping_.load();
      });
      --following_;
      if (stopping_.load()) return false;
      if (!vacant) return stays;  // a leader is there: an idle spare ends
    }
    leading_ = true;
    lock.unlock();
    return lead(stays, taken);
  }

  // The leader's wait. It keeps the role until it has taken a connection and handed the
  // watch on, or (a spare) until the idle wait has passed with a follower to take over.
  bool lead(bool stays, int& taken) {
    for (;;) {
      bool ready = false;
      if (enter()) {
        pollfd entry{listener_fd_, POLLIN, 0};
        int waited = static_cast<int>(server_->tuning.idle_thread_wait.count());
        ready = ::poll(&entry, 1, waited) > 0;
        if (!ready) note_stop();
        leave();
      }
      int error = 0;
      int fd = ready ? take(error) : -1;
      if (stopping_.load()) {
        taken = fd;  // served all the same: it has been taken
        return fd >= 0;
      }
      if (fd < 0) {
        if (ready) {
          // Taken by a thread that had just served, or a failed accept: still the leader.
          if (error != EAGAIN && error != EWOULDBLOCK && !accept_failure_is_transient(error)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
          }
          continue;
        }
        MutexLock lock(mutex_);
        if (stays || following_ == 0) continue;  // still the leader
        leading_ = false;
        lock.unlock();
        follow_.notify_one();
        return false;  // an idle spare hands the watch to a follower and ends
      }
      // The watch is handed on before the connection is served. The follower is woken
      // outside the lock, so it does not wake only to wait for it.
      MutexLock lock(mutex_);
      leading_ = false;
      bool follower = following_ > 0;
      lock.unlock();
      if (follower) {
        follow_.notify_one();
        taken = fd;
        return true;
      }
      if (start_spare()) {
        taken = fd;
        return true;
      }
      // No thread can take over: this one keeps watching, and the connection it cannot
      // serve without leaving the listener unwatched is closed.
      ::close(fd);
      lock.lock();
      if (leading_) return true;  // another thread has come to lead meanwhile
      leading_ = true;
    }
  }

  void admit(int fd) {
    WebServer& server = *server_;
    std::uint64_t open = server.connections.fetch_add(1);
    // At the cap a connection that has shown no token makes room; only when every one has
    // (or too many cut ones are still ending) is the newcomer refused.
    if (open >= server.tuning.max_connections &&
        (open >= server.tuning.max_connections_with_cut || !cut_oldest_unproven(server, *heads_))) {
      server.connections.fetch_sub(1);
      refuse_connection(fd);
      return;
    }
    list_unproven(server, fd);
    // Served here when the head has come (as it mostly has: the listener hands connections
    // over once they have sent something); otherwise the head is awaited without a thread.
    WaitingHead head;
    head.fd = fd;
    switch (head.receive_arrived()) {
      case WaitingHead::Arrival::kMore:
        return heads_->add(std::move(head));
      case WaitingHead::Arrival::kFailed:
        return end_connection(server, fd);
      case WaitingHead::Arrival::kWhole:
      case WaitingHead::Arrival::kEnded:
        return connection_thread(server_, fd, std::move(head.early));
    }
  }

  const int listener_fd_;
  const std::shared_ptr<WebServer> server_;
  const StopToken* const stop_;
  const std::shared_ptr<HeadWaiter> heads_;
  std::atomic<int> using_listener_{0};
  std::atomic<bool> stopping_{false};
  // The roles. A leaf lock: nothing else is taken while it is held.
  Mutex mutex_;
  CondVar changed_;  // the caller waits for the listener's last user
  CondVar follow_;   // followers wait for the leader to leave
  bool leading_ VELMORA_GUARDED_BY(mutex_) = false;
  int following_ VELMORA_GUARDED_BY(mutex_) = 0;
};

}  // namespace

std::string address_host(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

Result<int> bind_listener(const std::string& host, std::uint16_t port) {
  std::string where = address_host(host) + ":" + std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  int looked = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (looked != 0) return fail("bind " + where + ": " + ::gai_strerror(looked));
  int error = 0;
  for (addrinfo* at = found; at != nullptr; at = at->ai_next) {
    int fd = ::socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC, at->ai_protocol);
    if (fd < 0) {
      error = errno;
      continue;
    }
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // As long a queue as the system allows: clients that connect and drop at once fill a
    // short one faster than it is taken, and a connection that finds it full waits for its
    // handshake to be sent again, a second or more, before it is even accepted.
    if (::bind(fd, at->ai_addr, at->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0) {
      ::freeaddrinfo(found);
      return fd;
    }
    error = errno;
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return fail("bind " + where + ": " + system_error_text(error));
}

std::uint16_t listener_port(int listener_fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(listener_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  if (address.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

void run_accept_loop(int listener_fd, const std::shared_ptr<WebServer>& server,
                     const StopToken* stop) {
  // Threads take waiting connections without blocking; the one that waits does so in poll.
  int flags = ::fcntl(listener_fd, F_GETFL);
  if (flags >= 0) ::fcntl(listener_fd, F_SETFL, flags | O_NONBLOCK);
  // A connection is handed over once its first bytes have come, so the thread that takes
  // it finds the request there instead of going to sleep again to wait for it. One that
  // sends nothing is handed over after the first receive wait all the same.
  int defer = static_cast<int>(
      std::max<std::int64_t>(1, (server->tuning.receive_timeout.count() + 999) / 1000));
  ::setsockopt(listener_fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer, sizeof defer);
  auto acceptors = std::make_shared<Acceptors>(listener_fd, server, stop);
  acceptors->run_on_caller();
}

void serve_connection(const std::shared_ptr<WebServer>& server, int connection_fd,
                      EarlyBytes early) {
  WebServer& state = *server;
  // The reader waits in poll with its own bounds and receives only what has arrived, so the
  // socket needs no receive time-out: one system call less per connection.
  RequestLimits limits;
  limits.receive_timeout = state.tuning.receive_timeout;
  limits.head_deadline = state.tuning.head_deadline;
  limits.request_deadline = state.tuning.request_deadline;
  auto trusted = [&state, connection_fd](const HttpRequest& request) {
    if (!token_allowed(state, request)) return false;
    forget_unproven(state, connection_fd);
    return true;
  };
  // One request, one answer, then the connection ends: whatever the client sent after the
  // request (a pipelined second one included) goes unanswered.
  auto request = read_request(connection_fd, limits, trusted, std::move(early));
  // A sign-in that has come whole is answered, not cut to make room for newcomers: it is how
  // the owner gets a token, and its answer is small and quick (the pause after a wrong
  // password is short, and a few wrong ones lock every attempt out at once).
  if (request && request->method == "POST" && request->path == "/api/login")
    forget_unproven(state, connection_fd);
  if (request) answer_request(server, connection_fd, *request);
  discard_pending(connection_fd);
  forget_unproven(state, connection_fd);
  ::close(connection_fd);
}

}  // namespace velmora::harness
