// Test driver for whole-daemon tests: a node home with its settings, the daemon as a
// child process (its console collected), and the server's side of the protocol on top of
// the fake server's control interface.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "node/link/fake_server.h"
#include "support/patience.h"

namespace velmora::test {

// The programs of this build.
std::string worker_path();
std::string node_path();

// velmora-node run as a child; its standard error is collected. `env` adds to (or, for
// PATH, replaces) the daemon's small environment; `program` is the daemon program.
class Daemon {
 public:
  // `args` follow "run" on the command line; `program` is the daemon to start.
  Daemon(std::string home, std::vector<std::pair<std::string, std::string>> env,
         std::vector<std::string> args = {}, std::string program = node_path());
  ~Daemon();
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  std::string console();
  // Waits until the console holds `text` (or the daemon's output ends, or `limit` passes);
  // whether it does.
  bool wait_console(const std::string& text,
                    std::chrono::milliseconds limit = velmora::testing::kEventWait);
  void signal(int sig);
  // Waits for the exit; the code, or -1 (signal or time-out).
  int wait(std::chrono::milliseconds limit = velmora::testing::kEventWait);
  void kill_hard();

 private:
  pid_t pid_ = -1;
  int err_fd_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable grew_;
  bool ended_ = false;
  std::string console_;
};

// The server's side of one connection: a WebSocket connection, or (long_poll) every
// message of the long-poll routes.
class ServerSide {
 public:
  explicit ServerSide(FakeServer& server, bool long_poll = false)
      : server_(server), long_poll_(long_poll) {}
  // Waits for the connection number `count` and uses it.
  bool accept(int count,
              std::chrono::seconds limit =
                  std::chrono::duration_cast<std::chrono::seconds>(velmora::testing::kEventWait));
  std::vector<Json> messages();
  // The first message (from index `from` on) that satisfies `match`.
  std::optional<Json> wait_for(const std::function<bool(const Json&)>& match,
                               std::chrono::milliseconds limit = velmora::testing::kEventWait,
                               std::size_t from = 0);
  void send(const Json& message);
  // The same, without failing the test when the connection is gone; whether it was sent.
  bool try_send(const Json& message);
  void send_text(const std::string& text);
  bool try_send_text(const std::string& text);
  // A signed_job or signed_tool message text for a payload value.
  std::string signed_message(const std::string& type, const Json& payload);
  int connection() const { return conn_; }

 private:
  FakeServer& server_;
  bool long_poll_;
  int conn_ = 0;
};

}  // namespace velmora::test
