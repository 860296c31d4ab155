// The Anthropic-style client against the fake provider: the bytes it sends and the blocks
// it assembles from streamed and whole replies.
#include <gtest/gtest.h>

#include <cstdlib>

#include "harness/provider/anthropic.h"
#include "harness/provider/server_error.h"
#include "provider/fixture.h"

namespace velmora::harness {
namespace {

using testing::fast_tuning;
using testing::ProviderTest;

class AnthropicTest : public ProviderTest {};

const Json kText = Json{{"type", "text"}, {"text", "Hello"}};

Json header_list(const Json& record) {
  Json names = Json::array();
  for (const Json& h : record["headers"]) names.push_back(h[0]);
  return names;
}

std::string header_value(const Json& record, const std::string& name) {
  for (const Json& h : record["headers"])
    if (h[0] == name) return h[1];
  return "<absent>";
}

TEST_F(AnthropicTest, SendsTheBodyAndHeadersByteForByte) {
  struct Case {
    const char* temperature;       // nullptr: unset
    const char* temperature_json;  // the expected `temperature` member, "" when absent
  } cases[] = {
      {nullptr, ""},
      {"1.5", ",\"temperature\":1.0"},
      {"0.3", ",\"temperature\":0.3"},
      {"2", ",\"temperature\":1.0"},
      {"0", ",\"temperature\":0.0"},
      {"2.5", ""},
      {"-1", ""},
      {"nan", ""},
      {" 0.5", ""},
      {"0.5 ", ""},
      {"1e0x", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.temperature ? c.temperature : "unset");
    if (c.temperature)
      ::setenv("KELM_TEMPERATURE", c.temperature, 1);
    else
      ::unsetenv("KELM_TEMPERATURE");
    ASSERT_TRUE(fake_.reset());
    ASSERT_TRUE(fake_.script(Json::array({Json{{"content", Json::array({kText})}}})));
    auto provider = anthropic(false);
    ASSERT_TRUE(ask(*provider));
    Json records = fake_.requests();
    ASSERT_EQ(records.size(), 1u);
    const Json& r = records[0];
    EXPECT_EQ(r["path"], "/v1/messages");
    EXPECT_EQ(r["body"].get<std::string>(),
              std::string(R"({"max_tokens":256,"messages":[{"content":"hi","role":"user"}],)"
                          R"("model":"claude-test","stream":false,"system":"be brief")") +
                  c.temperature_json + "}");
    EXPECT_EQ(header_value(r, "x-api-key"), "sk-test-key-123456");
    EXPECT_EQ(header_value(r, "anthropic-version"), "2023-06-01");
    EXPECT_EQ(header_value(r, "Content-Type"), "application/json");
    EXPECT_EQ(header_value(r, "User-Agent"), "<absent>");
    // Our headers go out in their order, before the content type.
    Json names = header_list(r);
    auto at = [&](const char* n) {
      return std::find(names.begin(), names.end(), n) - names.begin();
    };
    EXPECT_LT(at("x-api-key"), at("anthropic-version"));
  }
}

TEST_F(AnthropicTest, ToolsAndBaseUrlShapes) {
  Json tool =
      Json{{"name", "read"}, {"description", "d"}, {"input_schema", Json{{"type", "object"}}}};
  struct Case {
    const char* name;
    std::string base_suffix;
    Json tools;
    std::string path;
    bool has_tools;
  } cases[] = {
      {"empty tools", "", Json::array(), "/v1/messages", false},
      {"null tools", "", Json(), "/v1/messages", false},
      {"one tool", "", Json::array({tool}), "/v1/messages", true},
      {"two trailing slashes", "//", Json(), "/v1/messages", false},
      {"a /v1 base is kept", "/v1", Json(), "/v1/v1/messages", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fake_.reset());
    ASSERT_TRUE(fake_.script(Json::array({Json{{"content", Json::array({kText})}}})));
    AnthropicProvider provider("sk-test-key-123456", fake_.url() + c.base_suffix, "m",
                               ProviderClient::make(fast_tuning()), false);
    ASSERT_TRUE(ask(provider, c.tools));
    Json r = fake_.requests()[0];
    EXPECT_EQ(r["path"], c.path);
    Json body = Json::parse(r["body"].get<std::string>());
    EXPECT_EQ(body.contains("tools"), c.has_tools);
    if (c.has_tools) {
      EXPECT_EQ(body["tools"], c.tools);
    }
  }
}

TEST_F(AnthropicTest, RawStreamsAssembleToTheseBlocks) {
  auto ev = [](const char* text) { return Json::parse(text); };
  Json start_text =
      ev(R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})");
  Json stop = ev(R"({"type":"message_stop"})");
  struct Case {
    const char* name;
    Json events;
    Json blocks;
    std::vector<std::string> pieces;
  } cases[] = {
      {"delta before any start goes to on_text only",
       Json::array(
           {ev(R"({"type":"content_block_delta","index":2,"delta":{"type":"text_delta","text":"lost"}})"),
            stop}),
       Json::array(),
       {"lost"}},
      {"tool input from three pieces",
       Json::array(
           {ev(R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"t","name":"read","input":{}}})"),
            ev(R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"pa"}})"),
            ev(R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"th\":\"a"}})"),
            ev(R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"\"}"}})"),
            ev(R"({"type":"content_block_stop","index":1})"), stop}),
       Json::parse(R"([{"type":"tool_use","id":"t","name":"read","input":{"path":"a"}}])"),
       {}},
      {"tool without pieces gets an empty object",
       Json::array(
           {ev(R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"t","name":"ls","input":null}})"),
            ev(R"({"type":"content_block_stop","index":0})"), stop}),
       Json::parse(R"([{"type":"tool_use","id":"t","name":"ls","input":{}}])"),
       {}},
      {"an empty text block is dropped",
       Json::array({start_text, ev(R"({"type":"content_block_stop","index":0})"), stop}),
       Json::array(),
       {}},
      {"unknown events and delta types are ignored",
       Json::array(
           {start_text, ev(R"({"type":"mystery"})"), ev(R"([1,2])"),
            ev(R"({"type":"content_block_delta","index":0,"delta":{"type":"other","text":"x"}})"),
            ev(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"ok"}})"),
            stop}),
       Json::parse(R"([{"type":"text","text":"ok"}])"),
       {"ok"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pieces_.clear();
    ASSERT_TRUE(fake_.script(Json::array({Json{{"events", c.events}}})));
    auto provider = anthropic(true);
    Result<std::vector<ContentBlock>> blocks = ask(*provider);
    ASSERT_TRUE(blocks) << blocks.error();
    EXPECT_EQ(Json(*blocks), c.blocks);
    EXPECT_EQ(pieces_, c.pieces);
  }
}

TEST_F(AnthropicTest, BrokenStreamsFail) {
  Json content = Json::array(
      {kText,
       Json{{"type", "tool_use"}, {"id", "t"}, {"name", "read"}, {"input", Json{{"path", "x"}}}}});
  struct Case {
    const char* name;
    Json reply;
    std::string error_part;
  } cases[] = {
      {"cut before message_stop", Json{{"content", content}, {"cut_after", 6}},
       "the model's reply stream ended early"},
      {"cut before content_block_stop of a tool", Json{{"content", content}, {"cut_after", 8}},
       "the model's reply stream ended early"},
      {"connection dropped", Json{{"content", content}, {"drop_after", 3}},
       "error reading the response"},
      {"error event",
       Json{{"content", content},
            {"error_event", Json{{"type", "overloaded_error"}, {"message", "Overloaded"}}}},
       R"({"message":"Overloaded","type":"overloaded_error"})"},
      {"[DONE] is no message_stop",
       Json{{"events", Json::array({Json::parse(R"({"type":"message_start","message":{}})"),
                                    "data: [DONE]\n"})}},
       "the model's reply stream ended early"},
      {"block index far past the list",
       Json{
           {"events",
            Json::array({Json::parse(
                R"({"type":"content_block_start","index":99999999999,"content_block":{"type":"text","text":""}})")})}},
       "far past the 0 blocks"},
      {"an error status", Json{{"preset", "unauthorized"}}, "HTTP 401: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fake_.script(Json::array({c.reply})));
    auto provider = anthropic(true);
    Result<std::vector<ContentBlock>> blocks = ask(*provider);
    ASSERT_FALSE(blocks);
    EXPECT_NE(blocks.error().find(c.error_part), std::string::npos) << blocks.error();
  }
}

TEST_F(AnthropicTest, WholeReplies) {
  struct Case {
    const char* name;
    Json body;
    bool ok;
    Json blocks;  // or the exact error text
    std::vector<std::string> pieces;
  } cases[] = {
      {"thinking, text and tool_use give text and tool_use",
       Json::parse(
           R"({"type":"message","content":[{"type":"thinking","thinking":"hm","signature":"s"},
           {"type":"text","text":"a"},{"type":"tool_use","id":"t","name":"read","input":{"p":1}}]})"),
       true,
       Json::parse(
           R"([{"type":"text","text":"a"},{"type":"tool_use","id":"t","name":"read","input":{"p":1}}])"),
       {"a"}},
      {"two text blocks are shown once, joined",
       Json::parse(R"({"content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]})"),
       true,
       Json::parse(R"([{"type":"text","text":"a"},{"type":"text","text":"b"}])"),
       {"a\nb"}},
      {"an error object",
       Json::parse(R"({"type":"error","error":{"type":"x","message":"m"}})"),
       false,
       R"({"message":"m","type":"x"})",
       {}},
      {"no content array", Json::parse(R"({"type":"message"})"), true, Json::array(), {}},
      {"not an object", Json::parse(R"([1])"), true, Json::array(), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pieces_.clear();
    ASSERT_TRUE(fake_.script(Json::array({Json{{"body", c.body}}})));
    auto provider = anthropic(false);
    Result<std::vector<ContentBlock>> blocks = ask(*provider);
    ASSERT_EQ(blocks.has_value(), c.ok) << (blocks ? "" : blocks.error());
    if (c.ok) {
      EXPECT_EQ(Json(*blocks), c.blocks);
    } else {
      EXPECT_EQ(blocks.error(), c.blocks.get<std::string>());
    }
    EXPECT_EQ(pieces_, c.pieces);
  }
}

TEST_F(AnthropicTest, ErrorTextsNeverEchoTheKey) {
  const std::string key = "sk-ant-secret-0123456789";
  ASSERT_TRUE(
      fake_.script(Json::array({Json{{"status", 401}, {"body", "invalid x-api-key: " + key}}})));
  auto provider = anthropic(true, fast_tuning(), key);
  Result<std::vector<ContentBlock>> blocks = ask(*provider);
  ASSERT_FALSE(blocks);
  EXPECT_EQ(blocks.error().find(key), std::string::npos) << blocks.error();
  EXPECT_NE(blocks.error().find("HTTP 401: invalid x-api-key: [redacted]"), std::string::npos)
      << blocks.error();
}

TEST_F(AnthropicTest, FailuresCarryTheKindTheServerOrTheStreamGives) {
  const Json content = Json::array({kText});
  struct Case {
    const char* name;
    bool stream;
    Json reply;
    ErrorKind kind;
  } cases[] = {
      {"an overflow in an error status", false,
       Json{{"status", 400}, {"body", "prompt is too long: 300000 tokens > 200000 maximum"}},
       kContextOverflow},
      {"an overflow in an error event", true,
       Json{{"content", content},
            {"error_event",
             Json{{"type", "invalid_request_error"}, {"message", "context length exceeded"}}}},
       kContextOverflow},
      {"an unreadable output in an error object", false,
       Json{{"body",
             Json::parse(
                 R"({"type":"error","error":{"type":"x","message":"failed to parse harmony"}})")}},
       kBadModelOutput},
      {"another error event", true,
       Json{{"content", content},
            {"error_event", Json{{"type", "overloaded_error"}, {"message", "Overloaded"}}}},
       ErrorKind::other},
      {"a cut stream", true, Json{{"content", content}, {"cut_after", 3}}, ErrorKind::other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fake_.script(Json::array({c.reply})));
    auto provider = anthropic(c.stream);
    std::vector<Message> history{Json{{"role", "user"}, {"content", "hi"}}};
    Result<std::vector<ContentBlock>> reply = provider->complete("s", Json(), history, 10, nullptr);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error_kind(), c.kind) << reply.error();
  }
}

TEST_F(AnthropicTest, StopFlagEndsAnIdleStream) {
  ASSERT_TRUE(fake_.script(
      Json::array({Json{{"content", Json::array({Json{{"type", "text"}, {"text", "abc"}}})},
                        {"stall_after", 3},
                        {"stall_ms", 30000}}})));
  ProviderTuning tuning = fast_tuning();
  StopToken stop;
  tuning.stop = stop;
  auto provider = anthropic(true, tuning);
  std::vector<Message> history{Json{{"role", "user"}, {"content", "hi"}}};
  // The first piece of text arrives, then the server goes silent and the user stops.
  Result<std::vector<ContentBlock>> blocks =
      provider->complete("s", Json(), history, 10, [stop](std::string_view) { stop.request(); });
  ASSERT_FALSE(blocks);
  EXPECT_EQ(blocks.error(), "Stopped by user");
}

}  // namespace
}  // namespace velmora::harness
