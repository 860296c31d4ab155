#include "harness/web/server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/file_io.h"
#include "harness/web/access.h"
#include "harness/web/assets.h"
#include "harness/web/auth.h"
#include "harness/web/connection_threads.h"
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
  std::lock_guard<std::mutex> lock(server.unproven_mutex);
  server.unproven.emplace(server.next_arrival++, fd);
}

void forget_unproven(WebServer& server, int fd) {
  std::lock_guard<std::mutex> lock(server.unproven_mutex);
  std::erase_if(server.unproven, [fd](const auto& entry) { return entry.second == fd; });
}

// Ends the oldest connection without a valid token: its thread sees the end of its
// connection and gives the slot back. False when every connection has shown a token.
bool cut_oldest_unproven(WebServer& server) {
  std::lock_guard<std::mutex> lock(server.unproven_mutex);
  if (server.unproven.empty()) return false;
  auto oldest = server.unproven.begin();
  ::shutdown(oldest->second, SHUT_RDWR);
  server.unproven.erase(oldest);
  return true;
}

void set_receive_timeout(int fd, std::chrono::milliseconds timeout) {
  timeval value{};
  value.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  value.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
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
  if (request.method == "POST" && request.path == "/api/login") return handle_login(state, fd, request);
  if (request.method == "GET" && request.path == "/api/auth") return handle_auth_status(state, fd);
  if (!token_allowed(state, request)) return error_json(fd, 401, "missing or wrong token");
  route_api(server, fd, request);
}

void connection_thread(const std::shared_ptr<WebServer>& server, int fd) {
  ConnectionSlot slot(server->connections);
  try {
    serve_connection(server, fd);
  } catch (...) {
    forget_unproven(*server, fd);
    ::close(fd);
  }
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
    if (::bind(fd, at->ai_addr, at->ai_addrlen) == 0 && ::listen(fd, 128) == 0) {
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
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

void run_accept_loop(int listener_fd, const std::shared_ptr<WebServer>& server,
                     const std::atomic<bool>* stop) {
  auto threads = std::make_shared<ConnectionThreads>(
      [server](int fd) { connection_thread(server, fd); }, server->tuning.idle_thread_wait);
  while (stop == nullptr || !stop->load()) {
    int fd = ::accept4(listener_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Without descriptors every accept fails at once: pause instead of spinning.
      if (!accept_failure_is_transient(errno)) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    std::uint64_t open = server->connections.fetch_add(1);
    // At the cap a connection that has shown no token makes room; only when every one
    // has (or too many cut ones are still ending) is the newcomer refused.
    if (open >= server->tuning.max_connections &&
        (open >= server->tuning.max_connections_with_cut || !cut_oldest_unproven(*server))) {
      server->connections.fetch_sub(1);
      refuse_connection(fd);
      continue;
    }
    // Listed before its thread starts, so the thread's own removal always comes later.
    list_unproven(*server, fd);
    if (!threads->dispatch(fd)) {
      forget_unproven(*server, fd);
      server->connections.fetch_sub(1);
      ::close(fd);
    }
  }
}

void serve_connection(const std::shared_ptr<WebServer>& server, int connection_fd) {
  WebServer& state = *server;
  set_receive_timeout(connection_fd, state.tuning.receive_timeout);
  RequestLimits limits;
  limits.receive_timeout = state.tuning.receive_timeout;
  limits.head_deadline = state.tuning.head_deadline;
  limits.request_deadline = state.tuning.request_deadline;
  auto trusted = [&state, connection_fd](const HttpRequest& request) {
    if (!token_allowed(state, request)) return false;
    forget_unproven(state, connection_fd);
    return true;
  };
  auto request = read_request(connection_fd, limits, trusted);
  if (request) answer_request(server, connection_fd, *request);
  discard_pending(connection_fd);
  forget_unproven(state, connection_fd);
  ::close(connection_fd);
}

}  // namespace velmora::harness
