// The worker's serve mode as a person starts it: the start-up lines with the bound address,
// the token rules, the warning for other hosts, a page and an API request through the real
// program, a flood without a token, and a refused start that leaves nothing behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/json.h"
#include "peers/fake_provider.h"
#include "platform/process.h"
#include "support/closed_port.h"
#include "support/loopback_listener.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace velmora {
namespace {

using testing::closed_loopback_port;
using testing::TempDir;

// Whether the stream ends with the event data: {"session":"N","t":"done","tokens":N} (N
// digits) and its blank line.
bool ends_with_done_event(const std::string& out) {
  const std::string tail = "\n\n";
  std::size_t start = out.rfind("data: {");
  if (start == std::string::npos || out.size() < tail.size() ||
      out.compare(out.size() - tail.size(), tail.size(), tail) != 0)
    return false;
  const std::string event = out.substr(start, out.size() - tail.size() - start);
  auto digits_then = [&](std::size_t& at, const std::string& next) {
    std::size_t end = event.find_first_not_of("0123456789", at);
    if (end == at || end == std::string::npos || event.compare(end, next.size(), next) != 0)
      return false;
    at = end + next.size();
    return true;
  };
  const std::string head = R"(data: {"session":")";
  if (event.compare(0, head.size(), head) != 0) return false;
  std::size_t at = head.size();
  return digits_then(at, R"(","t":"done","tokens":)") && digits_then(at, "}") && at == event.size();
}

// True when this machine can listen on the IPv6 loopback address.
bool ipv6_loopback_works() {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  bool works = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return works;
}

std::string http_exchange(std::uint16_t port, const std::string& request, bool ipv6 = false) {
  int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (ipv6) {
    auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
    address->sin6_family = AF_INET6;
    address->sin6_port = htons(port);
    address->sin6_addr = in6addr_loopback;
    length = sizeof *address;
  } else {
    auto* address = reinterpret_cast<sockaddr_in*>(&storage);
    address->sin_family = AF_INET;
    address->sin_port = htons(port);
    address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof *address;
  }
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) == 0) {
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

// The port of the token address line that begins with `prefix`, 0 when there is none.
int shown_port(const std::string& err, const std::string& prefix) {
  std::string line = "kelmharness web UI: " + prefix;
  std::size_t at = err.find(line);
  if (at == std::string::npos) return 0;
  at += line.size();
  std::size_t end = err.find("/?token=", at);
  if (end == std::string::npos || end == at || end - at > 5) return 0;
  std::string digits = err.substr(at, end - at);
  if (digits.find_first_not_of("0123456789") != std::string::npos) return 0;
  return std::stoi(digits);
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
    spec.remove_environment = {"KELM_TOKEN", "KELM_USER", "KELM_PASSWORD", "KELM_CONFIG",
                               "KELM_LOG_FILE"};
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

  // The token in the announced line "kelmharness web UI: http://HOST/?token=TOKEN".
  std::string token_shown() {
    const std::string head = "kelmharness web UI: http://";
    for (std::size_t at = err_.find(head); at != std::string::npos; at = err_.find(head, at + 1)) {
      std::size_t end = err_.find('\n', at);
      if (end == std::string::npos) break;
      std::string line = err_.substr(at + head.size(), end - at - head.size());
      std::size_t token = line.find("/?token=");
      if (token == std::string::npos || line.find(' ') < token) continue;
      line.erase(0, token + 8);
      if (!line.empty() && line.find_first_of(" \t") == std::string::npos) return line;
    }
    return "";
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
  const auto port = static_cast<std::uint16_t>(closed_loopback_port());
  start({"--port", std::to_string(port)}, {{"KELM_TOKEN", "0123456789abcdef"}});
  EXPECT_EQ(token_shown(), "0123456789abcdef") << err_;
  EXPECT_NE(
      err_.find("sign-in is off (set KELM_USER and KELM_PASSWORD to enable the login page)\n"),
      std::string::npos);
  EXPECT_EQ(err_.find("warning: listening"), std::string::npos);
  ASSERT_TRUE(serving(port)) << err_;
  std::string state =
      http_exchange(port, "GET /api/state HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
                              "\r\nx-kelm-token: 0123456789abcdef\r\n\r\n");
  EXPECT_EQ(state.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << state;
  EXPECT_NE(state.find("\"busy\":false"), std::string::npos);
  EXPECT_EQ(platform::poll_exit(pid_).value(), std::nullopt);  // still serving
}

TEST_F(WebServe, AShortTokenIsReplacedAndSignInIsAnnounced) {
  const auto port = static_cast<std::uint16_t>(closed_loopback_port());
  start({"--port", std::to_string(port)},
        {{"KELM_TOKEN", "0123456789abcde"}, {"KELM_USER", " carol "}, {"KELM_PASSWORD", "short"}});
  const std::string token = token_shown();
  EXPECT_EQ(token.size(), 32u) << err_;
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << err_;
  EXPECT_NE(err_.find("warning: KELM_PASSWORD is shorter than 8 characters\n"), std::string::npos)
      << err_;
  EXPECT_NE(err_.find("   (sign in as 'carol'; the token URL below also works)\n"),
            std::string::npos)
      << err_;
}

TEST_F(WebServe, AnotherHostIsWarnedAboutBeforeTheAddress) {
  const auto port = static_cast<std::uint16_t>(closed_loopback_port());
  start({"--host", "0.0.0.0", "--port", std::to_string(port)}, {});
  std::size_t warning = err_.find(
      "warning: listening on 0.0.0.0 without TLS; anyone on the network with the "
      "token can run commands on this device\n");
  ASSERT_NE(warning, std::string::npos) << err_;
  EXPECT_LT(warning, err_.find("kelmharness web UI: http://0.0.0.0:"));
}

TEST_F(WebServe, TheAddressShownIsTheOneBoundWithItsPort) {
  struct Case {
    const char* host;
    const char* shown;  // the address before the port
    bool ipv6;
  };
  const Case cases[] = {{"127.0.0.1", "http://127.0.0.1:", false}, {"::1", "http://[::1]:", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    if (c.ipv6 && !ipv6_loopback_works()) {
      std::printf("skipping --host ::1: this machine cannot listen on the IPv6 loopback address\n");
      continue;
    }
    err_.clear();
    start({"--host", c.host, "--port", "0"}, {{"KELM_TOKEN", "0123456789abcdef"}});
    int port = shown_port(err_, c.shown);
    EXPECT_NE(err_.find(c.shown + std::to_string(port) + "/?token=0123456789abcdef\n"),
              std::string::npos)
        << err_;
    ASSERT_GT(port, 0) << err_;
    std::string host = c.ipv6 ? "[::1]" : "127.0.0.1";
    std::string page = http_exchange(
        static_cast<std::uint16_t>(port),
        "GET / HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) + "\r\n\r\n", c.ipv6);
    EXPECT_EQ(page.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << page.substr(0, 200);
    platform::kill_process_tree(pid_);
    pid_ = -1;
    ::close(stderr_fd_);
    stderr_fd_ = -1;
  }
}

// ThreadSanitizer keeps shadow memory beside what the worker touches, so on that build the
// worker's resident size says nothing about what it holds; the flood still runs there for
// the threads that take it.
#if defined(__SANITIZE_THREAD__)
constexpr bool kResidentSizeIsTheWorkers = false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kResidentSizeIsTheWorkers = false;
#else
constexpr bool kResidentSizeIsTheWorkers = true;
#endif
#else
constexpr bool kResidentSizeIsTheWorkers = true;
#endif

// The resident memory of a process in KiB, 0 when it cannot be read.
std::size_t resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  }
  return 0;
}

// The same for the worker with what runs below it (its tree guard, once it has started a
// child).
std::size_t tree_resident_kib(pid_t pid) {
  std::size_t total = resident_kib(pid);
  for (pid_t below : platform::process_descendants(pid)) total += resident_kib(below);
  return total;
}

// Bytes that have arrived at connections to this loopback port but that the receiving
// process has not read yet.
std::uint64_t unread_bytes_at(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  std::uint64_t unread = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    std::size_t colon = local.find(':');
    std::size_t queue_colon = queues.find(':');
    if (colon == std::string::npos || queue_colon == std::string::npos) continue;
    if (std::stoul(local.substr(colon + 1), nullptr, 16) != port || state != "01") continue;
    unread += std::stoull(queues.substr(queue_colon + 1), nullptr, 16);
  }
  return unread;
}

// Clients without a token that send huge heads and bodies cannot make the worker hold
// them: 60 connections, each with 97 header lines of 16 kB and a 2 MiB body sent but for
// its last byte, leave its memory far below what they sent, and the owner is answered.
TEST_F(WebServe, AFloodWithoutATokenLeavesTheWorkerSmall) {
  start({"--port", "0"}, {{"KELM_TOKEN", "0123456789abcdef"}});
  auto port = static_cast<std::uint16_t>(shown_port(err_, "http://127.0.0.1:"));
  ASSERT_GT(port, 0) << err_;
  ASSERT_TRUE(serving(port)) << err_;
  std::size_t before = tree_resident_kib(pid_);
  ASSERT_GT(before, 0u);

  std::string payload = "POST /api/stop HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2097152\r\n";
  for (int i = 0; i < 97; ++i)
    payload += "X-Fill-" + std::to_string(i) + ": " + std::string(16000, 'f') + "\r\n";
  payload += "\r\n" + std::string(2097151, 'b');
  struct Client {
    int fd = -1;
    std::size_t sent = 0;
    bool done = false;
  };
  std::vector<Client> clients(60);
  for (Client& c : clients) {
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(c.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) c.done = true;
    ::fcntl(c.fd, F_SETFL, ::fcntl(c.fd, F_GETFL) | O_NONBLOCK);
  }
  // Each client sends until everything is gone or the worker has ended its connection.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
  for (;;) {
    std::vector<pollfd> waiting;
    for (const Client& c : clients) {
      if (!c.done) waiting.push_back({c.fd, POLLOUT, 0});
    }
    if (waiting.empty() || std::chrono::steady_clock::now() > deadline) break;
    if (::poll(waiting.data(), waiting.size(), 1000) <= 0) continue;
    for (Client& c : clients) {
      if (c.done) continue;
      ssize_t n = ::send(c.fd, payload.data() + c.sent, payload.size() - c.sent, MSG_NOSIGNAL);
      if (n > 0) c.sent += static_cast<std::size_t>(n);
      if ((n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) || c.sent == payload.size())
        c.done = true;
    }
  }
  // What the worker takes in is in its memory once it has read it: wait (bounded) until
  // it has read everything that reached it.
  for (int i = 0; i < 1200 && unread_bytes_at(port) > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::size_t after = tree_resident_kib(pid_);
  std::string state = http_exchange(
      port, "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\nx-kelm-token: 0123456789abcdef\r\n\r\n");
  for (const Client& c : clients) ::close(c.fd);
  for (const Client& c : clients) EXPECT_TRUE(c.done);
  // 60 such requests held would be over 200 MiB.
  if (kResidentSizeIsTheWorkers) {
    EXPECT_LT(after, before + 96 * 1024)
        << "before " << before << " KiB, after " << after << " KiB";
  }
  EXPECT_EQ(state.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << state.substr(0, 200);
}

TEST_F(WebServe, AChatStreamsToCurlAgainstTheFakeProvider) {
  testing::FakeProvider model;
  if (!model.problem().empty()) GTEST_SKIP() << model.problem();
  ASSERT_TRUE(model.script(Json::array(
      {{{"content", Json::array({{{"type", "text"}, {"text", "hello there"}, {"split", 4}}})}}})));
  const auto port = static_cast<std::uint16_t>(closed_loopback_port());
  start({"--port", std::to_string(port)},
        {{"KELM_TOKEN", "0123456789abcdef"}, {"ANTHROPIC_BASE_URL", model.url()}});
  ASSERT_TRUE(serving(port)) << err_;
  testing::ProgramSpec curl;
  curl.argv = {"/usr/bin/curl",
               "-sN",
               "-H",
               "x-kelm-token: 0123456789abcdef",
               "--data-binary",
               R"({"text":"hi"})",
               "http://127.0.0.1:" + std::to_string(port) + "/api/chat"};
  curl.limit = std::chrono::seconds(60);
  testing::ProgramRun run = testing::run_program(curl);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out.rfind(R"(data: {"d":"hell","t":"text"})"
                          "\n\n",
                          0),
            0u)
      << run.out;
  EXPECT_NE(run.out.find(R"(data: {"d":"o th","t":"text"})"), std::string::npos) << run.out;
  EXPECT_TRUE(ends_with_done_event(run.out)) << run.out;
}

// A TLS library that cannot be loaded ends the turn with an error shown in the chat that says
// what to install; the server goes on answering, the next turn included.
TEST_F(WebServe, AnUnloadableTlsLibraryIsAChatErrorAndTheServerGoesOn) {
#if VELMORA_WORKER_TLS_ON_DEMAND
  testing::FakeProvider model;
  if (!model.problem().empty()) GTEST_SKIP() << model.problem();
  TempDir broken;
  std::ofstream(broken.file("libssl.so.3")) << "not a library\n";
  const auto port = static_cast<std::uint16_t>(closed_loopback_port());
  // Nothing answers TLS there: the turn must end before any connection is made.
  start({"--port", std::to_string(port)},
        {{"KELM_TOKEN", "0123456789abcdef"},
         {"ANTHROPIC_BASE_URL", "https://127.0.0.1:" + std::to_string(model.port())},
         {"LD_LIBRARY_PATH", broken.path()}});
  ASSERT_TRUE(serving(port)) << err_;
  for (int turn = 1; turn <= 2; ++turn) {
    SCOPED_TRACE("turn " + std::to_string(turn));
    testing::ProgramSpec curl;
    curl.argv = {"/usr/bin/curl",
                 "-sN",
                 "-H",
                 "x-kelm-token: 0123456789abcdef",
                 "--data-binary",
                 R"({"text":"hi"})",
                 "http://127.0.0.1:" + std::to_string(port) + "/api/chat"};
    curl.limit = std::chrono::seconds(60);
    testing::ProgramRun run = testing::run_program(curl);
    ASSERT_EQ(run.exit_code, 0) << run.err << err_;
    std::size_t error = run.out.rfind("data: {\"d\":\"");
    ASSERT_NE(error, std::string::npos) << run.out;
    std::string event = run.out.substr(error);
    EXPECT_NE(event.find("\"t\":\"error\""), std::string::npos) << run.out;
    EXPECT_NE(event.find("the TLS library libssl.so.3 could not be loaded ("), std::string::npos)
        << event;
    EXPECT_NE(event.find("install the package libssl"), std::string::npos) << event;
  }
  EXPECT_FALSE(http_exchange(port, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").empty());
  EXPECT_EQ(model.requests().size(), 0u) << "a request went out";
#else
  GTEST_SKIP() << "this build links the TLS library into the worker";
#endif
}

TEST_F(WebServe, ARefusedBindLeavesNoSessionBehind) {
  testing::LoopbackListener taken(1);
  ASSERT_NE(taken.port(), 0);
  const int port = taken.port();
  testing::ProgramSpec spec;
  spec.argv = {testing::program_path("velmora-worker"),
               "--serve",
               "--root",
               root_.path(),
               "--port",
               std::to_string(port)};
  spec.env = {{"HOME", home_.path()},
              {"ANTHROPIC_API_KEY", "sk-serve-test-000"},
              {"KELM_TOKEN", std::nullopt},
              {"KELM_MCP_CONFIG", home_.file("mcp.json")}};
  spec.limit = std::chrono::seconds(30);
  testing::ProgramRun run = testing::run_program(spec);
  taken.close();
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_NE(run.err.find("error: bind 127.0.0.1:" + std::to_string(port) + ": "), std::string::npos)
      << run.err;
  // No address is shown for a server that never listened.
  EXPECT_EQ(run.err.find("web UI: http://"), std::string::npos) << run.err;
  EXPECT_FALSE(std::filesystem::exists(root_.path() + "/.kelmharness/sessions")) << run.err;
}

}  // namespace
}  // namespace velmora
