// Runs tests/peers/fake_provider.py for a test: starts it, learns its port, scripts its
// replies and reads back the requests it recorded. The server ends when this object does
// (its standard input closes; a server that lingers is killed).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/http.h"
#include "base/json.h"

extern char** environ;

namespace velmora::testing {

// The certificate chain and key of a TLS listener beside the plain one.
struct FakeProviderTls {
  std::string cert_file;
  std::string key_file;
};

class FakeProvider {
 public:
  FakeProvider() { start(); }
  // Also serves the same replies over TLS with the given certificate (see tls_url).
  explicit FakeProvider(FakeProviderTls tls) : tls_(std::move(tls)) { start(); }
  ~FakeProvider() { stop(); }
  FakeProvider(const FakeProvider&) = delete;
  FakeProvider& operator=(const FakeProvider&) = delete;

  // Empty when the server is running; otherwise why it is not.
  const std::string& problem() const { return problem_; }
  int port() const { return port_; }
  std::string url(const std::string& path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // The TLS listener's address (started with FakeProviderTls only).
  std::string tls_url(const std::string& path = "") const {
    return "https://127.0.0.1:" + std::to_string(tls_port_) + path;
  }

  // Queues replies (a JSON array of replies, or {"replies": [...], "default": reply}).
  bool script(const Json& replies) { return control("/_control/replies", replies); }
  bool reset() { return control("/_control/reset", Json::object()); }

  // The recorded requests: [{"method", "path", "headers": [[name, value]...], "body"}...].
  Json requests() {
    HttpRequest request;
    request.url = url("/_control/requests");
    Result<HttpResponse> reply = client_.send(request);
    if (!reply || reply->status != 200) return Json::array();
    std::optional<Json> value = parse_json(reply->body);
    return value ? (*value)["requests"] : Json::array();
  }

 private:
  bool control(const std::string& path, const Json& body) {
    Result<HttpResponse> reply = client_.post_json(url(path), {}, to_json_text(body));
    return reply && reply->status == 200;
  }

  void start() {
    int in_pipe[2], out_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) {
      problem_ = "could not make pipes for the fake provider";
      return;
    }
    std::string script = std::string(VELMORA_SOURCE_DIR) + "/tests/peers/fake_provider.py";
    const char* python = "/usr/bin/python3";
    if (::access(python, X_OK) != 0) {
      problem_ = "/usr/bin/python3 is not installed";
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    std::vector<char*> argv = {const_cast<char*>(python), const_cast<char*>(script.c_str()),
                               const_cast<char*>("--exit-on-stdin-eof")};
    std::string tls_args[] = {"--tls-cert", tls_.cert_file, "--tls-key", tls_.key_file};
    if (!tls_.cert_file.empty())
      for (std::string& arg : tls_args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, python, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    stdin_fd_ = in_pipe[1];
    if (rc != 0) {
      pid_ = -1;
      ::close(out_pipe[0]);
      problem_ = "could not start the fake provider";
      return;
    }
    // The first line is "PORT <n>"; wait for it at most 20 s.
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{out_pipe[0], POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buffer[256];
      ssize_t n = ::read(out_pipe[0], buffer, sizeof buffer);
      if (n <= 0) break;
      line.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out_pipe[0]);
    if (line.rfind("PORT ", 0) != 0) {
      problem_ = "the fake provider did not report its port";
      return;
    }
    port_ = std::atoi(line.c_str() + 5);
    if (tls_.cert_file.empty()) return;
    std::size_t tls = line.find(" TLS ");
    tls_port_ = tls == std::string::npos ? 0 : std::atoi(line.c_str() + tls + 5);
    if (tls_port_ == 0) problem_ = "the fake provider did not report its TLS port";
  }

  void stop() {
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    stdin_fd_ = -1;
    if (pid_ <= 0) return;
    for (int i = 0; i < 100; ++i) {  // up to 2 s for a clean end
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int port_ = 0;
  int tls_port_ = 0;
  FakeProviderTls tls_;
  std::string problem_;
  HttpClient client_;
};

}  // namespace velmora::testing
