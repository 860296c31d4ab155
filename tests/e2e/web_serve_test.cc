// The worker's serve mode as a person starts it: the start-up lines, the token rules, the
// warning for other hosts, a page and an API request through the real program, and a
// refused start that leaves nothing behind.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "base/json.h"
#include "peers/fake_provider.h"
#include "platform/process.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace velmora {
namespace {

using testing::TempDir;

int listen_any_port(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(fd, 1);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

std::string http_exchange(std::uint16_t port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buffer[65536];
    for (;;) {
      pollfd entry{fd, POLLIN, 0};
      if (::poll(&entry, 1, 20000) <= 0) break;
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      answer.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return answer;
}

class WebServe : public ::testing::Test {
 protected:
  void TearDown() override {
    if (pid_ > 0) platform::kill_process_tree(pid_);
    if (stderr_fd_ >= 0) ::close(stderr_fd_);
  }

  // Starts the worker serving and reads standard error until the token line has come.
  void start(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env) {
    platform::ProcessSpec spec;
    spec.argv = {testing::program_path("velmora-worker"), "--serve", "--root", root_.path()};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.set_environment = {{"HOME", home_.path()},
                            {"ANTHROPIC_API_KEY", "sk-serve-test-000"},
                            {"KELM_MCP_CONFIG", home_.file("mcp.json")}};
    spec.set_environment.insert(spec.set_environment.end(), env.begin(), env.end());
    spec.remove_environment = {"KELM_TOKEN", "KELM_USER", "KELM_PASSWORD", "KELM_CONFIG", "KELM_LOG_FILE"};
    spec.stdin_mode = platform::Stream::kNull;
    spec.stdout_mode = platform::Stream::kNull;
    spec.stderr_mode = platform::Stream::kPipe;
    auto child = platform::spawn_process(spec);
    ASSERT_TRUE(child) << child.error();
    pid_ = child->pid;
    stderr_fd_ = child->stderr_fd;
    char buffer[4096];
    for (int i = 0; i < 400 && err_.find("?token=") == std::string::npos; ++i) {
      pollfd entry{stderr_fd_, POLLIN, 0};
      if (::poll(&entry, 1, 50) <= 0) continue;
      ssize_t n = ::read(stderr_fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      err_.append(buffer, static_cast<std::size_t>(n));
    }
    // The line is complete once its line end has come.
    for (int i = 0; i < 100 && err_.find('\n', err_.find("?token=")) == std::string::npos; ++i) {
      ssize_t n = ::read(stderr_fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      err_.append(buffer, static_cast<std::size_t>(n));
    }
  }

  std::string token_shown() {
    std::smatch match;
    std::regex line(R"(kelmharness web UI: http://[^ ]+/\?token=(\S+)\n)");
    return std::regex_search(err_, match, line) ? match[1].str() : "";
  }

  // Waits (bounded) for the listener to take connections.
  bool serving(std::uint16_t port) {
    for (int i = 0; i < 400; ++i) {
      if (!http_exchange(port, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }

  TempDir home_;
  TempDir root_;
  pid_t pid_ = -1;
  int stderr_fd_ = -1;
  std::string err_;
};

TEST_F(WebServe, ServesWithTheGivenTokenUntilKilled) {
  std::uint16_t port = 0;
  ::close(listen_any_port(port));
  start({"--port", std::to_string(port)}, {{"KELM_TOKEN", "0123456789abcdef"}});
  EXPECT_EQ(token_shown(), "0123456789abcdef") << err_;
  EXPECT_NE(err_.find("sign-in is off (set KELM_USER and KELM_PASSWORD to enable the login page)\n"), std::string::npos);
  EXPECT_EQ(err_.find("warning: listening"), std::string::npos);
  ASSERT_TRUE(serving(port)) << err_;
  std::string state = http_exchange(port, "GET /api/state HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
                                         "\r\nx-kelm-token: 0123456789abcdef\r\n\r\n");
  EXPECT_EQ(state.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << state;
  EXPECT_NE(state.find("\"busy\":false"), std::string::npos);
  EXPECT_EQ(platform::poll_exit(pid_).value(), std::nullopt);  // still serving
}

TEST_F(WebServe, AShortTokenIsReplacedAndSignInIsAnnounced) {
  std::uint16_t port = 0;
  ::close(listen_any_port(port));
  start({"--port", std::to_string(port)},
        {{"KELM_TOKEN", "0123456789abcde"}, {"KELM_USER", " carol "}, {"KELM_PASSWORD", "short"}});
  EXPECT_TRUE(std::regex_match(token_shown(), std::regex("[0-9a-f]{32}"))) << err_;
  EXPECT_NE(err_.find("warning: KELM_PASSWORD is shorter than 8 characters\n"), std::string::npos) << err_;
  EXPECT_NE(err_.find("   (sign in as 'carol'; the token URL below also works)\n"), std::string::npos) << err_;
}

TEST_F(WebServe, AnotherHostIsWarnedAboutBeforeTheAddress) {
  std::uint16_t port = 0;
  ::close(listen_any_port(port));
  start({"--host", "0.0.0.0", "--port", std::to_string(port)}, {});
  std::size_t warning = err_.find("warning: listening on 0.0.0.0 without TLS; anyone on the network with the "
                                  "token can run commands on this device\n");
  ASSERT_NE(warning, std::string::npos) << err_;
  EXPECT_LT(warning, err_.find("kelmharness web UI: http://0.0.0.0:"));
}

TEST_F(WebServe, AChatStreamsToCurlAgainstTheFakeProvider) {
  testing::FakeProvider model;
  if (!model.problem().empty()) GTEST_SKIP() << model.problem();
  ASSERT_TRUE(model.script(Json::array({{{"content", Json::array({{{"type", "text"}, {"text", "hello there"}, {"split", 4}}})}}})));
  std::uint16_t port = 0;
  ::close(listen_any_port(port));
  start({"--port", std::to_string(port)}, {{"KELM_TOKEN", "0123456789abcdef"}, {"ANTHROPIC_BASE_URL", model.url()}});
  ASSERT_TRUE(serving(port)) << err_;
  testing::ProgramSpec curl;
  curl.argv = {"/usr/bin/curl", "-sN", "-H", "x-kelm-token: 0123456789abcdef", "--data-binary", R"({"text":"hi"})",
               "http://127.0.0.1:" + std::to_string(port) + "/api/chat"};
  curl.limit = std::chrono::seconds(60);
  testing::ProgramRun run = testing::run_program(curl);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  std::regex done(R"(data: \{"session":"[0-9]+","t":"done","tokens":[0-9]+\}\n\n$)");
  EXPECT_EQ(run.out.rfind(R"(data: {"d":"hell","t":"text"})" "\n\n", 0), 0u) << run.out;
  EXPECT_NE(run.out.find(R"(data: {"d":"o th","t":"text"})"), std::string::npos) << run.out;
  EXPECT_TRUE(std::regex_search(run.out, done)) << run.out;
}

TEST_F(WebServe, ARefusedBindLeavesNoSessionBehind) {
  std::uint16_t port = 0;
  int taken = listen_any_port(port);
  testing::ProgramSpec spec;
  spec.argv = {testing::program_path("velmora-worker"), "--serve", "--root", root_.path(),
               "--port", std::to_string(port)};
  spec.env = {{"HOME", home_.path()},
              {"ANTHROPIC_API_KEY", "sk-serve-test-000"},
              {"KELM_TOKEN", std::nullopt},
              {"KELM_MCP_CONFIG", home_.file("mcp.json")}};
  spec.limit = std::chrono::seconds(30);
  testing::ProgramRun run = testing::run_program(spec);
  ::close(taken);
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_NE(run.err.find("error: bind 127.0.0.1:" + std::to_string(port) + ": "), std::string::npos) << run.err;
  EXPECT_FALSE(std::filesystem::exists(root_.path() + "/.kelmharness/sessions")) << run.err;
}

}  // namespace
}  // namespace velmora
