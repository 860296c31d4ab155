/*
 * Tests call_model's recovery paths and logging with AgentBench's scripted model. On context
 * overflow it clips tool output in rungs of 8000, 3000, 1000 and 300 bytes, then summarises older
 * messages, then fails with an explanation of the request's fixed part. It re-asks after failed
 * model output. Further tests check how a sub-agent's reply is measured without being streamed,
 * how model_response names tool calls, and which tools offered_tools gives for each agent kind and
 * tool filter.
 */
#include "harness/agent/model.h"

#include <gtest/gtest.h>

#include "agent_fixture.h"

namespace velmora::harness {
namespace {

using testing::AgentBench;

Message user(const std::string& text) { return {{"role", "user"}, {"content", text}}; }
// Builds a user message holding one successful tool_result of the given number of 'x' bytes, so
// tests can set the largest tool output.
Message tool_results(std::size_t bytes) {
  return {{"role", "user"},
          {"content", Json::array({{{"type", "tool_result"},
                                    {"tool_use_id", "t"},
                                    {"content", std::string(bytes, 'x')},
                                    {"is_error", false}}})}};
}

// Provider text that server_error maps to kContextOverflow.
const char kOverflow[] = "HTTP 400: prompt is too long: 300000 tokens > 200000 maximum";

// With a 9000-byte tool output and four messages, each of the four clip rungs is retried and
// fails, so summarising is tried next. The summary request succeeds but the retry after it gets
// the failing fallback, and the call gives up after logging 6 model_request events.
TEST(ModelCall, OverflowLadderClipsThenSummarisesThenGivesUp) {
  AgentBench bench;
  bench.agent.ctx_budget = 100000;
  Session& history = bench.agent.session;
  history.save(
      {user("goal"), {{"role", "assistant"}, {"content", "ok"}}, tool_results(9000), user("more")});
  // Every request overflows except the summary request.
  bench.model->fallback = testing::ScriptedProvider::Reply{fail(kOverflow), {}};
  for (int i = 0; i < 4; ++i) bench.model->error_reply(kOverflow);
  bench.model->error_reply(kOverflow);  // the fifth model request: no rung left, summarise
  bench.model->text_reply("summary");   // the summary request
  std::uint64_t mark = testing::log_next();
  auto reply = call_model(bench.agent, history, AgentKind::kMain, "SYS", true, 0);
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().starts_with(
      "The request does not fit the model's context window, even after clipping tool output. "
      "Fixed part: "))
      << reply.error();
  // "SYS" counts as about 0 tokens of instructions. A later test shows 8 characters as about 2.
  EXPECT_NE(reply.error().find("instructions \xE2\x89\x88"
                               "0 tokens"),
            std::string::npos);
  EXPECT_TRUE(reply.error().ends_with(std::string("Provider said: ") + kOverflow));
  EXPECT_EQ(testing::log_since(mark, "model_request").size(), 6u);
  std::vector<std::string> warnings;
  for (const Json& e : testing::log_since(mark, "model_error")) {
    if (e["lvl"] == "warn") warnings.push_back(e["msg"]);
  }
  EXPECT_EQ(
      warnings,
      (std::vector<std::string>{
          "context overflow reported by the provider; clipping tool output to 8000 bytes and "
          "retrying",
          "context overflow reported by the provider; clipping tool output to 3000 bytes and "
          "retrying",
          "context overflow reported by the provider; clipping tool output to 1000 bytes and "
          "retrying",
          "context overflow reported by the provider; clipping tool output to 300 bytes and "
          "retrying",
          "context overflow reported by the provider; summarizing older messages and retrying"}));
}

// The first clip rung depends on the largest tool output. 8201 bytes takes the 8000 rung while
// 8200 drops to 3000. 501 takes 300 while 500 gets no clip and goes straight to the overflow
// error. The boundaries sit 200 bytes above the 8000 and 300 rungs.
TEST(ModelCall, RungFollowsTheLargestOutput) {
  struct Case {
    std::size_t largest;
    const char* warning;  // nullptr: no clip, straight to the overflow error
  } cases[] = {
      {8200,
       "context overflow reported by the provider; clipping tool output to 3000 bytes and "
       "retrying"},
      {8201,
       "context overflow reported by the provider; clipping tool output to 8000 bytes and "
       "retrying"},
      {501,
       "context overflow reported by the provider; clipping tool output to 300 bytes and retrying"},
      {500, nullptr},
  };
  for (const Case& c : cases) {
    AgentBench bench;
    bench.agent.session.save({user("goal"), tool_results(c.largest)});  // 2 messages: no summary
    bench.model->error_reply(kOverflow);
    bench.model->text_reply("fits now");
    std::uint64_t mark = testing::log_next();
    auto reply = call_model(bench.agent, bench.agent.session, AgentKind::kMain, "S", true, 0);
    std::vector<Json> warnings;
    for (const Json& e : testing::log_since(mark, "model_error")) {
      if (e["lvl"] == "warn") warnings.push_back(e);
    }
    if (c.warning) {
      EXPECT_TRUE(reply) << c.largest;
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0]["msg"], c.warning);
    } else {
      ASSERT_FALSE(reply);
      EXPECT_TRUE(warnings.empty());
    }
  }
}

// Passing false for tools sends an empty tool array, and the overflow error counts 0 definitions
// at about 0 tokens. The 8-character system prompt shows as about 2 tokens.
TEST(ModelCall, DisabledToolsNameNoDefinitionsInTheOverflowError) {
  AgentBench bench;
  bench.agent.session.save({user("goal")});
  bench.model->error_reply(kOverflow);
  auto reply = call_model(bench.agent, bench.agent.session, AgentKind::kMain, "12345678", false, 0);
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().find("Fixed part: 0 tool definitions \xE2\x89\x88"
                               "0 tokens, instructions \xE2\x89\x88"
                               "2 tokens"),
            std::string::npos)
      << reply.error();
  EXPECT_EQ(bench.model->requests[0].tools, Json::array());
}

// A parse failure in the model's output is asked again at most twice. The third success is
// returned, while a third failure returns the provider's text. Re-asks never add messages to the
// history.
TEST(ModelCall, ParseFailuresAreAskedAgainTwice) {
  const char kHarmony[] = "HTTP 500: unexpected tokens remaining in message header";
  AgentBench bench;
  bench.agent.session.save({user("goal")});
  bench.model->error_reply(kHarmony);
  bench.model->error_reply(kHarmony);
  bench.model->text_reply("third time");
  EXPECT_TRUE(call_model(bench.agent, bench.agent.session, AgentKind::kMain, "S", true, 0));
  for (int i = 0; i < 3; ++i) bench.model->error_reply(kHarmony);
  auto reply = call_model(bench.agent, bench.agent.session, AgentKind::kMain, "S", true, 0);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), kHarmony);
  EXPECT_EQ(bench.agent.session.messages().size(), 1u);  // nothing added by the re-asks
}

// At depth 1 an explore agent streams nothing to the front end. Its model_response event still has
// a numeric ttft_ms, its depth, and a chars count of 6 for "hidden".
TEST(ModelCall, SubAgentsStreamNothingButStillMeasureFirstText) {
  AgentBench bench;
  bench.agent.session.save({user("goal")});
  bench.model->text_reply("hidden", {"hid", "den"});
  std::uint64_t mark = testing::log_next();
  ASSERT_TRUE(call_model(bench.agent, bench.agent.session, AgentKind::kExplore, "S", true, 1));
  EXPECT_TRUE(bench.ui->calls.empty());
  auto response = testing::log_since(mark, "model_response");
  ASSERT_EQ(response.size(), 1u);
  EXPECT_TRUE(response[0]["ttft_ms"].is_number_unsigned());
  EXPECT_EQ(response[0]["depth"], 1);
  EXPECT_EQ(response[0]["chars"], 6);
}

TEST(ModelCall, ResponseEventNamesToolCalls) {
  AgentBench bench;
  bench.agent.session.save({user("goal")});
  // The text has two characters in three bytes, and chars reports 2, so it counts characters
  // rather than bytes.
  bench.model->blocks_reply({testing::text_block("h\xC3\xA9"),
                             testing::tool_use("1", "read", Json::object()),
                             testing::tool_use("2", "glob", Json::object())});
  std::uint64_t mark = testing::log_next();
  ASSERT_TRUE(call_model(bench.agent, bench.agent.session, AgentKind::kMain, "S", true, 0));
  auto response = testing::log_since(mark, "model_response");
  ASSERT_EQ(response.size(), 1u);
  std::string msg = response[0]["msg"];
  EXPECT_TRUE(msg.ends_with("s: 2 chars, tool calls: read, glob")) << msg;
  EXPECT_EQ(response[0]["tools"], Json::array({"read", "glob"}));
  // Unlike the chunked text reply above, this reply leaves ttft_ms null.
  EXPECT_TRUE(response[0]["ttft_ms"].is_null());
}

// An explore agent is offered read, glob and grep. The main agent gets 11 tools ending with task,
// and a general agent gets no task. A filter keeps the exact names it lists, and "mcp__*" adds
// nothing here. An empty filter offers nothing, and "*" offers all 11.
TEST(ModelCall, OfferedToolsFollowTheKindAndTheFilter) {
  AgentBench bench;
  auto names = [&](AgentKind kind) {
    std::vector<std::string> out;
    for (const Json& d : offered_tools(bench.agent, kind)) out.push_back(d["name"]);
    return out;
  };
  EXPECT_EQ(names(AgentKind::kExplore), (std::vector<std::string>{"read", "glob", "grep"}));
  auto main_tools = names(AgentKind::kMain);
  EXPECT_EQ(main_tools.back(), "task");
  EXPECT_EQ(main_tools.size(), 11u);
  auto general = names(AgentKind::kGeneral);
  EXPECT_EQ(std::count(general.begin(), general.end(), "task"), 0);
  bench.agent.tools = std::vector<std::string>{"read", "mcp__*"};
  EXPECT_EQ(names(AgentKind::kMain), (std::vector<std::string>{"read"}));
  bench.agent.tools = std::vector<std::string>{};
  EXPECT_TRUE(names(AgentKind::kMain).empty());
  bench.agent.tools = std::vector<std::string>{"*"};
  EXPECT_EQ(names(AgentKind::kMain).size(), 11u);
}

}  // namespace
}  // namespace velmora::harness
