// The shared reply cases (stream_cases.json, also read through the official client
// libraries by tests/peers/sdk_parse.mjs) assemble to the same blocks in both formats,
// streamed with and without pings, CRLF line ends and junk lines, and whole.
#include <gtest/gtest.h>

#include "base/file_io.h"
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
      tools.push_back(Json{{"type", "tool_use"}, {"id", block["id"]}, {"name", block["name"]},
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
      {"streamed with pings, CRLF and junk", true, Json{{"ping", true}, {"crlf", true}, {"junk", true}}},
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
        if (std::string(format) == "anthropic") provider = anthropic(v.stream);
        else provider = openai(v.stream);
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

}  // namespace
}  // namespace velmora::harness
