// The live log stream: where it starts, what it sends, the cap on streams, the keep-alive
// comment and the end of a stream whose sign-in ended.
#include <gtest/gtest.h>

#include "harness/log.h"
#include "harness/web/events.h"
#include "harness/web/stream.h"
#include "web_fixture.h"

namespace velmora::harness::testing {
namespace {

// The sequence number the log gave a record holding `marker`.
std::uint64_t log_marker(const std::string& marker) {
  // Logs the marker, takes every buffered record at once with no wait, and scans from the newest
  // back, so the latest record holding the marker gives the number. A miss is a non-fatal failure
  // that returns 0.
  log_event(LogLevel::kInfo, "test", marker);
  auto entries = worker_log().wait_events_since(0, std::chrono::milliseconds(0));
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (it->second.find(marker) != std::string::npos) return it->first;
  }
  ADD_FAILURE() << "marker not buffered: " << marker;
  return 0;
}

class EventsTest : public WebServerTest {
 protected:
  void SetUp() override {
    WebServerTest::SetUp();
    // Copied from ping_ here, so a subclass must change ping_ before calling this SetUp, as
    // QuietEventsTest does.
    server_->tuning.event_ping = ping_;
    start();
  }
  std::chrono::milliseconds ping_{200};
  // Sends the request only and returns the socket unread; the caller reads the reply.
  int open_stream(const std::string& query, const std::string& token = kToken) {
    int fd = connect_to(port_);
    send_text(fd, "GET /api/events" + query +
                      " HTTP/1.1\r\nHost: 127.0.0.1\r\nx-kelm-token: " + token + "\r\n\r\n");
    return fd;
  }
  // Opens `count` streams from `since`, each read up to its head, into `streams`.
  void open_streams(std::uint64_t since, int count, std::vector<int>& streams) {
    for (int i = 0; i < count; ++i) {
      int fd = open_stream("?since=" + std::to_string(since));
      std::string seen;
      read_until(fd, seen, "\r\n\r\n");
      // An ASSERT here returns only from this helper, which is why callers wrap it in
      // ASSERT_NO_FATAL_FAILURE.
      ASSERT_EQ(seen.rfind(std::string(kEventStreamHead), 0), 0u) << i;
      streams.push_back(fd);
    }
  }
};

TEST(EventSince, ReadFromTheFirstSincePiece) {
  struct Case {
    std::string query;
    std::uint64_t since;
  };
  // Only the first piece named exactly "since" counts, and a bad, empty, negative or overflowing
  // value gives 0. For example "since=x&since=9" gives 0, while "sinc=7&since=8" gives 8.
  for (const Case& c : std::vector<Case>{{"", 0},
                                         {"since=abc", 0},
                                         {"since=", 0},
                                         {"since=-1", 0},
                                         {"since=+", 0},
                                         {"since=18446744073709551616", 0},
                                         {"since=18446744073709551615", UINT64_MAX},
                                         {"since=+5", 5},
                                         {"x=1&since=7", 7},
                                         {"since=7&since=9", 7},
                                         {"since=x&since=9", 0},
                                         {"sinc=7&since=8", 8},
                                         {"Since=7", 0}}) {
    EXPECT_EQ(parse_since(c.query), c.since) << c.query;
  }
}

TEST_F(EventsTest, RecordsFromSinceThenLiveOnes) {
  std::uint64_t first = log_marker("events-first");
  log_marker("events-second");
  // Starting at the first marker's number replays both buffered markers before any live record.
  int fd = open_stream("?since=" + std::to_string(first));
  std::string seen;
  read_until(fd, seen, "events-second");
  ASSERT_EQ(seen.rfind(std::string(kEventStreamHead), 0), 0u) << seen;
  std::string body = seen.substr(kEventStreamHead.size());
  EXPECT_EQ(body.rfind("data: {", 0), 0u) << body;
  EXPECT_LT(body.find("events-first"), body.find("events-second"));
  // The record just before `first` must not be sent, so replay starts at `since` itself.
  EXPECT_EQ(body.find("\"seq\":" + std::to_string(first - 1) + ","), std::string::npos);

  // Logged after the stream opened, so it can reach the client only as a live record.
  log_marker("events-live");
  read_until(fd, seen, "events-live");
  EXPECT_NE(seen.find("events-live"), std::string::npos);
  ::close(fd);
}

TEST_F(EventsTest, AQuietLogSendsPings) {
  // One past the marker, so no buffered record is replayed.
  std::uint64_t next = log_marker("events-quiet") + 1;
  int fd = open_stream("?since=" + std::to_string(next));
  std::string seen;
  read_until(fd, seen, ": ping\n\n");
  ::close(fd);
  // The exact match proves that only the head and one ping were sent.
  EXPECT_EQ(seen, std::string(kEventStreamHead) + ": ping\n\n");
}

TEST_F(EventsTest, ANinthStreamIsRefusedUntilOneEnds) {
  std::uint64_t next = log_marker("events-cap") + 1;
  std::vector<int> streams;
  ASSERT_NO_FATAL_FAILURE(open_streams(next, 8, streams));
  // The ninth request goes through call(), which reads a whole reply, and the counter stays at 8.
  HttpReply refused = call("GET", "/api/events");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, "{\"error\":\"too many open event streams\"}");
  EXPECT_EQ(server_->event_streams.load(), 8u);

  ::close(streams.back());
  streams.pop_back();
  // The server sees the close on its own schedule, so the test waits for the count instead of
  // reading it at once.
  ASSERT_TRUE(wait_for([&] { return server_->event_streams.load() == 7; }));
  int again = open_stream("?since=" + std::to_string(next));
  std::string seen;
  read_until(again, seen, "\r\n\r\n");
  EXPECT_EQ(seen.rfind(std::string(kEventStreamHead), 0), 0u);
  ::close(again);
  for (int fd : streams) ::close(fd);
}

// A log that stays quiet far longer than the test may run: nothing but the closing of a
// tab can end a stream here.
class QuietEventsTest : public EventsTest {
 protected:
  void SetUp() override {
    // A ten-minute ping means no write can expose a closed socket during the test.
    ping_ = std::chrono::minutes(10);
    EventsTest::SetUp();
  }
};

TEST_F(QuietEventsTest, AClosedTabGivesItsSlotBackWhileTheLogIsQuiet) {
  std::uint64_t next = log_marker("events-quiet-tabs") + 1;
  std::vector<int> streams;
  ASSERT_NO_FATAL_FAILURE(open_streams(next, 8, streams));
  ASSERT_EQ(server_->event_streams.load(), 8u);
  // Two tabs closed, one of them after sending stray bytes, which are not a close.
  send_text(streams[0], "stray bytes");
  ::close(streams[1]);
  ::close(streams[2]);
  // Only the two closed sockets are released: the stray bytes on streams[0] leave its slot held.
  ASSERT_TRUE(wait_for([&] { return server_->event_streams.load() == 6; }));
  for (int i = 0; i < 2; ++i) {
    int again = open_stream("?since=" + std::to_string(next));
    std::string seen;
    read_until(again, seen, "\r\n\r\n");
    EXPECT_EQ(seen.rfind(std::string(kEventStreamHead), 0), 0u) << seen;
    streams.push_back(again);
  }
  // The streams that stayed open still carry new records.
  log_marker("events-after-reload");
  std::string first;
  // streams[0] got stray bytes and still carries records; streams.back() is one of the streams
  // reopened after the closes.
  read_until(streams[0], first, "events-after-reload");
  EXPECT_NE(first.find("events-after-reload"), std::string::npos);
  std::string last;
  read_until(streams.back(), last, "events-after-reload");
  EXPECT_NE(last.find("events-after-reload"), std::string::npos);
  ::close(streams[0]);
  // Indexes 1 and 2 are already closed, so the loop starts at 3 and covers the reopened streams.
  for (std::size_t i = 3; i < streams.size(); ++i) ::close(streams[i]);
  EXPECT_TRUE(wait_for([&] { return server_->event_streams.load() == 0; }));
}

TEST_F(EventsTest, AStreamEndsWithItsSignIn) {
  server_->credentials = SignInCredentials{"bob", "secret-password"};
  Json signed_in = json_of(
      call("POST", "/api/login", R"({"username":"bob","password":"secret-password"})", "", false));
  std::string token = signed_in["token"];
  std::uint64_t next = log_marker("events-signin") + 1;
  // The stream is opened with the session token from the sign-in, not with kToken.
  int fd = open_stream("?since=" + std::to_string(next), token);
  std::string seen;
  // Reading the first ping shows the stream is live before the sign-in ends.
  read_until(fd, seen, ": ping\n\n");
  ASSERT_NE(seen.find(": ping"), std::string::npos);
  EXPECT_EQ(call("POST", "/api/logout", "", "x-kelm-token: " + token + "\r\n", false).status, 200);
  read_to_end(fd);  // returns when the server closes the stream
  ::close(fd);
  // Ending the stream must also give its slot back, bringing the count to 0.
  EXPECT_TRUE(wait_for([&] { return server_->event_streams.load() == 0; }));
}

}  // namespace
}  // namespace velmora::harness::testing
