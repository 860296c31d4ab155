// The HTTP side of the browser interface over real loopback sockets: the reader's limits,
// the Host and Origin rules, the page files, the access check and the connection cap.
#include <gtest/gtest.h>

#include <filesystem>

#include "harness/web/access.h"
#include "harness/web/request.h"
#include "web_fixture.h"

namespace velmora::harness::testing {
namespace {

TEST_F(WebServerTest, ReaderLimitsAreEnforced) {
  start();
  std::string host = "Host: 127.0.0.1\r\nx-kelm-token: " + std::string(kToken) + "\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    int status;           // 0: closed without a response
    std::string in_body;  // a piece the answer must hold
  };
  std::string two_mib(RequestLimits::kBodyBytes, ' ');
  two_mib.replace(0, 2, "{}");
  std::vector<Case> cases = {
      {"body of exactly 2 MiB is read",
       "POST /api/stop HTTP/1.1\r\n" + host + "Content-Length: 2097152\r\n\r\n" + two_mib, 200,
       "\"ok\":true"},
      {"body above 2 MiB closes silently",
       "POST /api/stop HTTP/1.1\r\n" + host + "Content-Length: 2097153\r\n\r\n{}", 0, ""},
      {"length with plus sign",
       "POST /api/test HTTP/1.1\r\n" + host + "Content-Length: +16\r\n\r\n{\"provider\":\"x\"}",
       400, "unknown provider 'x'"},
      {"negative length reads no body",
       "GET /api/sessions HTTP/1.1\r\n" + host + "Content-Length: -1\r\n\r\n{{{", 200, "["},
      {"letters read no body",
       "GET /api/sessions HTTP/1.1\r\n" + host + "Content-Length: abc\r\n\r\n{{{", 200, "["},
      {"empty length reads no body",
       "GET /api/sessions HTTP/1.1\r\n" + host + "Content-Length:\r\n\r\n{{{", 200, "["},
      {"short body closes silently",
       "POST /api/stop HTTP/1.1\r\n" + host + "Content-Length: 10\r\n\r\n{}", 0, ""},
      {"one-word request line", "GET\r\n\r\n", 0, ""},
      {"empty request", "", 0, ""},
      {"request line not UTF-8", "GET /\xff HTTP/1.1\r\n\r\n", 0, ""},
      {"header not UTF-8", "GET / HTTP/1.1\r\nX: \xc3\r\n\r\n", 0, ""},
      {"body not JSON on a reading route",
       "GET /api/state HTTP/1.1\r\n" + host + "Content-Length: 1\r\n\r\n{", 400, "invalid JSON: "},
  };
  for (const Case& c : cases) {
    int fd = connect_to(port_);
    ASSERT_GE(fd, 0);
    send_text(fd, c.bytes);
    if (c.status == 0 || std::string_view(c.name).starts_with("short")) ::shutdown(fd, SHUT_WR);
    HttpReply reply = parse_reply(read_to_end(fd));
    ::close(fd);
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_NE(reply.body.find(c.in_body), std::string::npos) << c.name << ": " << reply.body;
  }
}

TEST_F(WebServerTest, LongLinesAndManyHeadersAreCutNotRefused) {
  start();
  // A 20,000-byte target: the first 16384 bytes are the request line, the rest a header
  // line without a colon; the request is still answered.
  std::string target = "/api/sessions?" + std::string(20000 - 14, 'q');
  HttpReply cut =
      raw("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nx-kelm-token: " + kToken + "\r\n\r\n");
  EXPECT_EQ(cut.status, 200) << cut.raw.substr(0, 200);

  // 100 header lines end the headers: a Content-Length among them still reads the body from
  // the 101st line on, and a token given after the hundredth line is not seen.
  std::string many =
      "POST /api/test HTTP/1.1\r\nHost: 127.0.0.1\r\nx-kelm-token: " + std::string(kToken) +
      "\r\nContent-Length: 16\r\n";
  for (int i = 0; i < 97; ++i) many += "no colon here\r\n";
  HttpReply body_after = raw(many + "{\"provider\":\"x\"}");
  EXPECT_EQ(body_after.status, 400);
  EXPECT_NE(body_after.body.find("unknown provider"), std::string::npos) << body_after.body;

  std::string late = "GET /api/sessions HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (int i = 0; i < 99; ++i) late += "X-Filler: " + std::to_string(i) + "\r\n";
  HttpReply unseen = raw(late + "x-kelm-token: " + kToken + "\r\n\r\n");
  EXPECT_EQ(unseen.status, 401);
}

TEST_F(WebServerTest, TheLastTokenHeaderCountsInAnyLetterCase) {
  start();
  HttpReply reply =
      raw(std::string("GET /api/sessions HTTP/1.1\r\nHost: localhost\r\nx-kelm-token: wrong\r\n") +
          "X-KELM-Token: " + kToken + "\r\n\r\n");
  EXPECT_EQ(reply.status, 200);
  HttpReply wrong_last =
      raw(std::string("GET /api/sessions HTTP/1.1\r\nHost: localhost\r\nx-kelm-token: ") + kToken +
          "\r\nX-Kelm-Token: wrong\r\n\r\n");
  EXPECT_EQ(wrong_last.status, 401);
}

TEST_F(WebServerTest, ATricklingClientIsCutOffByTheRequestDeadline) {
  server_->tuning.receive_timeout = std::chrono::milliseconds(2000);
  server_->tuning.request_deadline = std::chrono::milliseconds(300);
  start();
  int fd = connect_to(port_);
  ASSERT_GE(fd, 0);
  // One byte every 100 ms never lets a single receive time out; the whole request must.
  std::string seen;
  bool closed = false;
  for (int i = 0; i < 100 && !closed; ++i) {
    if (!send_text(fd, "G")) closed = true;
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 100) > 0) {
      char byte;
      closed = ::recv(fd, &byte, 1, 0) <= 0;
    }
  }
  ::close(fd);
  EXPECT_TRUE(closed);
}

TEST(HostAndOrigin, RulesAsATable) {
  struct Case {
    bool loopback;
    std::optional<std::string> host;
    std::optional<std::string> origin;
    bool allowed;
  };
  std::vector<Case> cases = {
      {true, "127.0.0.1", {}, true},
      {true, "localhost:8787", {}, true},
      {true, "[::1]", {}, true},
      {true, "[::1]:8787", {}, true},
      {true, "::1", {}, false},
      {true, "[::1]x", {}, false},
      {true, "LOCALHOST:8787", {}, false},
      {true, "evil.example:8787", {}, false},
      {true, "127.0.0.1.evil.example", {}, false},
      {true, {}, {}, false},
      {true, "localhost:8787", "http://localhost:8787", true},
      {true, "localhost:8787", "https://localhost:8787", true},
      {true, "localhost:8787", "http://LOCALHOST:8787", false},
      {true, "localhost:8787", "http://localhost:8788", false},
      {true, "localhost:8787", "null", false},
      {false, "anything.example", {}, true},
      {false, "anything.example", "http://anything.example", true},
      {false, "anything.example", "http://evil.example", false},
      {false, {}, "http://", true},
  };
  for (const Case& c : cases) {
    HttpRequest request;
    if (c.host) request.headers["host"] = *c.host;
    if (c.origin) request.headers["origin"] = *c.origin;
    EXPECT_EQ(host_and_origin_allowed(request, c.loopback), c.allowed)
        << "host " << c.host.value_or("(none)") << " origin " << c.origin.value_or("(none)")
        << " loopback " << c.loopback;
  }
}

TEST(SecretEquals, NeedsSameLengthAndBytes) {
  struct Case {
    const char* given;
    const char* expected;
    bool equal;
  };
  for (const Case& c : std::vector<Case>{{"abc", "abc", true},
                                         {"abc", "abd", false},
                                         {"ab", "abc", false},
                                         {"abcd", "abc", false},
                                         {"", "", true},
                                         {"xbc", "abc", false}}) {
    EXPECT_EQ(secret_equals(c.given, c.expected), c.equal) << c.given << " vs " << c.expected;
  }
}

TEST(ContentLength, ParsedAsTheReaderDoes) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> value;
  };
  for (const Case& c : std::vector<Case>{{"5", 5},
                                         {"+5", 5},
                                         {"", std::nullopt},
                                         {"+", std::nullopt},
                                         {"-1", std::nullopt},
                                         {"1a", std::nullopt},
                                         {"18446744073709551615", UINT64_MAX},
                                         {"18446744073709551616", std::nullopt}}) {
    EXPECT_EQ(parse_content_length(c.text), c.value) << c.text;
  }
}

// The scan finds the end of a head where the reader does, whether the bytes come one at a
// time or all at once: after the blank line, after the hundredth header line, at the cuts
// of over-long lines, and at the first byte past 64 KiB of head.
TEST(HeadScan, WholeWhereTheReaderNeedsNoMore) {
  std::string hundred = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < 100; ++i) hundred += "X-F: 1\r\n";
  std::string big = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < 5; ++i) big += "X: " + std::string(16000, 'f') + "\r\n";
  struct Case {
    const char* name;
    std::string head;   // whole once all of it has come
    std::string after;  // body or bytes the reader never takes as head
    bool whole;
  };
  std::vector<Case> cases = {
      {"CR LF lines", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", "{}", true},
      {"LF lines", "GET / HTTP/1.1\nHost: a\n\n", "{}", true},
      {"a blank line of blanks", "GET / HTTP/1.1\r\nHost: a\r\n \t\r\n", "{}", true},
      {"no header at all", "GET / HTTP/1.1\r\n\r\n", "", true},
      {"a request line cut at 16384 bytes", "GET /" + std::string(20000, 'q') + " HTTP/1.1\r\n\r\n",
       "", true},
      {"the hundredth header line", hundred, "X-Late: 1\r\n\r\n", true},
      {"the first byte past 64 KiB", big.substr(0, RequestLimits::kHeadBytes + 1),
       big.substr(RequestLimits::kHeadBytes + 1), true},
      {"no blank line yet", "GET / HTTP/1.1\r\nHost: a\r\n", "", false},
  };
  for (const Case& c : cases) {
    std::string bytes = c.head + c.after;
    HeadScan one_by_one;
    std::size_t whole_at = std::string::npos;
    for (std::size_t size = 1; size <= bytes.size() && whole_at == std::string::npos; ++size) {
      if (one_by_one.whole(std::string_view(bytes).substr(0, size))) whole_at = size;
    }
    EXPECT_EQ(whole_at, c.whole ? c.head.size() : std::string::npos) << c.name;
    EXPECT_EQ(HeadScan().whole(bytes), c.whole) << c.name;
  }
}

TEST_F(WebServerTest, PagesCarryThePolicyOnHtmlOnly) {
  start();
  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string type;
    bool policy;
  };
  std::vector<Case> cases = {
      {"GET", "/", 200, "text/html; charset=utf-8", true},
      {"GET", "/index.html?x=1", 200, "text/html; charset=utf-8", true},
      {"GET", "/assets/app.js", 200, "text/javascript; charset=utf-8", false},
      {"GET", "/assets/style.css", 200, "text/css; charset=utf-8", false},
      {"GET", "/assets/App.js", 404, "application/json", false},
      {"GET", "/assets/missing.js", 404, "application/json", false},
      {"HEAD", "/", 404, "application/json", false},
      {"POST", "/", 404, "application/json", false},
      {"GET", "/api", 404, "application/json", false},
      {"GET", "/elsewhere", 404, "application/json", false},
  };
  for (const Case& c : cases) {
    HttpReply reply = call(c.method, c.target, "", "", false);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(reply.headers["Content-Type"], c.type) << c.target;
    EXPECT_EQ(reply.headers.count("Content-Security-Policy") == 1, c.policy) << c.target;
    EXPECT_EQ(reply.headers["Cache-Control"], "no-store");
    EXPECT_EQ(reply.headers["X-Content-Type-Options"], "nosniff");
    EXPECT_EQ(reply.headers["Connection"], "close");
    EXPECT_EQ(reply.headers["Content-Length"], std::to_string(reply.body.size()));
  }
  HttpReply page = call("GET", "/", "", "", false);
  EXPECT_NE(page.body.find("fixture page"), std::string::npos);
  EXPECT_EQ(page.headers["Content-Security-Policy"],
            "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; connect-src "
            "'self'; "
            "img-src data:; frame-ancestors 'none'; base-uri 'none'; form-action 'none'");
}

TEST_F(WebServerTest, ApiPathsNeedTheToken) {
  start();
  struct Case {
    std::string method;
    std::string target;
    bool token;
    int status;
  };
  std::vector<Case> cases = {
      {"GET", "/api/", false, 401},
      {"GET", "/api/sessions", false, 401},
      {"GET", "/api/auth", false, 200},
      {"POST", "/api/login", false, 404},  // no sign-in configured
      {"GET", "/api/", true, 404},
      {"get", "/api/sessions", true, 404},
  };
  for (const Case& c : cases) {
    HttpReply reply = call(c.method, c.target, "", "", c.token);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target;
  }
  EXPECT_EQ(call("GET", "/api/sessions", "", "x-kelm-token: nope\r\n", false).body,
            "{\"error\":\"missing or wrong token\"}");
  EXPECT_EQ(call("GET", "/api/sessions", "", "Origin: http://evil.example\r\n").body,
            "{\"error\":\"forbidden host or origin\"}");
}

bool unproven_is_empty(WebServer& server) {
  MutexLock lock(server.unproven_mutex);
  return server.unproven.empty();
}

// Connections a test holds open, closed however the test ends, so that the server's
// threads serving them end with it.
struct HeldConnections {
  std::vector<int> fds;
  HeldConnections() = default;
  HeldConnections(const HeldConnections&) = delete;
  HeldConnections& operator=(const HeldConnections&) = delete;
  ~HeldConnections() { close_all(); }
  void close_all() {
    for (int fd : fds) ::close(fd);
    fds.clear();
  }
};

TEST_F(WebServerTest, TheSixtyFifthConnectionReadsItsRefusalWhenAllHaveShownAToken) {
  // The first holders must still be waiting when the last one comes, however slowly a busy
  // machine starts the threads that serve them.
  server_->tuning.receive_timeout = std::chrono::hours(1);
  server_->tuning.request_deadline = std::chrono::hours(1);
  start();
  // Each holder has shown the token and waits for its body to arrive.
  HeldConnections held;
  for (int i = 0; i < 64; ++i) {
    int fd = connect_to(port_);
    ASSERT_GE(fd, 0);
    send_text(fd, "POST /api/stop HTTP/1.1\r\nHost: 127.0.0.1\r\nx-kelm-token: " +
                      std::string(kToken) + "\r\nContent-Length: 10\r\n\r\n");
    held.fds.push_back(fd);
  }
  // Each holder is served by a thread of its own, started one after the other: on a busy
  // machine under a sanitizer that takes tens of seconds.
  ASSERT_TRUE(
      wait_for([&] { return server_->connections.load() == 64 && unproven_is_empty(*server_); },
               std::chrono::minutes(5)));
  int extra = connect_to(port_);
  ASSERT_GE(extra, 0);
  // The refused client has sent a request the server never reads; it must still get the
  // whole answer rather than a reset.
  send_text(extra, request_text("GET", "/api/sessions"));
  HttpReply refused = parse_reply(read_to_end(extra));
  ::close(extra);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, "{\"error\":\"too many connections\"}");

  ::close(held.fds.back());
  held.fds.pop_back();
  ASSERT_TRUE(wait_for([&] { return server_->connections.load() == 63; }));
  EXPECT_EQ(call("GET", "/api/sessions").status, 200);
}

// Slow clients without a token that take every slot, and connect again whenever they are
// cut, must not keep the owner's requests (with the token, or for the page) from an answer.
TEST_F(WebServerTest, SlowClientsWithoutATokenCannotKeepTheOwnerOut) {
  start();
  constexpr int kSlow = 80;
  auto slow_client = [&] {
    int fd = connect_to(port_);
    if (fd >= 0) send_text(fd, "GET /assets/app.js HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
    return fd;
  };
  std::vector<int> slow;
  for (int i = 0; i < kSlow; ++i) slow.push_back(slow_client());
  int answered = 0;
  for (int round = 0; round < 20; ++round) {
    // Cut clients come back at once.
    for (int& fd : slow) {
      pollfd entry{fd, POLLIN, 0};
      if (fd >= 0 && ::poll(&entry, 1, 0) == 0) continue;
      if (fd >= 0) ::close(fd);
      fd = slow_client();
    }
    HttpReply reply =
        round % 2 == 0 ? call("GET", "/api/sessions") : call("GET", "/", "", "", false);
    if (reply.status == 200) ++answered;
    EXPECT_LE(server_->connections.load(), server_->tuning.max_connections_with_cut);
  }
  EXPECT_EQ(answered, 20);
  for (int fd : slow) {
    if (fd >= 0) ::close(fd);
  }
}

// Without a token a request is held to a small head and body; with it the full limits hold.
TEST_F(WebServerTest, RequestsWithoutATokenAreHeldToSmallLimits) {
  server_->credentials = SignInCredentials{"bob", "secret-password"};
  start();
  std::string big_headers;
  for (int i = 0; i < 5; ++i)
    big_headers += "X-Fill-" + std::to_string(i) + ": " + std::string(16000, 'f') + "\r\n";
  std::string open_body(RequestLimits::kOpenBodyBytes, ' ');
  open_body.replace(0, 2, "{}");
  std::string over_open_body = open_body + " ";
  struct Case {
    const char* name;
    std::string bytes;
    int status;  // 0: closed without a response
  };
  std::vector<Case> cases = {
      {"80 kB of headers without a token",
       request_text("GET", "/api/sessions", "", big_headers, false), 0},
      {"80 kB of headers even with a token", request_text("GET", "/api/sessions", "", big_headers),
       0},
      {"a sign-in body of 64 KiB is read", request_text("POST", "/api/login", open_body, "", false),
       401},
      {"a sign-in body above 64 KiB is not",
       request_text("POST", "/api/login", over_open_body, "", false), 0},
      {"a wrong token with a large body",
       request_text("POST", "/api/stop", over_open_body, "x-kelm-token: wrong\r\n", false), 0},
      {"the token lifts the body limit", request_text("POST", "/api/stop", over_open_body), 200},
  };
  for (const Case& c : cases) {
    int fd = connect_to(port_);
    ASSERT_GE(fd, 0);
    send_text(fd, c.bytes);
    HttpReply reply = parse_reply(read_to_end(fd));
    ::close(fd);
    EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.raw.substr(0, 200);
  }
}

std::size_t entries_in(const char* folder) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++count;
  return count;
}

TEST_F(WebServerTest, ConnectionsGiveBackTheirThreadsAndDescriptors) {
  std::size_t descriptors = entries_in("/proc/self/fd");
  start();
  // Counted with the accept loop running: a sanitizer's runtime starts a thread of its own
  // beside the first one the program starts.
  std::size_t threads = entries_in("/proc/self/task");
  std::vector<std::thread> clients;
  for (int c = 0; c < 16; ++c) {
    clients.emplace_back([&] {
      for (int i = 0; i < 25; ++i) call("GET", i % 2 ? "/api/sessions" : "/assets/app.js");
    });
  }
  for (std::thread& t : clients) t.join();
  // Served threads wait a moment for another connection, then end.
  EXPECT_TRUE(
      wait_for([&] { return entries_in("/proc/self/task") <= threads; }, std::chrono::seconds(30)))
      << entries_in("/proc/self/task") << " threads, " << threads << " before";
  EXPECT_TRUE(wait_for([&] { return entries_in("/proc/self/fd") <= descriptors; },
                       std::chrono::seconds(30)))
      << entries_in("/proc/self/fd") << " descriptors, " << descriptors << " before";
  EXPECT_EQ(server_->connections.load(), 0u);
}

// Threads that have served wait for the next connection, one of them on the listener and
// the others behind it. A burst must not find them all asleep: when the one woken to lead
// takes a waiting connection straight away, another must lead in its place, or the rest of
// the burst waits out the idle wait of those asleep (an hour here, so that only the
// server's own design can answer in time; the waits below give up after 20 s).
TEST_F(WebServerTest, ABurstOfConnectionsIsTakenWhileServedThreadsWaitBehindTheLeader) {
  server_->tuning.idle_thread_wait = std::chrono::hours(1);
  server_->tuning.receive_timeout = std::chrono::hours(1);
  server_->tuning.request_deadline = std::chrono::hours(1);
  start();
  const std::string held_request =
      "POST /api/stop HTTP/1.1\r\nHost: 127.0.0.1\r\nx-kelm-token: " + std::string(kToken) +
      "\r\nContent-Length: 10\r\n\r\n";
  constexpr std::size_t kBurst = 6;
  HeldConnections held;
  // Each held connection keeps a thread, so the server starts a spare for each; once they
  // end, those threads wait, one leading and the others following.
  for (std::size_t i = 0; i < kBurst; ++i) {
    int fd = connect_to(port_);
    ASSERT_GE(fd, 0);
    held.fds.push_back(fd);
    send_text(fd, held_request);
    ASSERT_TRUE(wait_for([&] { return server_->connections.load() == held.fds.size(); }));
  }
  held.close_all();
  ASSERT_TRUE(wait_for([&] { return server_->connections.load() == 0; }));

  // The burst: every connection becomes ready to take at once (the listener hands a
  // connection over only once its first bytes have come).
  for (std::size_t i = 0; i < kBurst; ++i) {
    int fd = connect_to(port_);
    ASSERT_GE(fd, 0);
    held.fds.push_back(fd);
  }
  for (int fd : held.fds) send_text(fd, held_request);
  bool all_taken = wait_for([&] { return server_->connections.load() == kBurst; });
  EXPECT_TRUE(all_taken) << server_->connections.load() << " of " << kBurst << " connections taken";
  EXPECT_EQ(call("GET", "/api/sessions").status, 200);
}

// Clients that keep their request heads coming and never finish them must not take the
// threads that answer the owner: however many of them wait, the owner is answered while
// they do, and they wait without a thread each. Their heads may take an hour here, so
// nothing but the server's own design can answer the owner while they are held (the
// owner's reads give up only after 20 s without a byte, far beyond what an answer needs).
TEST_F(WebServerTest, ClientsStillSendingTheirHeadsHoldNoThreads) {
  server_->tuning.head_deadline = std::chrono::hours(1);
  server_->tuning.receive_timeout = std::chrono::hours(1);
  server_->tuning.request_deadline = std::chrono::hours(1);
  server_->tuning.max_connections = 1000;  // none is cut to make room
  server_->tuning.max_connections_with_cut = 1000;
  std::size_t threads = entries_in("/proc/self/task");
  start();
  constexpr std::size_t kSlow = 100;
  std::vector<int> slow;
  for (std::size_t i = 0; i < kSlow; ++i) {
    int fd = connect_to(port_);
    ASSERT_GE(fd, 0);
    send_text(fd, "GET /api/sessions HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
    slow.push_back(fd);
  }
  ASSERT_TRUE(wait_for([&] { return server_->connections.load() == kSlow; }));

  struct Case {
    const char* name;
    std::string bytes;
    int status;
  };
  std::vector<Case> owner = {
      {"an API request with the token", request_text("GET", "/api/sessions"), 200},
      {"the page", request_text("GET", "/", "", "", false), 200},
      {"the sign-in state", request_text("GET", "/api/auth", "", "", false), 200},
  };
  for (const Case& c : owner) EXPECT_EQ(raw(c.bytes).status, c.status) << c.name;
  // Spare accepting threads started by the burst of connections end after their idle wait;
  // what stays is a few threads, not one per waiting client.
  EXPECT_TRUE(wait_for([&] { return entries_in("/proc/self/task") < threads + 10; }))
      << entries_in("/proc/self/task") << " threads while " << kSlow << " heads are coming, "
      << threads << " before";

  // Each is served once its head is whole.
  for (int fd : slow) send_text(fd, "1\r\nx-kelm-token: " + std::string(kToken) + "\r\n\r\n");
  for (int fd : slow) {
    EXPECT_EQ(parse_reply(read_to_end(fd)).status, 200);
    ::close(fd);
  }
}

// A head that comes in pieces is served once it is whole, as the reader takes a whole
// head: up to a blank line (CR LF or LF, blanks allowed), the hundredth header line, or
// the client's end of sending.
TEST_F(WebServerTest, HeadsThatComeInPiecesAreServedOnceWhole) {
  start();
  std::string token = "x-kelm-token: " + std::string(kToken) + "\r\n";
  std::string hundred = "GET /api/sessions HTTP/1.1\r\nHost: 127.0.0.1\r\n" + token;
  for (int i = 0; i < 98; ++i) hundred += "X-Filler: " + std::to_string(i) + "\r\n";
  struct Case {
    const char* name;
    std::string first, rest;
    bool end_sending;
    int status;
  };
  std::vector<Case> cases = {
      {"cut inside a line", "GET /api/sess",
       "ions HTTP/1.1\r\nHost: 127.0.0.1\r\n" + token + "\r\n", false, 200},
      {"cut between CR and LF", "GET /api/sessions HTTP/1.1\r\nHost: 127.0.0.1\r\n" + token + "\r",
       "\n", false, 200},
      {"lines ended by LF alone", "GET /api/sessions HTTP/1.1\nHost: 127.0.0.1\n",
       "x-kelm-token: " + std::string(kToken) + "\n\n", false, 200},
      {"a blank line of spaces", "GET /api/sessions HTTP/1.1\r\n" + token,
       "Host: 127.0.0.1\r\n   \r\n", false, 200},
      {"the hundredth header line", hundred.substr(0, 200), hundred.substr(200), false, 200},
      {"ended by the client", "GET /api/sessions HTTP/1.1\r\n", "Host: 127.0.0.1\r\n" + token, true,
       200},
      {"a body that comes later",
       "POST /api/test HTTP/1.1\r\nHost: 127.0.0.1\r\n" + token +
           "Content-Length: 16\r\n\r\n{\"provider\"",
       ":\"x\"}", false, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = connect_to(port_);
    ASSERT_GE(fd, 0);
    send_text(fd, c.first);
    // The server has taken the connection with only the first piece.
    ASSERT_TRUE(wait_for([&] { return server_->connections.load() == 1; }));
    send_text(fd, c.rest);
    if (c.end_sending) ::shutdown(fd, SHUT_WR);
    HttpReply reply = parse_reply(read_to_end(fd));
    ::close(fd);
    EXPECT_EQ(reply.status, c.status) << reply.raw.substr(0, 200);
    ASSERT_TRUE(wait_for([&] { return server_->connections.load() == 0; }));
  }
}

// Reads until the server ends the connection; false when it resets it instead (or, as a
// safety limit only, nothing arrives for 20 seconds).
bool read_until_closed(int fd, std::string& out) {
  char buffer[65536];
  for (;;) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 20000) <= 0) return false;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

// A connection carries one request: the answer says "Connection: close" and the server
// ends the connection after it, even when the client asked to keep it (HTTP/1.1 does by
// default). A second request sent right behind the first on the same connection gets no
// answer at all.
TEST_F(WebServerTest, EveryAnswerEndsItsConnection) {
  start();
  std::string token = "x-kelm-token: " + std::string(kToken) + "\r\n";
  auto get = [&](const std::string& version, const std::string& extra) {
    return "GET /api/sessions " + version + "\r\nHost: 127.0.0.1\r\n" + token + extra + "\r\n";
  };
  std::string body = "{\"provider\":\"x\"}";
  std::string second = "GET /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  std::vector<Case> cases = {
      {"HTTP/1.1 without a Connection header", get("HTTP/1.1", ""), 200},
      {"HTTP/1.1 asking for keep-alive", get("HTTP/1.1", "Connection: keep-alive\r\n"), 200},
      {"HTTP/1.0 asking for keep-alive", get("HTTP/1.0", "Connection: keep-alive\r\n"), 200},
      {"a page", "GET /assets/app.js HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 200},
      {"a refusal", "GET /api/sessions HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 401},
      {"a request with a body",
       "POST /api/test HTTP/1.1\r\nHost: 127.0.0.1\r\n" + token +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
       400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = connect_to(port_);
    ASSERT_GE(fd, 0);
    send_text(fd, c.request + second);
    std::string answer;
    EXPECT_TRUE(read_until_closed(fd, answer)) << answer;
    ::close(fd);
    HttpReply reply = parse_reply(answer);
    EXPECT_EQ(reply.status, c.status) << answer;
    EXPECT_EQ(reply.headers["Connection"], "close");
    // The body is exactly the announced length: nothing of an answer to the second request.
    EXPECT_EQ(reply.headers["Content-Length"], std::to_string(reply.body.size()));
    EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << answer;
  }
}

}  // namespace
}  // namespace velmora::harness::testing
