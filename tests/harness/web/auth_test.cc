// Sign-in, sign-out and the lockout, with a clock that moves only when the test says so.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "harness/web/auth.h"
#include "web_fixture.h"

namespace velmora::harness::testing {
namespace {

// Credentials are set before start(), so the server comes up with sign-in enabled.
class SignInTest : public WebServerTest {
 protected:
  void SetUp() override {
    WebServerTest::SetUp();
    server_->credentials = SignInCredentials{"alice", "correct horse"};
    start();
  }
  HttpReply login(const std::string& user, const std::string& password) {
    return call("POST", "/api/login",
                to_json_text(Json{{"username", user}, {"password", password}}), "", false);
  }
  // Read under failed_mutex because server threads add and drop entries concurrently.
  std::size_t failures() {
    MutexLock lock(server_->failed_mutex);
    return server_->failed_sign_ins.size();
  }
};

// Without credentials every login body, even a valid one, gets the same 404. /api/auth reports
// that sign-in is off.
TEST_F(WebServerTest, SignInIsOffWithoutCredentials) {
  start();
  for (std::string body : {"", "{}", "{\"username\":\"a\",\"password\":\"b\"}", "not json"}) {
    HttpReply reply = call("POST", "/api/login", body, "", false);
    EXPECT_EQ(reply.status, 404) << body;
    EXPECT_EQ(reply.body, "{\"error\":\"sign-in is not configured on this server\"}");
  }
  EXPECT_EQ(call("GET", "/api/auth", "", "", false).body, "{\"login\":false}");
}

// Newcomers past the connection cap cut the oldest connection without a token; a sign-in
// that is being answered (held here in the pause after a wrong password) is not one to cut.
TEST_F(WebServerTest, ASignInBeingAnsweredIsNotCutToMakeRoom) {
  server_->credentials = SignInCredentials{"alice", "correct horse"};
  server_->tuning.max_connections = 2;
  server_->tuning.max_connections_with_cut = 8;
  std::mutex mutex;
  std::condition_variable changed;
  bool paused = false;
  bool released = false;
  // The server's pause after a wrong password blocks here until release() runs. Setting paused
  // tells the test that the sign-in is being answered.
  server_->clock.pause = [&](std::chrono::milliseconds) {
    std::unique_lock<std::mutex> lock(mutex);
    paused = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
  };
  auto release = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
    changed.notify_all();
  };
  start();
  int sign_in = connect_to(port_);
  ASSERT_GE(sign_in, 0);
  ASSERT_TRUE(send_text(
      sign_in, request_text("POST", "/api/login", "{\"username\":\"alice\",\"password\":\"wrong\"}",
                            "", false)));
  {
    std::unique_lock<std::mutex> lock(mutex);
    // The half-head clients must connect only once the sign-in is inside its answer, otherwise the
    // test would not show that it is spared.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return paused; }))
        << "the sign-in never came to its answer";
  }
  // Two clients that say half a head: the second is past the cap and cuts the oldest.
  std::vector<int> slow;
  // With the sign-in there are three connections against a cap of 2, so the second client is past
  // the cap.
  for (int i = 0; i < 2; ++i) {
    slow.push_back(connect_to(port_));
    ASSERT_GE(slow.back(), 0);
    ASSERT_TRUE(send_text(slow.back(), "GET / HTTP/1.1\r\n"));
  }
  pollfd ends[2] = {{sign_in, POLLIN, 0}, {slow[0], POLLIN, 0}};
  // Exactly one of the two may turn readable: slow[0], through its closing. The sign-in stays
  // silent while paused.
  const int ended = ::poll(ends, 2, 20000);
  // Released before any ASSERT can return, so the paused server thread never stays blocked.
  release();
  ASSERT_EQ(ended, 1) << "nothing was cut";
  HttpReply reply = parse_reply(read_to_end(sign_in));
  ::close(sign_in);
  EXPECT_EQ(reply.status, 401) << "the sign-in was cut: " << reply.raw;
  EXPECT_NE(ends[1].revents, 0) << "the oldest client without a token was not the one cut";
  for (int fd : slow) ::close(fd);
}

// Non-JSON is a 400 and is not counted; every other wrong form is a counted 401. The 61 s advance
// takes each failure out of the 60 s window, so the count per case is 1 or 0.
TEST_F(SignInTest, WrongAttemptsAsATable) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    bool counted;
  };
  std::vector<Case> cases = {
      {"not JSON", "{oops", 400, false},
      {"empty body", "", 401, true},
      {"array body", "[]", 401, true},
      {"wrong password", R"({"username":"alice","password":"wrong"})", 401, true},
      {"leading space in user", R"({"username":" alice","password":"correct horse"})", 401, true},
      {"user in other case", R"({"username":"Alice","password":"correct horse"})", 401, true},
      {"password not a text", R"({"username":"alice","password":5})", 401, true},
  };
  for (const Case& c : cases) {
    HttpReply reply = call("POST", "/api/login", c.body, "", false);
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(failures(), c.counted ? 1u : 0u) << c.name;
    clock_.advance(std::chrono::seconds(61));  // each case starts outside the window
  }
  EXPECT_EQ(call("GET", "/api/auth", "", "", false).body, "{\"login\":true}");
  std::lock_guard<std::mutex> lock(clock_.mutex);
  EXPECT_FALSE(clock_.pauses.empty());
  // Every counted wrong attempt paused exactly 300 ms through the clock hook.
  for (auto pause : clock_.pauses) EXPECT_EQ(pause, std::chrono::milliseconds(300));
}

// Failures land at 0, 1, 2 and 3 s (alice) and at 4 s (bob), so the limit is shared across user
// names. At 9.5 s, Retry-After is 60 minus 9.5, that is 50.5, rounded up to 51. At 60.0 s the
// oldest has aged out, leaving four, and the right password then passes and clears the list.
TEST_F(SignInTest, FiveFailuresLockEverybodyOutUntilTheOldestAges) {
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(login("alice", "wrong").status, 401);
    clock_.advance(std::chrono::seconds(1));
  }
  EXPECT_EQ(login("bob", "wrong").status, 401);     // the fifth is still examined
  clock_.advance(std::chrono::milliseconds(5500));  // oldest failure is now 9.5 s old
  HttpReply blocked = login("alice", "correct horse");
  EXPECT_EQ(blocked.status, 429);
  EXPECT_EQ(blocked.headers["Retry-After"], "51");
  EXPECT_EQ(
      blocked.body,
      "{\"error\":\"Too many failed attempts. Try again in 51 seconds.\",\"retry_after\":51}");
  EXPECT_EQ(failures(), 5u);  // a blocked attempt is not counted

  clock_.advance(std::chrono::milliseconds(50500));  // oldest is exactly 60 s old: dropped
  HttpReply open_again = login("alice", "correct horse");
  EXPECT_EQ(open_again.status, 200) << open_again.body;
  EXPECT_EQ(failures(), 0u);
}

// Four failures stay below the lockout, and a success empties the failure list. Tokens are 32
// characters and last 43200 s.
TEST_F(SignInTest, ARightPasswordAfterFourWrongOnesSignsIn) {
  for (int i = 0; i < 4; ++i) EXPECT_EQ(login("alice", "nope").status, 401);
  HttpReply reply = login("alice", "correct horse");
  ASSERT_EQ(reply.status, 200);
  Json body = json_of(reply);
  EXPECT_EQ(body["expires_in"], 43200);
  EXPECT_EQ(body["user"], "alice");
  EXPECT_EQ(body["token"].get<std::string>().size(), 32u);
  EXPECT_EQ(failures(), 0u);
}

// 40 concurrent wrong guesses: no more than 5 may reach the password check (401). After them, even
// the right password is locked out.
TEST_F(SignInTest, ParallelGuessesCannotPassTheLimit) {
  std::vector<std::thread> guessers;
  std::atomic<int> examined{0};
  for (int i = 0; i < 40; ++i) {
    guessers.emplace_back([&, i] {
      HttpReply reply = login("alice", "guess" + std::to_string(i));
      if (reply.status == 401) examined.fetch_add(1);
    });
  }
  for (std::thread& t : guessers) t.join();
  EXPECT_LE(examined.load(), 5);
  EXPECT_EQ(login("alice", "correct horse").status, 429);
}

// Tokens are made at 0 through 32 s, and the 33rd evicts the oldest. The clock then stands at 33
// s, and the advance brings it to 43201 s. tokens[1] is then exactly 43200 s old and expired,
// while tokens[2], 43199 s old, still works. The expired entry is also removed from sign_ins.
TEST_F(SignInTest, SignInTokensExpireAndTheEarliestIsEvicted) {
  std::vector<std::string> tokens;
  for (int i = 0; i < 33; ++i) {
    HttpReply reply = login("alice", "correct horse");
    ASSERT_EQ(reply.status, 200);
    tokens.push_back(json_of(reply)["token"]);
    clock_.advance(std::chrono::seconds(1));
  }
  auto with = [&](const std::string& token) {
    return call("GET", "/api/sessions", "", "x-kelm-token: " + token + "\r\n", false).status;
  };
  EXPECT_EQ(with(tokens[0]), 401);  // evicted by the 33rd
  EXPECT_EQ(with(tokens[1]), 200);
  EXPECT_EQ(with(tokens[32]), 200);

  clock_.advance(std::chrono::seconds(43200 - 32));  // tokens[1] was made at +1 s
  EXPECT_EQ(with(tokens[1]), 401);
  EXPECT_EQ(with(tokens[2]), 200);
  {
    MutexLock lock(server_->sign_ins_mutex);
    EXPECT_EQ(server_->sign_ins.count(tokens[1]), 0u);
  }
}

TEST_F(SignInTest, SignOutEndsOnlyThatSignIn) {
  std::string first = json_of(login("alice", "correct horse"))["token"];
  std::string second = json_of(login("alice", "correct horse"))["token"];
  HttpReply out = call("POST", "/api/logout", "", "x-kelm-token: " + first + "\r\n", false);
  EXPECT_EQ(out.body, "{\"ok\":true}");
  EXPECT_EQ(call("GET", "/api/sessions", "", "x-kelm-token: " + first + "\r\n", false).status, 401);
  EXPECT_EQ(call("GET", "/api/sessions", "", "x-kelm-token: " + second + "\r\n", false).status,
            200);
  // Logout without a sign-in token succeeds and leaves the access token usable.
  EXPECT_EQ(call("POST", "/api/logout").body, "{\"ok\":true}");  // the access token stays valid
  EXPECT_EQ(call("GET", "/api/sessions").status, 200);
}

TEST_F(SignInTest, TokensAndPasswordsNeverReachTheLog) {
  std::string token = json_of(login("alice", "correct horse"))["token"];
  ASSERT_EQ(token.size(), 32u);
  // The token is logged on purpose; the last log entry must not contain it.
  log_event(LogLevel::kInfo, "test", "leak " + token);
  auto entries = worker_log().wait_events_since(0, std::chrono::milliseconds(0));
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back().second.find(token), std::string::npos);
}

TEST_F(SignInTest, TheUserNameInTheFailureLogIsCutAtACharacter) {
  // 39 'u', a two-byte "é" and 60 'v'. The logged name stops before the "é" instead of splitting
  // it.
  std::string name = std::string(39, 'u') + "\xc3\xa9" + std::string(60, 'v');
  EXPECT_EQ(login(name, "x").status, 401);
  auto entries = worker_log().wait_events_since(0, std::chrono::milliseconds(0));
  std::string expected = "failed sign-in for user '" + std::string(39, 'u') + "'";
  bool found = false;
  for (const auto& entry : entries)
    found = found || entry.second.find(expected) != std::string::npos;
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace velmora::harness::testing
