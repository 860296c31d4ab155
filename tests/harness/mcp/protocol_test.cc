// Message classification, SSE body reading and endpoint resolution.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness/mcp/channel.h"
#include "harness/mcp/protocol.h"
#include "harness/mcp/sse_lines.h"
#include "harness/mcp/transport.h"

namespace velmora::harness {
namespace {

using Kind = McpClassified::Kind;

TEST(McpClassify, Table) {
  struct Case {
    const char* message;
    Kind kind;
    const char* outcome_or_answer;  // result JSON, failure text, or answer JSON
  };
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":7,"result":{"a":1}})", Kind::kReply, R"({"a":1})"},
      {R"({"jsonrpc":"2.0","id":7})", Kind::kReply, "null"},
      {R"({"id":7,"error":{"code":1,"message":"boom"},"result":{}})", Kind::kReply, "!boom"},
      {R"({"id":7,"error":{"code":5}})", Kind::kReply, R"(!{"code":5})"},
      {R"({"id":7,"error":"plain"})", Kind::kReply, R"(!"plain")"},
      {R"({"id":"7","result":{}})", Kind::kIgnore, ""},
      {R"({"id":8,"result":{}})", Kind::kIgnore, ""},
      {R"({"id":-7,"result":{}})", Kind::kIgnore, ""},
      {R"({"id":7.0,"result":{}})", Kind::kIgnore, ""},
      {R"({})", Kind::kIgnore, ""},
      {R"([1,2])", Kind::kIgnore, ""},
      {R"({"jsonrpc":"2.0","method":"notifications/progress"})", Kind::kIgnore, ""},
      {R"({"jsonrpc":"2.0","id":"p","method":"ping"})", Kind::kAnswer,
       R"({"id":"p","jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"sampling/createMessage","params":{}})", Kind::kAnswer,
       R"({"error":{"code":-32601,"message":"not supported"},"id":3,"jsonrpc":"2.0"})"},
      {R"({"id":null,"method":5})", Kind::kAnswer,
       R"({"error":{"code":-32601,"message":"not supported"},"id":null,"jsonrpc":"2.0"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    McpClassified got = handle_mcp_message(Json::parse(c.message), 7);
    ASSERT_EQ(got.kind, c.kind);
    std::string want = c.outcome_or_answer;
    if (c.kind == Kind::kAnswer) {
      EXPECT_EQ(to_json_text(got.answer), want);
    }
    if (c.kind == Kind::kReply) {
      if (!want.empty() && want[0] == '!') {
        ASSERT_FALSE(got.outcome.has_value());
        EXPECT_EQ(got.outcome.error(), want.substr(1));
      } else {
        ASSERT_TRUE(got.outcome.has_value());
        EXPECT_EQ(to_json_text(*got.outcome), want);
      }
    }
  }
}

TEST(McpClassify, OutgoingMessagesAreCompactWithSortedKeys) {
  EXPECT_EQ(to_json_text(mcp_request_message(1, "tools/list", Json::object())),
            R"({"id":1,"jsonrpc":"2.0","method":"tools/list","params":{}})");
  EXPECT_EQ(to_json_text(mcp_initialized_notification()),
            R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
}

TEST(SseLineReader, EventsFromPieces) {
  struct Case {
    std::vector<std::string> pieces;
    std::vector<std::string> events;  // "name|data"
  };
  const std::vector<Case> cases = {
      {{"event: endpoint\ndata: /m?x=1\n\n"}, {"endpoint|/m?x=1"}},
      {{"data: a\r\ndata: b\r\n\r\n"}, {"|a\nb"}},
      {{"eve", "nt:message\nda", "ta:{}\n", "\n"}, {"message|{}"}},
      {{": comment\nid: 4\nretry: 10\n\n"}, {}},
      {{"event:x\n\ndata: y\n\n"}, {"|y"}},        // a name without data is reset
      {{"data: tail-without-end"}, {}},            // pending data at the end is dropped
      {{"data:\xff\xfe\ndata: ok\n\n"}, {"|ok"}},  // an invalid line is skipped
      {{"data:  two blanks\n\n"}, {"| two blanks"}},
  };
  for (const Case& c : cases) {
    SseLineReader reader(1 << 20);
    std::vector<std::string> got;
    for (const std::string& piece : c.pieces) {
      reader.feed(piece, [&](const std::string& e, const std::string& d) {
        got.push_back(e + "|" + d);
        return true;
      });
    }
    EXPECT_EQ(got, c.events) << c.pieces[0];
  }
}

TEST(SseLineReader, StopsForGoodPastTheLimit) {
  struct Case {
    std::vector<std::string> pieces;
    std::vector<std::string> events;  // before the reader stopped
    bool too_large;
  } cases[] = {
      {{"data: 123456789\n\n"}, {"|123456789"}, false},           // a line of 15 bytes fits 16
      {{"data: 0123456789", "ab\n\n", "data: x\n\n"}, {}, true},  // a line of 18 bytes does not
      {{"data: 1\n\ndata: 1234567890\ndata: 1234567890\n\n", "data: y\n\n"},
       {"|1"},
       true},  // nor data joined past it
  };
  for (const Case& c : cases) {
    SseLineReader reader(16);
    std::vector<std::string> got;
    bool go_on = true;
    for (const std::string& piece : c.pieces) {
      go_on = reader.feed(piece, [&](const std::string& e, const std::string& d) {
        got.push_back(e + "|" + d);
        return true;
      });
    }
    EXPECT_EQ(got, c.events) << c.pieces[0];
    EXPECT_EQ(reader.too_large(), c.too_large) << c.pieces[0];
    EXPECT_EQ(go_on, !reader.too_large());
  }
}

// Messages nobody takes are dropped oldest first once they pass the cap; the newest, which
// a waiting call is after, stays.
TEST(McpChannel, KeepsTheNewestWithinItsCap) {
  McpChannel channel;
  const std::size_t piece = 1u << 20;
  const std::size_t count = McpChannel::kMaxQueuedBytes / piece + 8;
  for (std::size_t i = 0; i < count; ++i) {
    std::string text = std::to_string(i);
    text.resize(piece, ' ');
    channel.push({McpItem::Kind::kMessage, std::move(text)});
  }
  channel.close();
  std::vector<std::string> firsts;
  McpItem item;
  const auto now = std::chrono::steady_clock::now();
  while (channel.pop(now, item) == McpChannel::Wait::kItem)
    firsts.push_back(item.text.substr(0, item.text.find(' ')));
  const std::size_t kept = McpChannel::kMaxQueuedBytes / piece;
  ASSERT_EQ(firsts.size(), kept);
  EXPECT_EQ(firsts.front(), std::to_string(count - kept));
  EXPECT_EQ(firsts.back(), std::to_string(count - 1));
}

TEST(SseLineReader, StopsWhenAsked) {
  SseLineReader reader(1 << 20);
  int seen = 0;
  EXPECT_FALSE(reader.feed("data: 1\n\ndata: 2\n\n", [&](const std::string&, const std::string&) {
    ++seen;
    return false;
  }));
  EXPECT_EQ(seen, 1);
}

TEST(SseEndpoint, Resolution) {
  struct Case {
    const char* stream;
    const char* endpoint;
    const char* want;  // "!" + failure text
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8/sse", "/messages?sessionId=ab",
       "http://127.0.0.1:8/messages?sessionId=ab"},
      {"http://127.0.0.1:8/a/b/sse", "post?s=1", "http://127.0.0.1:8/a/b/post?s=1"},
      {"http://127.0.0.1:8/a/b/sse", "../post", "http://127.0.0.1:8/a/post"},
      {"http://127.0.0.1:8/a/sse?k=v", "?s=2", "http://127.0.0.1:8/a/sse?s=2"},
      {"http://127.0.0.1:8/sse", "http://127.0.0.1:8/x", "http://127.0.0.1:8/x"},
      {"HTTP://Example.com/sse", "http://example.com:80/x", "http://example.com:80/x"},
      {"http://u:p@127.0.0.1:8/sse", "/m", "http://u:p@127.0.0.1:8/m"},
      {"http://127.0.0.1:8/sse", "http://evil.test:8/m", "!SSE endpoint origin does not match"},
      {"http://127.0.0.1:8/sse", "//evil.test:8/m", "!SSE endpoint origin does not match"},
      {"http://127.0.0.1:8/sse", "https://127.0.0.1:8/m", "!SSE endpoint origin does not match"},
      {"http://127.0.0.1:8/sse", "http://127.0.0.1:9/m", "!SSE endpoint origin does not match"},
      {"http://127.0.0.1:8/sse", "http://127.0.0.1:8@evil.test/m",
       "!SSE endpoint origin does not match"},
      {"http://[::1]:8/sse", "/m", "http://[::1]:8/m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.stream) + " + " + c.endpoint);
    Result<std::string> got = resolve_sse_endpoint(c.stream, c.endpoint);
    if (c.want[0] == '!') {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.want + 1);
    } else {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(McpHttpStatusText, CutsTheBodyAtACharacterBoundary) {
  std::string body(299, 'x');
  body += "\xc3\xa9tail";  // é straddles byte 300
  EXPECT_EQ(mcp_http_status_text(404, body), "HTTP 404: " + std::string(299, 'x'));
  EXPECT_EQ(mcp_http_status_text(500, "short"), "HTTP 500: short");
}

}  // namespace
}  // namespace velmora::harness
