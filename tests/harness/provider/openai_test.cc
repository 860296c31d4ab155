// The OpenAI-compatible client: conversions, the bytes it sends, and the blocks it
// assembles from streamed fragments and whole replies.
#include <gtest/gtest.h>

#include <cstdlib>

#include "harness/provider/openai.h"
#include "provider/fixture.h"

namespace velmora::harness {
namespace {

using testing::fast_tuning;
using testing::ProviderTest;

class OpenAiTest : public ProviderTest {};

std::string header_value(const Json& record, const std::string& name) {
  for (const Json& h : record["headers"])
    if (h[0] == name) return h[1];
  return "<absent>";
}

TEST(OpenAiUrl, VersionPathHandling) {
  struct Case {
    const char* base;
    const char* url;
  } cases[] = {
      {"http://h:1", "http://h:1/v1/chat/completions"},
      {"http://h:1/v1/", "http://h:1/v1/chat/completions"},
      {"http://h:1/v1", "http://h:1/v1/chat/completions"},
      {"http://h:1/v1//", "http://h:1/v1/chat/completions"},
      {"http://h:1/api/v2", "http://h:1/api/v2/v1/chat/completions"},
      {"http://h:1/v1/v1", "http://h:1/v1/v1/chat/completions"},
  };
  for (const Case& c : cases) EXPECT_EQ(openai_url(c.base), c.url) << c.base;
}

TEST_F(OpenAiTest, SendsTheBodyAndHeadersByteForByte) {
  struct Case {
    const char* name;
    const char* temperature;
    const char* effort;
    std::optional<std::string> key;
    std::string extra;  // members between "model" and "stream", and after "stream"
    std::string after_stream;
  } cases[] = {
      {"plain, no key", nullptr, nullptr, std::nullopt, "", ""},
      {"key and medium effort", nullptr, "medium", "sk-openai-abcdef",
       R"(,"reasoning_effort":"medium")", ""},
      {"effort with a capital letter", nullptr, "High", std::nullopt, "", ""},
      {"effort with a trailing blank", nullptr, "low ", std::nullopt, "", ""},
      {"temperature is not clamped", "1.5", nullptr, std::nullopt, "", R"(,"temperature":1.5)"},
      {"temperature out of range", "2.5", nullptr, std::nullopt, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.temperature)
      ::setenv("KELM_TEMPERATURE", c.temperature, 1);
    else
      ::unsetenv("KELM_TEMPERATURE");
    if (c.effort)
      ::setenv("KELM_REASONING_EFFORT", c.effort, 1);
    else
      ::unsetenv("KELM_REASONING_EFFORT");
    ASSERT_TRUE(fake_.reset());
    ASSERT_TRUE(fake_.script(
        Json::array({Json{{"content", Json::array({Json{{"type", "text"}, {"text", "ok"}}})}}})));
    OpenAiProvider provider(fake_.url("/v1/"), "qwen-test", c.key,
                            ProviderClient::make(fast_tuning()), false);
    ASSERT_TRUE(ask(provider));
    Json r = fake_.requests()[0];
    EXPECT_EQ(r["path"], "/v1/chat/completions");
    EXPECT_EQ(r["body"].get<std::string>(),
              std::string(R"({"max_tokens":256,"messages":[{"content":"be brief","role":"system"},)"
                          R"({"content":"hi","role":"user"}],"model":"qwen-test")") +
                  c.extra + R"(,"stream":false)" + c.after_stream + "}");
    EXPECT_EQ(header_value(r, "authorization"), c.key ? "Bearer " + *c.key : "<absent>");
    EXPECT_EQ(header_value(r, "Content-Type"), "application/json");
  }
}

TEST(OpenAiMessages, HistoryConversion) {
  struct Case {
    const char* name;
    Json history;
    Json expected;  // after the system message
  } cases[] = {
      {"plain text keeps its role",
       Json::parse(
           R"([{"role":"user","content":"a"},{"role":"assistant","content":"b"},{"content":"c"}])"),
       Json::parse(
           R"([{"role":"user","content":"a"},{"role":"assistant","content":"b"},{"role":"user","content":"c"}])")},
      {"two tool results and a text, in block order",
       Json::parse(
           R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"1","content":"r1"},
          {"type":"text","text":"note"},{"type":"tool_result","tool_use_id":"2","content":"r2","is_error":true},
          {"type":"image"}]}])"),
       Json::parse(
           R"([{"role":"tool","tool_call_id":"1","content":"r1"},{"role":"user","content":"note"},
          {"role":"tool","tool_call_id":"2","content":"r2"}])")},
      {"assistant with only tool_use blocks",
       Json::parse(
           R"([{"role":"assistant","content":[{"type":"tool_use","id":"c1","name":"read","input":{"p":"x"}},
          {"type":"tool_use","id":"c2","name":"ls"}]}])"),
       Json::parse(R"([{"role":"assistant","content":"","tool_calls":[
          {"id":"c1","type":"function","function":{"name":"read","arguments":"{\"p\":\"x\"}"}},
          {"id":"c2","type":"function","function":{"name":"ls","arguments":"null"}}]}])")},
      {"assistant text blocks joined, no tool_calls member",
       Json::parse(
           R"([{"role":"assistant","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]}])"),
       Json::parse(R"([{"role":"assistant","content":"a\nb"}])")},
      {"elements that are not objects and odd contents are skipped",
       Json::parse(R"([5,{"role":"user"},{"role":"user","content":3}])"), Json::array()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Message> history(c.history.begin(), c.history.end());
    std::vector<Json> got = openai_messages("sys", history);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0], (Json{{"role", "system"}, {"content", "sys"}}));
    EXPECT_EQ(Json(std::vector<Json>(got.begin() + 1, got.end())), c.expected);
  }
}

TEST(OpenAiTools, DefinitionsBecomeFunctionTools) {
  Json tools = Json::parse(
      R"([{"name":"read","description":"d","input_schema":{"type":"object"}},{"name":"x"}])");
  EXPECT_EQ(openai_tool_definitions(tools), Json::parse(R"([
      {"type":"function","function":{"name":"read","description":"d","parameters":{"type":"object"}}},
      {"type":"function","function":{"name":"x","description":null,"parameters":null}}])"));
}

TEST(OpenAiReplyBlocks, CallsBecomeToolUseBlocks) {
  struct Case {
    const char* name;
    std::vector<AccumulatedToolCall> calls;
    Json blocks;
  } cases[] = {
      {"broken arguments are kept raw",
       {{"c", "read", "{\"path\": \"a"}},
       Json::parse(
           R"([{"type":"tool_use","id":"c","name":"read","input":{"_raw":"{\"path\": \"a"}}])")},
      {"blank arguments give an empty object",
       {{"c", "read", " \n\t"}},
       Json::parse(R"([{"type":"tool_use","id":"c","name":"read","input":{}}])")},
      {"an array is taken as it is",
       {{"c", "read", "[1,2]"}},
       Json::parse(R"([{"type":"tool_use","id":"c","name":"read","input":[1,2]}])")},
      {"missing ids count skipped calls too",
       {{"", "", ""}, {"x", "a", ""}, {"", "b", "{}"}},
       Json::parse(R"([{"type":"tool_use","id":"x","name":"a","input":{}},
                       {"type":"tool_use","id":"call_2","name":"b","input":{}}])")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Json(openai_reply_blocks("", c.calls)), c.blocks);
  }
  EXPECT_EQ(Json(openai_reply_blocks("hi", {})), Json::parse(R"([{"type":"text","text":"hi"}])"));
}

TEST(OpenAiStreamMerge, FragmentsByIndexAndId) {
  auto chunk = [](const char* tool_calls) {
    return Json::parse(std::string(R"({"choices":[{"index":0,"delta":{"tool_calls":)") +
                       tool_calls + "}}]}");
  };
  struct Case {
    const char* name;
    std::vector<Json> chunks;
    Json blocks;
  } cases[] = {
      {"name in parts, arguments in pieces",
       {chunk(R"([{"index":0,"id":"c1","function":{"name":"rea","arguments":""}}])"),
        chunk(R"([{"index":0,"function":{"name":"d","arguments":"{\"p\":"}}])"),
        chunk(R"([{"index":0,"function":{"arguments":"1}"}}])")},
       Json::parse(R"([{"type":"tool_use","id":"c1","name":"read","input":{"p":1}}])")},
      {"a second id at the same index is a second call",
       {chunk(R"([{"index":0,"id":"c1","function":{"name":"a"}}])"),
        chunk(R"([{"index":0,"id":"c2","function":{"name":"b"}}])"),
        chunk(R"([{"index":0,"function":{"arguments":"{}"}}])")},
       Json::parse(R"([{"type":"tool_use","id":"c1","name":"a","input":{}},
                       {"type":"tool_use","id":"c2","name":"b","input":{}}])")},
      {"object arguments replace the text",
       {chunk(R"([{"index":1,"id":"c","function":{"name":"n","arguments":"junk"}}])"),
        chunk(R"([{"index":1,"function":{"arguments":{"k":true}}}])")},
       Json::parse(R"([{"type":"tool_use","id":"c","name":"n","input":{"k":true}}])")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenAiStream stream;
    for (const Json& ch : c.chunks) ASSERT_TRUE(stream.handle(ch, nullptr));
    EXPECT_EQ(Json(stream.blocks()), c.blocks);
  }
  OpenAiStream far;
  Status bad = far.handle(chunk(R"([{"index":5000,"id":"c","function":{"name":"n"}}])"), nullptr);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("far past"), std::string::npos);
}

TEST_F(OpenAiTest, StreamedReplies) {
  struct Case {
    const char* name;
    Json reply;
    bool ok;
    std::string expect;  // blocks as JSON text, or a part of the error
  } cases[] = {
      {"name in fragments, arguments in pieces",
       Json{{"content", Json::parse(R"([{"type":"text","text":"Let me look.","split":3},
            {"type":"tool_use","id":"c1","name":"read","name_split":3,"input":{"path":"a b"},"pieces":4}])")}},
       true,
       R"([{"text":"Let me look.","type":"text"},{"id":"c1","input":{"path":"a b"},"name":"read","type":"tool_use"}])"},
      {"reasoning is not text",
       Json{{"content",
             Json::parse(R"([{"type":"thinking","thinking":"hm"},{"type":"text","text":"x"}])")}},
       true, R"([{"text":"x","type":"text"}])"},
      {"raw arguments",
       Json{{"content",
             Json::parse(
                 R"([{"type":"tool_use","id":"c","name":"n","raw_arguments":"{\"a\": [1"}])")}},
       true, R"([{"id":"c","input":{"_raw":"{\"a\": [1"},"name":"n","type":"tool_use"}])"},
      {"finish reason without [DONE] is whole",
       Json{{"content", Json::parse(R"([{"type":"text","text":"x"}])")}, {"done", false}}, true,
       R"([{"text":"x","type":"text"}])"},
      {"ping comments, junk lines and CRLF",
       Json{{"content", Json::parse(R"([{"type":"text","text":"abc","split":1}])")},
            {"ping", true},
            {"junk", true},
            {"crlf", true}},
       true, R"([{"text":"abc","type":"text"}])"},
      {"cut before finish reason and [DONE]",
       Json{{"content", Json::parse(R"([{"type":"text","text":"x"}])")}, {"cut_after", 2}}, false,
       "the model's reply stream ended early"},
      {"error chunk",
       Json{{"content", Json::parse(R"([{"type":"text","text":"x"}])")},
            {"error_event", Json{{"message", "boom"}}}},
       false, R"({"message":"boom"})"},
      {"an error that is not an object is no error",
       Json{
           {"events",
            Json::parse(
                R"([{"error":"text","choices":[{"delta":{"content":"y"},"finish_reason":"stop"}]}])")}},
       true, R"([{"text":"y","type":"text"}])"},
      {"overflow preset", Json{{"preset", "overflow"}}, false, "context_length_exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pieces_.clear();
    ASSERT_TRUE(fake_.script(Json::array({c.reply})));
    auto provider = openai(true);
    Result<std::vector<ContentBlock>> blocks = ask(*provider);
    ASSERT_EQ(blocks.has_value(), c.ok) << (blocks ? to_json_text(Json(*blocks)) : blocks.error());
    if (c.ok) {
      EXPECT_EQ(to_json_text(Json(*blocks)), c.expect);
    } else {
      EXPECT_NE(blocks.error().find(c.expect), std::string::npos) << blocks.error();
    }
  }
}

TEST_F(OpenAiTest, WholeReplies) {
  struct Case {
    const char* name;
    Json body;
    bool ok;
    std::string expect;
    std::vector<std::string> pieces;
  } cases[] = {
      {"text and a call with object arguments",
       Json::parse(R"({"choices":[{"message":{"content":"a","tool_calls":[
           {"id":"c","function":{"name":"n","arguments":{"x":1}}},{"function":{"name":"m","arguments":7}}]}}]})"),
       true,
       R"([{"text":"a","type":"text"},{"id":"c","input":{"x":1},"name":"n","type":"tool_use"},{"id":"call_1","input":{},"name":"m","type":"tool_use"}])",
       {"a"}},
      {"empty choices",
       Json::parse(R"({"choices":[]})"),
       false,
       R"(unexpected response: {"choices":[]})",
       {}},
      {"a message that is a string",
       Json::parse(R"({"choices":[{"message":"hi"}]})"),
       true,
       "[]",
       {}},
      {"an error object",
       Json::parse(R"({"error":{"message":"bad"}})"),
       false,
       R"({"message":"bad"})",
       {}},
      {"a long reply in the error is cut to 300 bytes",
       Json{{"choices", Json::array({Json::object()})}, {"z", std::string(400, 'q')}},
       false,
       std::string("unexpected response: ") +
           std::string(to_json_text(Json{{"choices", Json::array({Json::object()})},
                                         {"z", std::string(400, 'q')}}),
                       0, 300),
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pieces_.clear();
    ASSERT_TRUE(fake_.script(Json::array({Json{{"body", c.body}}})));
    auto provider = openai(false);
    Result<std::vector<ContentBlock>> blocks = ask(*provider);
    ASSERT_EQ(blocks.has_value(), c.ok) << (blocks ? "" : blocks.error());
    if (c.ok) {
      EXPECT_EQ(to_json_text(Json(*blocks)), c.expect);
    } else {
      EXPECT_EQ(blocks.error(), c.expect);
    }
    EXPECT_EQ(pieces_, c.pieces);
  }
}

}  // namespace
}  // namespace velmora::harness
