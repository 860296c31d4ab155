// The shared blocking HTTP client against the fake provider (plain HTTP) and
// `openssl s_server` (TLS), all on loopback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/http.h"
#include "base/json.h"
#include "peers/fake_provider.h"
#include "support/closed_port.h"
#include "support/env_guard.h"
#include "support/loopback_listener.h"
#include "support/temp_dir.h"

namespace velmora {
namespace {

using velmora::testing::closed_loopback_port;
using velmora::testing::FakeProvider;

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fake_.problem().empty()) GTEST_SKIP() << fake_.problem();
  }
  FakeProvider fake_;
};

HttpClientOptions quick() {
  HttpClientOptions options;
  options.connect_timeout = std::chrono::seconds(5);
  options.read_timeout = std::chrono::seconds(20);
  return options;
}

TEST_F(HttpClientTest, PostJsonSendsHeadersInOrderAndStreamsTheBody) {
  std::string body(20000, 'b');
  ASSERT_TRUE(
      fake_.script(Json::array({Json{{"body", body}, {"headers", Json{{"X-Reply", "yes"}}}}})));
  HttpClient client(quick());
  int heads = 0;
  std::string received;
  HttpReceiver receiver;
  receiver.on_head = [&](const HttpResponse& head) {
    ++heads;
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("x-reply"), "yes");
    EXPECT_TRUE(received.empty());
    return true;
  };
  receiver.on_body = [&](std::string_view piece) {
    received += piece;
    return true;
  };
  Result<HttpResponse> reply = client.post_json(
      fake_.url("/any/path?x=1"), {{"b-second", "2"}, {"a-first", "1"}, {"empty", ""}},
      R"({"k":"v"})", receiver);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 200);
  EXPECT_TRUE(reply->body.empty());  // handed out, not collected
  EXPECT_EQ(received, body);
  EXPECT_EQ(heads, 1);
  Json r = fake_.requests()[0];
  EXPECT_EQ(r["method"], "POST");
  EXPECT_EQ(r["path"], "/any/path?x=1");
  EXPECT_EQ(r["body"], R"({"k":"v"})");
  std::vector<std::string> names;
  for (const Json& h : r["headers"]) names.push_back(h[0]);
  std::vector<std::string> ours;
  for (const std::string& n : names)
    if (n == "b-second" || n == "a-first" || n == "empty" || n == "Content-Type") ours.push_back(n);
  EXPECT_EQ(ours, (std::vector<std::string>{"b-second", "a-first", "empty", "Content-Type"}));
  for (const Json& h : r["headers"]) {
    if (h[0] == "Content-Type") {
      EXPECT_EQ(h[1], "application/json");
    }
    EXPECT_NE(h[0], "User-Agent");
    EXPECT_NE(h[0], "Expect");
  }
}

TEST_F(HttpClientTest, ErrorStatusesComeBackWithCodeAndBody) {
  ASSERT_TRUE(fake_.script(Json::array({Json{{"status", 503}, {"body", "busy, try later"}}})));
  HttpClient client(quick());
  bool body_called = false;
  HttpReceiver receiver;
  receiver.on_body = [&](std::string_view) { return body_called = true; };
  Result<HttpResponse> reply = client.post_json(fake_.url("/x"), {}, "{}", receiver);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 503);
  EXPECT_FALSE(reply->ok());
  EXPECT_EQ(reply->body, "busy, try later");
  EXPECT_FALSE(body_called);
  EXPECT_EQ(http_status_error(*reply), "HTTP 503: busy, try later");

  // A huge error body is only information: its start is kept, the status still comes back.
  ASSERT_TRUE(
      fake_.script(Json::array({Json{{"status", 500}, {"body", std::string(100000, 'e')}}})));
  HttpClientOptions small = quick();
  small.max_collected_body = 10;
  HttpClient limited(small);
  Result<HttpResponse> cut = limited.post_json(fake_.url("/x"), {}, "{}");
  ASSERT_TRUE(cut) << cut.error();
  EXPECT_EQ(cut->status, 500);
  EXPECT_EQ(cut->body, std::string(10, 'e'));
}

TEST_F(HttpClientTest, OnlyHttpAndHttpsUrlsAreUsed) {
  HttpClient client(quick());
  for (std::string url : {std::string("ftp://127.0.0.1:") + std::to_string(fake_.port()) + "/x",
                          std::string("file:///etc/passwd"), std::string("gopher://127.0.0.1/"),
                          std::string("127.0.0.1:") + std::to_string(fake_.port()),
                          std::string("dict://127.0.0.1/")}) {
    HttpRequest request;
    request.url = url;
    Result<HttpResponse> reply = client.send(request);
    ASSERT_FALSE(reply) << url;
    EXPECT_NE(reply.error().find("does not use http or https"), std::string::npos) << reply.error();
  }
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(HttpClientTest, RedirectsAreFollowedOnlyWhenAskedAndOnlyToHttp) {
  struct Case {
    const char* name;
    bool follow;
    std::string location;
    bool ok;
    long status;
    std::size_t requests;
  } cases[] = {
      {"not followed by default", false, "/elsewhere", true, 307, 1},
      {"followed when asked", true, "/elsewhere", true, 200, 2},
      {"never to file:", true, "file:///etc/passwd", false, 0, 1},
      {"never to ftp:", true, "ftp://127.0.0.1/x", false, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fake_.reset());
    ASSERT_TRUE(fake_.script(Json::array(
        {Json{{"status", 307}, {"headers", Json{{"Location", c.location}}}, {"body", "moved"}},
         Json{{"body", "there"}}})));
    HttpClientOptions options = quick();
    options.follow_redirects = c.follow;
    HttpClient client(options);
    HttpRequest request;
    request.url = fake_.url("/start");
    Result<HttpResponse> reply = client.send(request);
    ASSERT_EQ(reply.has_value(), c.ok) << (reply ? "" : reply.error());
    if (c.ok) {
      EXPECT_EQ(reply->status, c.status);
    }
    EXPECT_EQ(fake_.requests().size(), c.requests);
  }
}

TEST_F(HttpClientTest, ReadTimeOutCountsFromTheLastByte) {
  ASSERT_TRUE(fake_.script(
      Json::array({Json{{"stream", true},
                        {"content", Json::array({Json{{"type", "text"}, {"text", "abc"}}})},
                        {"stall_after", 2},
                        {"stall_ms", 20000}}})));
  HttpClientOptions options = quick();
  options.read_timeout = std::chrono::milliseconds(300);
  HttpClient client(options);
  std::string received;
  HttpReceiver receiver;
  receiver.on_body = [&](std::string_view piece) {
    received += piece;
    return true;
  };
  Result<HttpResponse> reply = client.post_json(fake_.url("/v1/messages"), {}, "{}", receiver);
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().find("timed out"), std::string::npos) << reply.error();
  EXPECT_NE(received.find("message_start"), std::string::npos);  // what came before the stall
}

TEST_F(HttpClientTest, CancelFromAnotherThreadEndsASilentTransfer) {
  ASSERT_TRUE(fake_.script(Json::array({Json{
      {"stream", true}, {"content", Json::array()}, {"stall_after", 0}, {"stall_ms", 30000}}})));
  HttpClient client(quick());
  HttpCancel cancel;
  std::atomic<bool> head_seen{false};
  HttpReceiver receiver;
  receiver.on_head = [&](const HttpResponse&) {
    head_seen = true;
    return true;
  };
  std::thread canceller([&] {
    for (int i = 0; i < 1000 && !head_seen; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    cancel.cancel();
  });
  Result<HttpResponse> reply =
      client.post_json(fake_.url("/v1/messages"), {}, "{}", receiver, &cancel);
  canceller.join();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "the HTTP request was cancelled.");
  // A cancelled switch stops the next call before it starts; reset re-arms it.
  EXPECT_FALSE(client.post_json(fake_.url("/x"), {}, "{}", {}, &cancel));
  cancel.reset();
  ASSERT_TRUE(fake_.script(Json::array({Json{{"body", "ok"}}})));
  EXPECT_TRUE(client.post_json(fake_.url("/x"), {}, "{}", {}, &cancel));
}

TEST_F(HttpClientTest, GzipIsDecodedOnlyWhenAsked) {
  for (bool decode : {true, false}) {
    SCOPED_TRACE(decode ? "decoded" : "raw");
    ASSERT_TRUE(fake_.script(Json::array({Json{{"body", "squeezed text"}, {"gzip", true}}})));
    HttpClientOptions options = quick();
    options.decode_gzip = decode;
    HttpClient client(options);
    HttpRequest request;
    request.url = fake_.url("/gz");
    Result<HttpResponse> reply = client.send(request);
    ASSERT_TRUE(reply) << reply.error();
    if (decode) {
      EXPECT_EQ(reply->body, "squeezed text");
    } else {
      ASSERT_GE(reply->body.size(), 2u);
      EXPECT_EQ(static_cast<unsigned char>(reply->body[0]), 0x1f);
      EXPECT_EQ(static_cast<unsigned char>(reply->body[1]), 0x8b);
    }
  }
}

TEST_F(HttpClientTest, RefusedRequestsFailWithAClearSentence) {
  struct Case {
    const char* name;
    std::function<HttpRequest()> make;
    HttpClientOptions options;
    std::vector<std::string> parts;
  } cases[] = {
      {"header with a line break",
       [&] {
         return HttpRequest{"GET", fake_.url("/"), {{"x-evil", "a\r\nInjected: 1"}}, ""};
       },
       quick(),
       {"the HTTP header \"x-evil\""}},
      {"collected body over the limit",
       [&] {
         return HttpRequest{"GET", fake_.url("/big"), {}, ""};
       },
       [] {
         HttpClientOptions o = quick();
         o.max_collected_body = 100;
         return o;
       }(),
       {"is larger than 100 bytes"}},
      {"connection refused",
       [] {
         return HttpRequest{
             "GET", "http://127.0.0.1:" + std::to_string(closed_loopback_port()) + "/", {}, ""};
       },
       quick(),
       {"error sending request", "connection refused"}},
      {"credentials in the URL stay out of the text",
       [] {
         return HttpRequest{"GET",
                            "http://user:pa55word@127.0.0.1:" +
                                std::to_string(closed_loopback_port()) + "/p?key=s3cret",
                            {},
                            ""};
       },
       quick(),
       {"error sending request to http://127.0.0.1:"}},
  };
  ASSERT_TRUE(fake_.script(Json::array({Json{{"body", std::string(1000, 'x')}, {"times", 5}}})));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient client(c.options);
    Result<HttpResponse> reply = client.send(c.make());
    ASSERT_FALSE(reply);
    for (const std::string& part : c.parts) {
      EXPECT_NE(reply.error().find(part), std::string::npos) << reply.error();
    }
    EXPECT_EQ(reply.error().find("pa55word"), std::string::npos) << reply.error();
    EXPECT_EQ(reply.error().find("s3cret"), std::string::npos) << reply.error();
  }
}

TEST(HttpClientConnect, ConnectTimeOutSaysTimedOut) {
  // A listener whose accept queue is full: further handshakes are not answered.
  testing::LoopbackListener listener(0);
  ASSERT_NE(listener.port(), 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(listener.port()));
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    fillers.push_back(fd);
  }
  HttpClientOptions options = quick();
  options.connect_timeout = std::chrono::milliseconds(400);
  // A shorter read time-out must not cut the connect phase short: it waits on open
  // connections only, and the text must stay the connect failure's.
  options.read_timeout = std::chrono::milliseconds(100);
  HttpClient client(options);
  HttpRequest request;
  request.url = listener.url("/");
  Result<HttpResponse> reply = client.send(request);
  for (int fd : fillers) ::close(fd);
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().find("error sending request"), std::string::npos) << reply.error();
  EXPECT_NE(reply.error().find("timed out"), std::string::npos) << reply.error();
}

// ---- TLS against openssl s_server ----

class TlsServer {
 public:
  explicit TlsServer(const std::string& folder, const std::string& san) {
    if (::access("/usr/bin/openssl", X_OK) != 0) {
      problem_ = "/usr/bin/openssl is not installed";
      return;
    }
    cert_ = folder + "/cert.pem";
    std::string key = folder + "/key.pem";
    std::string command =
        "/usr/bin/openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
        "-nodes -days 1 -subj /CN=velmora-test -addext subjectAltName=" +
        san + " -keyout " + key + " -out " + cert_ + " 2>/dev/null";
    if (std::system(command.c_str()) != 0) {
      problem_ = "openssl could not make a test certificate";
      return;
    }
    port_ = closed_loopback_port();
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::string accept = "127.0.0.1:" + std::to_string(port_);
    std::vector<std::string> args = {"/usr/bin/openssl",
                                     "s_server",
                                     "-quiet",
                                     "-www",
                                     "-accept",
                                     accept,
                                     "-cert",
                                     cert_,
                                     "-key",
                                     key};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(out[0]);
    // Ready once the port accepts (at most 10 s of trying).
    for (int i = 0; i < 200 && pid_ > 0; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(static_cast<std::uint16_t>(port_));
      bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
      ::close(fd);
      if (up) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    problem_ = "openssl s_server did not start";
  }
  ~TlsServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& problem() const { return problem_; }
  const std::string& cert() const { return cert_; }
  std::string url(const std::string& host) const {
    return "https://" + host + ":" + std::to_string(port_) + "/";
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string cert_;
  std::string problem_;
};

TEST(HttpClientTls, PeersAreVerifiedByChainAndName) {
  std::string folder = ::testing::TempDir() + "velmora-tls-" + std::to_string(::getpid());
  std::filesystem::create_directories(folder);
  TlsServer server(folder, "IP:127.0.0.1");
  if (!server.problem().empty()) GTEST_SKIP() << server.problem();
  // A refused certificate is of its own kind (another attempt meets it again); this program
  // follows no trust variables, so its text names none.
  struct Case {
    const char* name;
    bool trust_cert;
    std::string host;
    bool ok;
    std::string detail;
  } cases[] = {
      {"trusted certificate, matching address", true, "127.0.0.1", true, ""},
      {"unknown issuer", false, "127.0.0.1", false, "certificate problem"},
      {"trusted certificate, other name", true, "localhost", false,
       "The certificate does not name the host of the URL."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClientOptions options = quick();
    if (c.trust_cert) options.ca_file = server.cert();
    HttpClient client(options);
    HttpRequest request;
    request.url = server.url(c.host);
    Result<HttpResponse> reply = client.send(request);
    ASSERT_EQ(reply.has_value(), c.ok) << (reply ? "" : reply.error());
    if (c.ok) {
      EXPECT_EQ(reply->status, 200);
    } else {
      EXPECT_NE(reply.error().find("TLS failure"), std::string::npos) << reply.error();
      EXPECT_NE(reply.error().find(c.detail), std::string::npos) << reply.error();
      EXPECT_EQ(reply.error().find("SSL_CERT"), std::string::npos) << reply.error();
      EXPECT_TRUE(reply.error_kind() == kHttpCertificate) << reply.error();
    }
  }
  std::filesystem::remove_all(folder);
}

// OpenSSL's trust variables are followed only by a program that asks for them (the worker);
// the others (the daemon, whose trust is its own CA file setting) keep theirs whatever the
// environment names, also a file or folder that is not there.
TEST(HttpClientTls, TheTrustVariablesAreIgnoredUnlessTheProgramFollowsThem) {
  testing::TempDir dir("velmora-tls-env");
  const std::string& folder = dir.path();
  TlsServer server(folder, "IP:127.0.0.1");
  if (!server.problem().empty()) GTEST_SKIP() << server.problem();
  const std::string hashed = folder + "/hashed";
  std::filesystem::create_directories(hashed);
  std::filesystem::copy_file(server.cert(), hashed + "/cert.pem");
  ASSERT_EQ(std::system(("/usr/bin/openssl rehash " + hashed).c_str()), 0);
  struct Case {
    const char* name;
    std::string file;
    std::string folders;
  } cases[] = {
      {"SSL_CERT_FILE naming the server's certificate", server.cert(), ""},
      {"SSL_CERT_DIR naming a hashed folder that holds it", "", hashed},
      {"variables naming nothing", folder + "/missing.pem", folder + "/missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::EnvGuard env;
    for (auto [name, value] :
         {std::pair{"SSL_CERT_FILE", c.file}, std::pair{"SSL_CERT_DIR", c.folders}}) {
      if (value.empty())
        env.unset(name);
      else
        env.set(name, value);
    }
    HttpClient client(quick());
    HttpRequest request;
    request.url = server.url("127.0.0.1");
    Result<HttpResponse> reply = client.send(request);
    ASSERT_FALSE(reply);
    EXPECT_NE(reply.error().find("TLS failure"), std::string::npos) << reply.error();
  }
}

}  // namespace
}  // namespace velmora
