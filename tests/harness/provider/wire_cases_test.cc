// The shared reply cases (stream_cases.json, also read through the official client
// libraries by tests/peers/sdk_parse.mjs) assemble to the same blocks in both formats,
// streamed with and without pings, CRLF line ends and junk lines, and whole.
#include <gtest/gtest.h>

#include "base/file_io.h"
#include "harness/provider/server_error.h"
#include "provider/fixture.h"

namespace velmora::harness {
namespace {

using testing::ProviderTest;

class WireCasesTest : public ProviderTest {};

// What our client makes of a scripted reply: the text first, then the tool calls; thinking
// is not part of the conversation.
Json expected_blocks(const Json& content) {
  std::string text;
  Json tools = Json::array();
  for (const Json& block : content) {
    if (block["type"] == "text") text += block["text"].get<std::string>();
    if (block["type"] == "tool_use")
      tools.push_back(Json{{"type", "tool_use"},
                           {"id", block["id"]},
                           {"name", block["name"]},
                           {"input", block["input"]}});
  }
  Json out = Json::array();
  if (!text.empty()) out.push_back(Json{{"type", "text"}, {"text", text}});
  for (const Json& t : tools) out.push_back(t);
  return out;
}

TEST_F(WireCasesTest, BothFormatsAssembleTheScriptedBlocks) {
  Result<std::string> file =
      read_file(std::string(VELMORA_SOURCE_DIR) + "/tests/harness/provider/stream_cases.json");
  ASSERT_TRUE(file) << file.error();
  Json cases = Json::parse(*file);
  ASSERT_FALSE(cases.empty());
  struct Variant {
    const char* name;
    bool stream;
    Json extra;
  } variants[] = {
      {"streamed", true, Json::object()},
      {"streamed with pings, CRLF and junk", true,
       Json{{"ping", true}, {"crlf", true}, {"junk", true}}},
      {"whole", false, Json::object()},
  };
  for (const Json& c : cases) {
    Json expected = expected_blocks(c["content"]);
    std::string text = expected.empty() || expected[0]["type"] != "text" ? "" : expected[0]["text"];
    for (const Variant& v : variants) {
      for (const char* format : {"anthropic", "openai"}) {
        SCOPED_TRACE(c["name"].get<std::string>() + ", " + v.name + ", " + format);
        pieces_.clear();
        Json reply = v.extra;
        reply["content"] = c["content"];
        ASSERT_TRUE(fake_.script(Json::array({reply})));
        std::unique_ptr<ModelProvider> provider;
        if (std::string(format) == "anthropic")
          provider = anthropic(v.stream);
        else
          provider = openai(v.stream);
        Result<std::vector<ContentBlock>> blocks = ask(*provider);
        ASSERT_TRUE(blocks) << blocks.error();
        EXPECT_EQ(Json(*blocks), expected);
        EXPECT_EQ(joined_pieces(), text);
        if (!v.stream) {
          EXPECT_LE(pieces_.size(), 1u);
        }
      }
    }
  }
}

// The kind is set where the server's words are read (the error status, its body) and
// travels with the failure through the reply's reading and the removal of secrets, in both
// formats, streamed or whole.
TEST_F(WireCasesTest, TheServersWordsGiveTheFailureItsKind) {
  struct Case {
    const char* name;
    Json reply;
    ErrorKind kind;
  } cases[] = {
      {"an overflow", Json{{"preset", "overflow"}}, kContextOverflow},
      // A 500 is tried again, so every attempt gets it.
      {"an unreadable model output", Json{{"preset", "harmony"}, {"times", 3}}, kBadModelOutput},
      {"a refused key", Json{{"preset", "unauthorized"}}, ErrorKind::other},
      {"an overflow that echoes the key",
       Json{{"status", 400}, {"body", "prompt is too long for sk-test-key-123456"}},
       kContextOverflow},
  };
  for (const Case& c : cases) {
    for (bool stream : {false, true}) {
      for (const char* format : {"anthropic", "openai"}) {
        SCOPED_TRACE(std::string(c.name) + (stream ? ", streamed, " : ", whole, ") + format);
        ASSERT_TRUE(fake_.script(Json::array({c.reply})));
        std::unique_ptr<ModelProvider> provider;
        if (std::string(format) == "anthropic")
          provider = anthropic(stream);
        else
          provider = openai(stream, testing::fast_tuning(), "sk-test-key-123456");
        Result<std::vector<ContentBlock>> blocks = ask(*provider);
        ASSERT_FALSE(blocks);
        EXPECT_EQ(blocks.error_kind(), c.kind) << blocks.error();
        EXPECT_EQ(blocks.error().find("sk-test-key-123456"), std::string::npos) << blocks.error();
      }
    }
  }
}

}  // namespace
}  // namespace velmora::harness
