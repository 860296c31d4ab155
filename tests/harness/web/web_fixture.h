// A browser-interface server on a loopback port for tests: a scripted model, a temporary
// workspace, the fixture pages, shortened waits and a controllable clock. Requests are
// made over real sockets.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "embedded/web_test_assets.h"
#include "harness/agent/agent_fixture.h"
#include "harness/web/server.h"
#include "harness/web/silent_ui.h"
#include "support/temp_dir.h"

namespace velmora::harness::testing {

// A clock that moves only when told to; pauses are recorded instead of slept.
struct ManualClock {
  // Guards `now` and `pauses`, because server threads read the clock and record pauses while the
  // test thread advances it.
  std::mutex mutex;
  // Starts at the real steady time when the fixture is built and then moves only through
  // `advance`.
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  // Every pause the server asked for, in call order, so tests can check the waits without spending
  // them.
  std::vector<std::chrono::milliseconds> pauses;

  void advance(std::chrono::milliseconds by) {
    std::lock_guard<std::mutex> lock(mutex);
    now += by;
  }
  // Both callables capture `this`, so this clock must outlive every server holding the returned
  // `ServerClock`.
  ServerClock server_clock() {
    return {[this] {
              std::lock_guard<std::mutex> lock(mutex);
              return now;
            },
            [this](std::chrono::milliseconds d) {
              std::lock_guard<std::mutex> lock(mutex);
              pauses.push_back(d);
            }};
  }
};

struct HttpReply {
  int status = 0;                              // 0: the connection closed without a response
  std::map<std::string, std::string> headers;  // as sent (name case kept)
  // The status line and headers, up to and including the blank line.
  std::string head;
  std::string body;
  // All received bytes, kept even when parsing gives up, so a failed assertion can show them.
  std::string raw;
};

inline HttpReply parse_reply(const std::string& raw) {
  HttpReply reply;
  reply.raw = raw;
  std::size_t end = raw.find("\r\n\r\n");
  // Without the header terminator, or with fewer than 12 bytes (`HTTP/1.1 ` plus a three-digit
  // code), status stays 0 and only `raw` is set.
  if (end == std::string::npos || raw.size() < 12) return reply;
  reply.head = raw.substr(0, end + 4);
  reply.body = raw.substr(end + 4);
  // The code sits at a fixed offset: in `HTTP/1.1 200 OK`, characters 9 to 11 are `200`.
  reply.status = std::stoi(raw.substr(9, 3));
  // Header parsing starts after the status line and stops at the blank line.
  std::size_t at = raw.find("\r\n") + 2;
  while (at < end) {
    std::size_t lf = raw.find("\r\n", at);
    std::string line = raw.substr(at, lf - at);
    std::size_t colon = line.find(": ");
    // Lines without `: ` are skipped, and a repeated header name keeps its last value.
    if (colon != std::string::npos) reply.headers[line.substr(0, colon)] = line.substr(colon + 2);
    at = lf + 2;
  }
  return reply;
}

// Connects to the IPv4 loopback address and returns -1, after closing the socket, if the
// connection fails.
inline int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// `send` may write only part of the text, so it loops. `MSG_NOSIGNAL` turns a closed peer into an
// error return instead of `SIGPIPE`. Returns false on error or a zero-byte send.
inline bool send_text(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Everything until the peer closes, or until `limit` passes without a byte.
inline std::string read_to_end(int fd, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  std::string out;
  char buffer[65536];
  for (;;) {
    pollfd entry{fd, POLLIN, 0};
    // The limit restarts on every wait, so a peer that keeps trickling bytes is read for longer
    // than `limit` in total.
    if (::poll(&entry, 1, static_cast<int>(limit.count())) <= 0) return out;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

// Reads until `needle` has arrived (or the peer closes, or `limit` passes).
inline std::string read_until(int fd, std::string& seen, std::string_view needle,
                              std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  char buffer[65536];
  // Unlike `read_to_end`, the limit here is total: each wait gets only the time left before the
  // deadline.
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Checked before reading, so a needle already in `seen` returns at once. Bytes past the needle
  // stay in `seen` for the next call.
  while (seen.find(needle) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    seen.append(buffer, static_cast<std::size_t>(n));
  }
  return seen;
}

class WebServerTest : public ::testing::Test {
 protected:
  // Sent as the `x-kelm-token` header by `request_text` unless `with_token` is false.
  static constexpr const char* kToken = "test-access-token-0123456789";

  void SetUp() override {
    // Resolves the temporary path to its canonical form, so `root_`, `home_` and every path the
    // server is given are built from it.
    char* canonical = ::realpath(workspace_.path().c_str(), nullptr);
    root_ = canonical;
    ::free(canonical);
    home_ = root_ + "/home";
    server_ = std::make_shared<WebServer>();
    server_->token = kToken;
    server_->root = root_;
    server_->settings_file = root_ + "/home/config.json";
    server_->assets = embedded::web_test_assets();
    server_->clock = clock_.server_clock();
    // Shortened waits keep the tests quick; the clock can still be advanced by hand.
    server_->tuning.receive_timeout = std::chrono::milliseconds(5000);
    server_->tuning.request_deadline = std::chrono::milliseconds(10000);
    server_->tuning.send_timeout = std::chrono::milliseconds(5000);
    server_->tuning.idle_thread_wait = std::chrono::milliseconds(200);
    auto provider = std::make_unique<ScriptedProvider>();
    // The server owns the provider; this raw pointer lets tests script it and stays valid as long
    // as `server_` does.
    provider_ = provider.get();
    server_->agent.provider = std::move(provider);
    server_->agent.context.workspace_root = root_;
    server_->agent.context.permissions = default_permissions(false);
    server_->agent.context.permissions.root = root_;
    server_->agent.context.ui = std::make_unique<SilentUi>();
    server_->current_session = "ephemeral";
    // Port 0 lets the system choose a free port, which `listener_port` reads back for building
    // requests.
    auto listener = bind_listener("127.0.0.1", 0);
    ASSERT_TRUE(listener) << listener.error();
    listener_ = *listener;
    port_ = listener_port(listener_);
  }

  // Requests sent before `start` may connect but are not served, so a test must call this first.
  void start() {
    accept_thread_ = std::thread([this] { run_accept_loop(listener_, server_, &stop_); });
  }

  void TearDown() override {
    if (accept_thread_.joinable()) {
      // Stop is requested first, then the listener is shut down to wake the accept loop, and only
      // then is the thread joined.
      stop_.request();
      ::shutdown(listener_, SHUT_RDWR);
      accept_thread_.join();
    }
    if (listener_ >= 0) ::close(listener_);
    // Connection threads hold the state until they end; the workspace must outlive them.
    wait_for([&] { return server_->connections.load() == 0; }, std::chrono::seconds(30));
  }

  template <class Predicate>
  static bool wait_for(Predicate done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // Uses one connection per request and reads until the server closes it. A failed connect or a
  // connection closed without a full reply gives status 0.
  HttpReply raw(const std::string& bytes) {
    int fd = connect_to(port_);
    if (fd < 0) return {};
    send_text(fd, bytes);
    std::string answer = read_to_end(fd);
    ::close(fd);
    return parse_reply(answer);
  }

  std::string request_text(const std::string& method, const std::string& target,
                           const std::string& body = "", const std::string& extra_headers = "",
                           bool with_token = true) {
    std::string text =
        method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n";
    if (with_token) text += std::string("x-kelm-token: ") + kToken + "\r\n";
    // Each header in `extra_headers` must end with CRLF. `Content-Length` is added only for a
    // non-empty body.
    text += extra_headers;
    if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return text + "\r\n" + body;
  }

  HttpReply call(const std::string& method, const std::string& target, const std::string& body = "",
                 const std::string& extra_headers = "", bool with_token = true) {
    return raw(request_text(method, target, body, extra_headers, with_token));
  }

  Json json_of(const HttpReply& reply) {
    auto value = parse_json(reply.body);
    // A body that is not JSON gives a default `Json` instead of failing.
    return value ? *value : Json();
  }

  // Declared first so it is destroyed last, after the server state and after `TearDown` has waited
  // for the connections.
  velmora::testing::TempDir workspace_;
  std::string root_;
  std::string home_;
  ManualClock clock_;
  std::shared_ptr<WebServer> server_;
  ScriptedProvider* provider_ = nullptr;
  // -1 until `SetUp` binds; `TearDown` closes it only once set.
  int listener_ = -1;
  std::uint16_t port_ = 0;
  // Shared by address with the accept loop, which ends once `request` is called.
  StopToken stop_;
  std::thread accept_thread_;
};

}  // namespace velmora::harness::testing
