// A provider that sends more than any real reply, or answers with a redirect: the call
// fails with a sentence naming the provider and the limit or the status, and nothing of
// the flood is kept.
#include <gtest/gtest.h>

#include <string>

#include "harness/provider/http.h"
#include "provider/fixture.h"

namespace velmora::harness {
namespace {

using testing::ProviderTest;

class ProviderLimitsTest : public ProviderTest {
 protected:
  Result<std::vector<ContentBlock>> ask_with(bool openai_format, bool stream) {
    if (openai_format) {
      auto provider = openai(stream);
      return ask(*provider);
    }
    auto provider = anthropic(stream);
    return ask(*provider);
  }
};

TEST_F(ProviderLimitsTest, FloodsFailWithTheLimit) {
  const std::string line_error =
      "the model provider sent a stream line longer than the limit of 4 MiB";
  const std::string reply_error = "the model provider's reply is larger than the limit of 8 MiB";
  struct Case {
    const char* kind;
    std::size_t bytes;
    bool stream;
    std::string error;
  } cases[] = {
      {"line", kMaxStreamLineBytes + (1u << 20), true, line_error},
      {"deltas", kMaxReplyBytes + (1u << 20), true, reply_error},
      {"body", kMaxReplyBytes + (1u << 20), false, reply_error},
  };
  for (bool openai_format : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(openai_format ? "openai " : "anthropic ") + c.kind);
      fake_.reset();
      ASSERT_TRUE(
          fake_.script(Json::array({Json{{"flood", {{"kind", c.kind}, {"bytes", c.bytes}}}}})));
      pieces_.clear();
      auto result = ask_with(openai_format, c.stream);
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
      EXPECT_LE(joined_pieces().size(), kMaxReplyBytes);
    }
  }
}

TEST_F(ProviderLimitsTest, ARedirectReportsItsStatus) {
  for (bool openai_format : {false, true}) {
    for (bool stream : {false, true}) {
      SCOPED_TRACE(std::string(openai_format ? "openai" : "anthropic") +
                   (stream ? " streamed" : " whole"));
      fake_.reset();
      ASSERT_TRUE(fake_.script(Json::array({Json{{"status", 307},
                                                 {"headers", {{"Location", "http://127.0.0.1:9/"}}},
                                                 {"body", "moved elsewhere"}}})));
      auto result = ask_with(openai_format, stream);
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), "HTTP 307: moved elsewhere");
      // Not retried: a redirect answers the same way again.
      EXPECT_EQ(fake_.requests().size(), 1u);
    }
  }
}

}  // namespace
}  // namespace velmora::harness
