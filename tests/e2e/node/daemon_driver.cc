/*
 * Drives a velmora-node daemon as a child process for end-to-end tests and talks to the test
 * server that stands in for its control side. Daemon starts `program run` with a cleared, fixed
 * environment, and a background thread gathers its merged output so tests can wait for text in it.
 * ServerSide sends commands to that server, over long polling or a WebSocket connection chosen by
 * long_poll_, to wait for connections, fetch received messages and push messages.
 */
#include "e2e/node/daemon_driver.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/process.h"

namespace velmora::test {

// Both paths come from VELMORA_PROGRAM_DIR, the folder the programs were built into.
std::string worker_path() { return std::string(VELMORA_PROGRAM_DIR) + "/velmora-worker"; }
std::string node_path() { return std::string(VELMORA_PROGRAM_DIR) + "/velmora-node"; }

Daemon::Daemon(std::string home, std::vector<std::pair<std::string, std::string>> env,
               std::vector<std::string> args, std::string program) {
  platform::ProcessSpec spec;
  spec.argv = {std::move(program), "run"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.clear_environment = true;
  const char* path = ::getenv("PATH");
  // The daemon's temporary folders go inside the home the test removes: a daemon the test
  // kills cannot remove its own.
  const std::string temp = home + "/tmp";
  ::mkdir(temp.c_str(), 0700);
  spec.set_environment = {{"PATH", path ? path : "/usr/bin:/bin"},
                          {"TMPDIR", temp},
                          {"HOME", home},
                          {"VELMORA_NODE_HOME", home},
                          {"VELMORA_NODE_LOG", "debug"},
                          {"NO_COLOR", "1"}};
  for (auto& [name, value] : env) {
    // An existing entry with the same name is removed first, so a caller's value replaces a
    // default instead of adding a second entry.
    std::erase_if(spec.set_environment, [&](const auto& entry) { return entry.first == name; });
    spec.set_environment.emplace_back(name, value);
  }
  spec.stdin_mode = platform::Stream::kNull;
  spec.stdout_mode = platform::Stream::kPipe;
  spec.merge_stderr = true;
  Result<platform::Child> child = platform::spawn_process(spec);
  // If the spawn fails, no reader thread starts and the output pipe is never set.
  if (!child) return;
  pid_ = child->pid;
  err_fd_ = child->stdout_fd;
  // Reads merged stdout and stderr until end of file. Each piece is appended under the mutex and
  // waiters are woken, so wait_console sees output as it arrives.
  reader_ = std::thread([this] {
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(err_fd_, buffer, sizeof buffer)) > 0) {
      std::lock_guard<std::mutex> hold(mutex_);
      console_.append(buffer, static_cast<std::size_t>(got));
      grew_.notify_all();
    }
    // ended_ is set at end of file so that waiters stop waiting for text that can no longer come.
    std::lock_guard<std::mutex> hold(mutex_);
    ended_ = true;
    grew_.notify_all();
  });
}

Daemon::~Daemon() {
  if (pid_ > 0) {
    // The process is killed before the join. The reader only ends at end of file, so joining first
    // would block while the daemon runs.
    platform::kill_process_tree(pid_);
    pid_ = -1;
  }
  if (reader_.joinable()) reader_.join();
  if (err_fd_ >= 0) ::close(err_fd_);
}

std::string Daemon::console() {
  std::lock_guard<std::mutex> hold(mutex_);
  return console_;
}

bool Daemon::wait_console(const std::string& text, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> hold(mutex_);
  // Waking because the output ended is not success: the text is searched for again after the wait,
  // so the result is true only when the text was printed.
  return grew_.wait_for(hold, limit, [&] {
    return ended_ || console_.find(text) != std::string::npos;
  }) && console_.find(text) != std::string::npos;
}

void Daemon::signal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

int Daemon::wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  std::optional<platform::ExitStatus> status = platform::wait_exit(pid_, limit);
  if (!status) return -1;
  pid_ = -1;
  if (reader_.joinable()) reader_.join();
  // Returns -1 on timeout or death by signal. Otherwise it returns the exit code, after the reader
  // has collected the last output.
  return status->signaled ? -1 : status->code;
}

void Daemon::kill_hard() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  // Waits for the exit so the reader can be joined without blocking, since killing the daemon
  // closes the pipe.
  platform::wait_exit(pid_, velmora::testing::kEventWait);
  pid_ = -1;
  if (reader_.joinable()) reader_.join();
}

bool ServerSide::accept(int count, std::chrono::seconds limit) {
  // In long-poll mode, count is ignored and the call waits for one received message. In WebSocket
  // mode, the connection number is kept for later sends and reads.
  if (long_poll_) {
    Json answer =
        server_.command({{"cmd", "lp_received"}, {"count", 1}, {"timeout", limit.count()}});
    return answer.value("ok", false);
  }
  Json answer = server_.command(
      {{"cmd", "ws_wait_connection"}, {"count", count}, {"timeout", limit.count()}});
  if (!answer.value("ok", false)) return false;
  conn_ = answer["conn"].get<int>();
  return true;
}

std::vector<Json> ServerSide::messages() {
  if (long_poll_) {
    std::vector<Json> out;
    Json answer = server_.command({{"cmd", "lp_received"}, {"count", 0}});
    // Each received text is parsed as JSON when possible and otherwise kept as a JSON string.
    for (const Json& text : answer["messages"]) {
      std::optional<Json> parsed = parse_json(text.get<std::string>());
      out.push_back(parsed ? *parsed : Json(text));
    }
    return out;
  }
  // The number received is asked for first, then that many messages are fetched. Each call returns
  // every message received since the start.
  Json state = server_.command({{"cmd", "ws_state"}, {"conn", conn_}});
  int count = state.value("received", 0);
  std::vector<Json> out;
  if (count == 0) return out;
  Json answer = server_.command({{"cmd", "ws_received"}, {"conn", conn_}, {"count", count}});
  for (const Json& text : answer["messages"]) {
    std::optional<Json> parsed = parse_json(text.get<std::string>());
    out.push_back(parsed ? *parsed : Json(text));
  }
  return out;
}

// messages returns the whole history on each poll, so from skips entries that were already
// examined. Polls every 50 ms until the deadline.
std::optional<Json> ServerSide::wait_for(const std::function<bool(const Json&)>& match,
                                         std::chrono::milliseconds limit, std::size_t from) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    std::vector<Json> all = messages();
    for (std::size_t i = from; i < all.size(); ++i) {
      if (match(all[i])) return all[i];
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void ServerSide::send(const Json& message) { send_text(to_json_text(message)); }

bool ServerSide::try_send(const Json& message) { return try_send_text(to_json_text(message)); }

// Returns false when the server refuses the send, whereas send_text goes through must.
bool ServerSide::try_send_text(const std::string& text) {
  Json answer = long_poll_ ? server_.command({{"cmd", "lp_push"}, {"text", text}})
                           : server_.command({{"cmd", "ws_send"}, {"conn", conn_}, {"text", text}});
  return answer.value("ok", false);
}

void ServerSide::send_text(const std::string& text) {
  if (long_poll_) {
    server_.must({{"cmd", "lp_push"}, {"text", text}});
    return;
  }
  server_.must({{"cmd", "ws_send"}, {"conn", conn_}, {"text", text}});
}

std::string ServerSide::signed_message(const std::string& type, const Json& payload) {
  // The server builds the signed message text and returns it as a string, ready for send_text.
  Json answer = server_.must({{"cmd", "signed_message"}, {"type", type}, {"payload", payload}});
  return answer["message"].get<std::string>();
}

}  // namespace velmora::test
