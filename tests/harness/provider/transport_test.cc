// The request thread, its retries, the body channel and the event-stream framing.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "harness/provider/http.h"
#include "peers/fake_provider.h"
#include "peers/test_ca.h"
#include "provider/fixture.h"
#include "support/closed_port.h"
#include "support/temp_dir.h"

namespace velmora::harness {
namespace {

using testing::fast_tuning;
using testing::ProviderTest;
using testing::retry_events;

class TransportTest : public ProviderTest {
 protected:
  ProviderRequest request() const {
    return ProviderRequest{fake_.url("/v1/messages"), {{"x-probe", "1"}}, R"({"a":1})"};
  }
};

TEST(RetryDelay, LiesBetweenBaseAndTwiceBase) {
  struct Case {
    std::uint32_t k;
    long low, high;
  } cases[] = {{0, 1000, 2000}, {1, 2000, 4000}};
  for (const Case& c : cases) {
    for (int i = 0; i < 20; ++i) {
      long ms = static_cast<long>(retry_delay(std::chrono::milliseconds(1000), c.k).count());
      EXPECT_GE(ms, c.low) << "attempt " << c.k;
      EXPECT_LE(ms, c.high) << "attempt " << c.k;
    }
  }
}

TEST_F(TransportTest, StatusSequencesAreRetriedOrNot) {
  struct Case {
    const char* name;
    std::vector<int> statuses;  // the last one is the final answer
    bool ok;
    std::vector<int> retry_attempts;
  } cases[] = {
      {"503 503 200", {503, 503, 200}, true, {1, 2}},
      {"429 200", {429, 200}, true, {1}},
      {"401", {401}, false, {}},
      {"404", {404}, false, {}},
      {"500 three times", {500, 500, 500}, false, {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fake_.reset());
    Json replies = Json::array();
    for (int status : c.statuses) {
      replies.push_back(
          status == 200 ? Json{{"body", Json{{"ok", true}}}}
                        : Json{{"status", status}, {"body", "failure " + std::to_string(status)}});
    }
    ASSERT_TRUE(fake_.script(replies));
    std::size_t retries_before = retry_events().size();
    Result<Json> reply = request_json(ProviderClient::make(fast_tuning()), request());
    EXPECT_EQ(reply.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*reply, (Json{{"ok", true}}));
    } else {
      int last = c.statuses.back();
      EXPECT_EQ(reply.error(),
                "HTTP " + std::to_string(last) + ": failure " + std::to_string(last));
    }
    std::vector<Json> retries = retry_events();
    std::vector<int> attempts;
    for (std::size_t i = retries_before; i < retries.size(); ++i) {
      attempts.push_back(retries[i]["attempt"].get<int>());
      EXPECT_EQ(retries[i]["lvl"], "warn");
    }
    EXPECT_EQ(attempts, c.retry_attempts);
    EXPECT_EQ(fake_.requests().size(), c.statuses.size());
  }
}

TEST_F(TransportTest, RetryMessageCarriesOnlyTheFirst200BytesOfTheError) {
  std::string body(300, 'e');
  ASSERT_TRUE(fake_.script(Json::array({Json{{"status", 500}, {"body", body}, {"times", 3}}})));
  std::size_t retries_before = retry_events().size();
  Result<Json> reply = request_json(ProviderClient::make(fast_tuning()), request());
  ASSERT_FALSE(reply);
  std::string whole = "HTTP 500: " + body;
  EXPECT_EQ(reply.error(), whole);
  std::vector<Json> retries = retry_events();
  ASSERT_EQ(retries.size(), retries_before + 2);
  std::string message = retries[retries_before]["msg"];
  EXPECT_EQ(message.rfind("request failed (attempt 1/3), retrying in ", 0), 0u) << message;
  EXPECT_EQ(message.substr(message.find("s: ") + 3), whole.substr(0, 200));
}

TEST_F(TransportTest, BodyArrivesInPiecesOfAtMost4096Bytes) {
  std::string body(10000, 'x');
  ASSERT_TRUE(fake_.script(Json::array({Json{{"body", body}}})));
  CancellableReader reader = start_provider_body(ProviderClient::make(fast_tuning()), request());
  std::string got;
  std::vector<char> buffer(65536);
  for (int i = 0; i < 100; ++i) {
    Result<std::size_t> n = reader.read(buffer.data(), buffer.size());
    ASSERT_TRUE(n) << n.error();
    if (*n == 0) break;
    EXPECT_LE(*n, 4096u);
    got.append(buffer.data(), *n);
  }
  EXPECT_EQ(got, body);
}

TEST_F(TransportTest, StopFlagEndsAWaitOnASilentServer) {
  ASSERT_TRUE(fake_.script(Json::array({Json{
      {"stream", true}, {"content", Json::array()}, {"stall_after", 0}, {"stall_ms", 30000}}})));
  ProviderTuning tuning = fast_tuning();
  StopToken stop;
  tuning.stop = stop;
  CancellableReader reader = start_provider_body(ProviderClient::make(tuning), request());
  std::thread stopper([this, stop] {
    // Stop once the request has reached the server (at most 10 s of looking).
    for (int i = 0; i < 500 && fake_.requests().empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop.request();
  });
  char buffer[64];
  Result<std::size_t> n = reader.read(buffer, sizeof buffer);
  stopper.join();
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), "Stopped by user");
}

TEST_F(TransportTest, ReadTimeOutEndsAStalledStreamWithoutRetrying) {
  ProviderTuning tuning = fast_tuning();
  tuning.http.read_timeout = std::chrono::milliseconds(300);
  ASSERT_TRUE(fake_.script(
      Json::array({Json{{"stream", true},
                        {"content", Json::array({Json{{"type", "text"}, {"text", "hi"}}})},
                        {"stall_after", 1},
                        {"stall_ms", 20000}}})));
  CancellableReader reader = start_provider_body(ProviderClient::make(tuning), request());
  Result<std::string> body = reader.read_all();
  ASSERT_FALSE(body);
  EXPECT_NE(body.error().find("timed out"), std::string::npos) << body.error();
  EXPECT_EQ(fake_.requests().size(), 1u);
}

TEST_F(TransportTest, ConnectFailuresAreRetriedAndKeepTheTransportText) {
  const int port = velmora::testing::closed_loopback_port();
  ASSERT_NE(port, 0);
  ProviderRequest r = request();
  r.url = "http://127.0.0.1:" + std::to_string(port) + "/v1/messages";
  std::size_t retries_before = retry_events().size();
  Result<Json> reply = request_json(ProviderClient::make(fast_tuning()), r);
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().find("error sending request"), std::string::npos) << reply.error();
  EXPECT_NE(reply.error().find("connection refused"), std::string::npos) << reply.error();
  EXPECT_EQ(retry_events().size(), retries_before + 2);
}

// A server certificate that no trusted authority signed fails the request at its first
// attempt: unlike a refused connection (above), another attempt meets the same certificate.
TEST(TransportTls, AnUntrustedCertificateIsNotRetried) {
  velmora::testing::TempDir dir;
  velmora::testing::TestCa ca(dir.path());
  if (!ca.problem().empty()) GTEST_SKIP() << ca.problem();
  velmora::testing::FakeProvider fake(
      velmora::testing::FakeProviderTls{ca.server_cert, ca.server_key});
  if (!fake.problem().empty()) GTEST_SKIP() << fake.problem();
  ASSERT_TRUE(fake.script({{"replies", Json::array()}, {"default", {{"body", {{"ok", true}}}}}}));
  struct Case {
    const char* name;
    std::string ca_file;
    bool ok;
  } cases[] = {{"the authority trusted", ca.ca_file, true}, {"not trusted", "", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProviderTuning tuning = fast_tuning();
    tuning.http.ca_file = c.ca_file;
    std::size_t retries_before = retry_events().size();
    Result<Json> reply = request_json(ProviderClient::make(tuning),
                                      ProviderRequest{fake.tls_url("/v1/messages"), {}, "{}"});
    ASSERT_EQ(reply.has_value(), c.ok) << (reply ? "" : reply.error());
    if (!c.ok) {
      EXPECT_NE(reply.error().find("TLS failure"), std::string::npos) << reply.error();
    }
    EXPECT_EQ(retry_events().size(), retries_before);
  }
}

TEST_F(TransportTest, RequestJsonRejectsBadBodies) {
  struct Case {
    Json reply;
    std::string expected_part;
  } cases[] = {
      {Json{{"body", "not json at all"}}, "not valid JSON: parse error at line 1, column 2"},
      {Json{{"body", "{\"a\": 1} trailing"}}, "not valid JSON"},
      {Json{{"body_base64", "Iv/+Ig=="}}, "stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(fake_.script(Json::array({c.reply})));
    Result<Json> reply = request_json(ProviderClient::make(fast_tuning()), request());
    ASSERT_FALSE(reply);
    EXPECT_NE(reply.error().find(c.expected_part), std::string::npos) << reply.error();
  }
}

TEST(BodyChannel, EndingsAsTheReaderSeesThem) {
  {  // A sender dropped without an end marker: a cut body, never a whole one.
    auto [sender, reader] = make_body_channel(std::chrono::milliseconds(5));
    sender.send_chunk("partial");
    { BodySender gone = std::move(sender); }
    Result<std::string> all = reader.read_all();
    ASSERT_FALSE(all);
    EXPECT_EQ(all.error(), "the model's reply stream ended early");
  }
  {  // A failure after some chunks: the chunks, then the failure text unchanged.
    auto [sender, reader] = make_body_channel(std::chrono::milliseconds(5));
    sender.send_chunk("abc");
    sender.send_failure("HTTP 401: nope");
    char buffer[16];
    Result<std::size_t> n = reader.read(buffer, sizeof buffer);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(buffer, *n), "abc");
    Result<std::size_t> failed = reader.read(buffer, sizeof buffer);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "HTTP 401: nope");
  }
  {  // The end marker: the end of the body, also on later reads.
    auto [sender, reader] = make_body_channel(std::chrono::milliseconds(5));
    sender.send_chunk("x");
    sender.send_end();
    Result<std::string> all = reader.read_all();
    ASSERT_TRUE(all);
    EXPECT_EQ(*all, "x");
    char buffer[4];
    EXPECT_EQ(*reader.read(buffer, sizeof buffer), 0u);
  }
  {  // A reader that is gone makes every send fail, so the request thread stops.
    auto [sender, reader] = make_body_channel(std::chrono::milliseconds(5));
    { CancellableReader gone = std::move(reader); }
    EXPECT_FALSE(sender.send_chunk("late"));
    EXPECT_TRUE(sender.receiver_gone());
    EXPECT_TRUE(sender.transfer_cancel()->cancelled());
  }
}

TEST(BodyChannel, StopFlagWaitsUntilTheCurrentChunkIsHandedOut) {
  StopToken stop;
  auto [sender, reader] = make_body_channel(std::chrono::milliseconds(5), stop);
  sender.send_chunk("abcdef");
  char buffer[4];
  ASSERT_EQ(*reader.read(buffer, 2), 2u);
  stop.request();
  Result<std::size_t> rest = reader.read(buffer, 4);
  ASSERT_TRUE(rest);
  EXPECT_EQ(std::string(buffer, *rest), "cdef");
  Result<std::size_t> stopped = reader.read(buffer, 4);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "Stopped by user");
}

// Everything read_stream_event yields from a body fed in pieces of `piece` bytes.
struct Framed {
  std::vector<Json> events;
  bool saw_done = false;
  std::string error;
};

Framed frame(const std::string& body, std::size_t piece) {
  auto [sender, reader] = make_body_channel(std::chrono::milliseconds(5));
  for (std::size_t i = 0; i < body.size(); i += piece) sender.send_chunk(body.substr(i, piece));
  sender.send_end();
  StreamingReader lines(std::move(reader));
  Framed out;
  for (int i = 0; i < 1000; ++i) {
    Result<std::optional<Json>> event = read_stream_event(lines, &out.saw_done);
    if (!event) {
      out.error = event.error();
      break;
    }
    if (!event->has_value()) break;
    out.events.push_back(**event);
  }
  return out;
}

TEST(StreamFraming, DataLinesBecomeEvents) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<Json> events;
    bool saw_done;
    std::string error;
  } cases[] = {
      {"names, comments and blank lines are skipped",
       "event: ping\n: comment\n\ndata: {\"a\":1}\n\nid: 7\ndata: {\"b\":2}\n",
       {Json{{"a", 1}}, Json{{"b", 2}}},
       false,
       ""},
      {"no blank after the colon, CRLF ends, blanks around the payload",
       "data:{\"a\":1}\r\n\r\ndata:   {\"b\":2}  \r\n",
       {Json{{"a", 1}}, Json{{"b", 2}}},
       false,
       ""},
      {"lines that are not JSON are skipped",
       "data: nope {\ndata: {\"a\":1}\ndata: \n",
       {Json{{"a", 1}}},
       false,
       ""},
      {"nothing after [DONE] is read",
       "data: {\"a\":1}\nevent: x\ndata: [DONE]\ndata: {\"b\":2}\n",
       {Json{{"a", 1}}},
       true,
       ""},
      {"a last line without its line feed", "data: {\"a\":1}", {Json{{"a", 1}}}, false, ""},
      {"a line longer than the line buffer",
       "data: {\"t\":\"" + std::string(20000, 'z') + "\"}\n",
       {Json{{"t", std::string(20000, 'z')}}},
       false,
       ""},
      {"invalid UTF-8 in a line",
       "data: {\"a\":1}\ndata: \"\xc3\x28\"\n",
       {Json{{"a", 1}}},
       false,
       "stream did not contain valid UTF-8"},
      {"a UTF-8 character split across pieces",
       "data: {\"t\":\"\xe2\x82\xac\"}\n",
       {Json{{"t", "\xe2\x82\xac"}}},
       false,
       ""},
  };
  for (const Case& c : cases) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      Framed got = frame(c.body, piece);
      EXPECT_EQ(got.events, c.events);
      EXPECT_EQ(got.saw_done, c.saw_done);
      EXPECT_EQ(got.error, c.error);
    }
  }
}

TEST(JoinTextBlocks, ShowsTheTextOnceJoinedByLineFeeds) {
  struct Case {
    Json blocks;
    std::vector<std::string> calls;
  } cases[] = {
      {Json::parse(
           R"([{"type":"text","text":"a"},{"type":"tool_use","id":"1","name":"n","input":{}},
                      {"type":"text","text":"b"}])"),
       {"a\nb"}},
      {Json::parse(R"([{"type":"tool_use","id":"1","name":"n","input":{}}])"), {}},
      {Json::array(), {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> calls;
    std::vector<ContentBlock> blocks(c.blocks.begin(), c.blocks.end());
    join_text_blocks(blocks, [&](std::string_view t) { calls.emplace_back(t); });
    EXPECT_EQ(calls, c.calls) << c.blocks.dump();
  }
}

}  // namespace
}  // namespace velmora::harness
