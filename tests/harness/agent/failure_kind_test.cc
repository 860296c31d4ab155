// The model step switches on the kind a provider gives its failure, never on the words.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "agent_fixture.h"
#include "harness/agent/model.h"
#include "harness/provider/server_error.h"

namespace velmora::harness {
namespace {

using testing::AgentBench;
using testing::ScriptedProvider;

// Fails with the queued typed failures first, then answers as the scripted provider does.
class TypedProvider : public ScriptedProvider {
 public:
  std::deque<Error> failures;

  Result<std::vector<ContentBlock>> complete(const std::string& system, const Json& tools,
                                             MessageList messages, std::uint32_t max_tokens,
                                             const TextCallback& on_text) override {
    if (failures.empty())
      return ScriptedProvider::complete(system, tools, messages, max_tokens, on_text);
    requests.push_back({system, tools, messages.messages(), max_tokens});
    Error failure = std::move(failures.front());
    failures.pop_front();
    return failure;
  }
};

TEST(ProviderFailureKinds, TextsMapToKinds) {
  struct Case {
    const char* text;
    ErrorKind kind;
  } cases[] = {
      {"HTTP 400: prompt is too long: 300000 tokens > 200000 maximum", kContextOverflow},
      {R"({"type":"invalid_request_error","code":"context_length_exceeded"})", kContextOverflow},
      {"HTTP 500: unexpected tokens remaining in message header", kBadModelOutput},
      {"HTTP 429: rate limit reached", ErrorKind::other},
      {"Stopped by user", ErrorKind::other},
      {"the model's reply stream ended early", ErrorKind::other},
  };
  for (const Case& c : cases) EXPECT_EQ(server_error(c.text).kind, c.kind) << c.text;
}

// Failure → kind → what the step does. The texts name no kind, so only the kind can steer.
TEST(ProviderFailureKinds, TheStepSwitchesOnTheKind) {
  struct Case {
    ErrorKind kind;
    int failures;          // how many requests fail this way before a text reply
    bool answered;         // the step ends with the reply
    std::size_t requests;  // model requests made
    const char* error_start;
  } cases[] = {
      // Asked again twice, then the text stands.
      {kBadModelOutput, 2, true, 3, nullptr},
      {kBadModelOutput, 3, false, 3, "opaque failure"},
      // No tool output to clip and too short to summarise: the overflow explanation.
      {kContextOverflow, 1, false, 1,
       "The request does not fit the model's context window, even after clipping tool output. "},
      // Anything else ends the step at once with its text.
      {ErrorKind::other, 1, false, 1, "opaque failure"},
  };
  for (const Case& c : cases) {
    AgentBench bench;
    auto provider = std::make_unique<TypedProvider>();
    TypedProvider& model = *provider;
    bench.agent.provider = std::move(provider);
    bench.agent.session.save({{{"role", "user"}, {"content", "goal"}}});
    for (int i = 0; i < c.failures; ++i) model.failures.push_back({c.kind, "opaque failure"});
    model.text_reply("done");
    auto reply = call_model(bench.agent, bench.agent.session, AgentKind::kMain, "S", true, 0);
    EXPECT_EQ(model.requests.size(), c.requests) << c.kind.name();
    ASSERT_EQ(bool(reply), c.answered) << c.kind.name();
    if (c.answered) {
      EXPECT_EQ(reply_text(*reply), "done");
    } else {
      EXPECT_TRUE(reply.error().starts_with(c.error_start)) << reply.error();
    }
  }
}

// An overflow-looking text with another kind is not treated as an overflow.
TEST(ProviderFailureKinds, TheWordsAloneDoNotSteer) {
  AgentBench bench;
  auto provider = std::make_unique<TypedProvider>();
  TypedProvider& model = *provider;
  bench.agent.provider = std::move(provider);
  bench.agent.session.save({{{"role", "user"}, {"content", "goal"}}});
  model.failures.push_back({ErrorKind::other, "HTTP 400: prompt is too long"});
  auto reply = call_model(bench.agent, bench.agent.session, AgentKind::kMain, "S", true, 0);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "HTTP 400: prompt is too long");
}

}  // namespace
}  // namespace velmora::harness
