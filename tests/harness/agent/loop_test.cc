/*
 * Drives run_turn through AgentBench's scripted model and recording front end, covering streamed
 * text, tool rounds whose results return in one message, the step budget and its final tool-less
 * request, repeated empty replies, a user stop in the middle of a round, stop_after_tools, the
 * split between full tool output for the model and cut output for the front end, and the turn's
 * logged events. Each test queues model replies in order, runs one turn, then inspects the session
 * history, the recorded requests, the front-end calls or the log since a mark.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "agent_fixture.h"
#include "harness/agent/run.h"

namespace velmora::harness {
namespace {

using testing::AgentBench;
using testing::text_block;
using testing::tool_use;

TEST(TurnLoop, TextReplyEndsTheTurnAndStreamsToTheFrontEnd) {
  AgentBench bench;
  // The reply streams as two chunks. The front end sees each chunk as a "text" call and then one
  // "text_done".
  bench.model->text_reply("hello there", {"hello ", "there"});
  auto result = run_turn(bench.agent, "hi");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, "hello there");
  EXPECT_EQ(bench.ui->calls, (std::vector<std::string>{"text hello ", "text there", "text_done"}));
  ASSERT_EQ(bench.agent.session.messages().size(), 2u);
  EXPECT_EQ(bench.agent.session.messages()[0], (Json{{"role", "user"}, {"content", "hi"}}));
  // "SYSTEM" is the system prompt the fixture sets up, and a normal step offers tools.
  EXPECT_EQ(bench.model->requests[0].system, "SYSTEM");
  EXPECT_FALSE(bench.model->requests[0].tools.empty());
}

// All three blocks stay in one assistant message. Both results go back in a single user message in
// call order, each flagged by is_error, and the front end sees a tool line followed by its result
// line for each call.
TEST(TurnLoop, ToolCallsRunInOrderAndTheirResultsGoBackInOneMessage) {
  AgentBench bench;
  std::ofstream(bench.root + "/a.txt") << "alpha\n";
  bench.model->blocks_reply({text_block("checking"), tool_use("c1", "read", {{"path", "a.txt"}}),
                             tool_use("c2", "read", {{"path", "missing.txt"}})});
  bench.model->text_reply("all read");
  auto result = run_turn(bench.agent, "read them");
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, "all read");
  const auto& messages = bench.agent.session.messages();
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[1]["content"].size(), 3u);
  const Json& results = messages[2]["content"];
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0]["tool_use_id"], "c1");
  EXPECT_EQ(results[0]["is_error"], false);
  EXPECT_NE(results[0]["content"].get<std::string>().find("alpha"), std::string::npos);
  EXPECT_EQ(results[1]["tool_use_id"], "c2");
  EXPECT_EQ(results[1]["is_error"], true);
  // tool, result, tool, result at depth 0, in call order.
  std::vector<std::string> kinds;
  // Keeps only the first word of each front-end call, which names the call type.
  for (const std::string& call : bench.ui->calls) kinds.push_back(call.substr(0, call.find(' ')));
  EXPECT_EQ(kinds, (std::vector<std::string>{"tool", "result", "tool", "result"}));
}

// With a budget of zero steps the turn makes exactly one request, with no tools and with the fixed
// notice as its last user message, and returns that reply's text.
TEST(TurnLoop, ZeroBudgetAsksOnceWithoutTools) {
  AgentBench bench;
  bench.agent.max_steps = 0;
  bench.model->text_reply("report");
  auto result = run_turn(bench.agent, "go");
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, "report");
  ASSERT_EQ(bench.model->requests.size(), 1u);
  EXPECT_TRUE(bench.model->requests[0].tools.empty());
  EXPECT_EQ(bench.model->requests[0].messages.back()["content"],
            "Maximum steps reached. Tools are disabled. Reply with text only: what was "
            "accomplished, what remains, and what to do next.");
}

TEST(TurnLoop, FinalReportThatStillCallsToolsGetsThemAnswered) {
  AgentBench bench;
  bench.agent.max_steps = 1;
  bench.model->blocks_reply({tool_use("c1", "todo", {{"todos", Json::array()}})});
  bench.model->blocks_reply({text_block("summary"), tool_use("c2", "read", {{"path", "x"}})});
  auto result = run_turn(bench.agent, "go");
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, "summary");
  const Json& last = bench.agent.session.messages().back();
  EXPECT_EQ(last["role"], "user");
  ASSERT_EQ(last["content"].size(), 1u);
  EXPECT_EQ(last["content"][0]["tool_use_id"], "c2");
  EXPECT_EQ(last["content"][0]["is_error"], true);
}

TEST(TurnLoop, EmptyRepliesAddNoticesThenFail) {
  AgentBench bench;
  // An empty Reply as fallback makes every request come back with no text and no tool call.
  bench.model->fallback = testing::ScriptedProvider::Reply{};
  std::uint64_t mark = testing::log_next();
  auto result = run_turn(bench.agent, "go");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "The model returned an empty reply 5 times in a row (no text and no tool call).");
  int notices = 0;
  for (const Json& m : bench.agent.session.messages()) {
    if (m["content"].is_string() && m["content"].get<std::string>().starts_with("[notice]"))
      ++notices;
  }
  // Five empty replies end the turn. Two "[notice]" messages are added to the history along the
  // way, and each attempt logs a model_error, the last one counting "5/5".
  EXPECT_EQ(notices, 2);
  EXPECT_EQ(bench.model->requests.size(), 5u);
  auto warnings = testing::log_since(mark, "model_error");
  ASSERT_EQ(warnings.size(), 5u);
  EXPECT_EQ(warnings[4]["msg"], "model returned an empty reply (5/5)");
}

// Stopping once the first result is shown leaves calls b and c answered with "Cancelled by user".
// Every call still gets a result, so the history stays paired, and then the turn fails with
// "Stopped by user".
TEST(TurnLoop, StopDuringToolsCancelsTheRestThenEndsTheRun) {
  AgentBench bench;
  // The user stops once the first call's result is shown.
  bench.ui->stop = bench.agent.context.stop;
  bench.ui->stop_after_results = 1;
  bench.model->blocks_reply({tool_use("a", "todo", {{"todos", Json::array()}}),
                             tool_use("b", "todo", {{"todos", Json::array()}}),
                             tool_use("c", "todo", {{"todos", Json::array()}})});
  auto result = run_turn(bench.agent, "go");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Stopped by user");
  const Json& results = bench.agent.session.messages().back()["content"];
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0]["is_error"], false);
  EXPECT_EQ(results[1]["content"], "Cancelled by user");
  EXPECT_EQ(results[2]["content"], "Cancelled by user");
  EXPECT_EQ(bench.ui->calls.back(), "result c todo error Cancelled by user");
}

// With stop_after_tools the turn ends after the first round, making exactly one request. One read
// that succeeds returns its output. One read that fails makes the turn fail with the tool's result
// text. A failure followed by a success still returns ok, with one "### read" section per call
// separated by a blank line.
TEST(TurnLoop, StopAfterToolsReturnsTheFirstRound) {
  struct Case {
    std::vector<std::string> paths;  // read calls; "ok.txt" exists
    bool ok;
    std::string text;
  } cases[] = {
      {{"ok.txt"}, true, "fine"},
      {{"nope.txt"}, false, ""},
      {{"nope.txt", "ok.txt"}, true, "### read\n"},
  };
  for (const Case& c : cases) {
    AgentBench bench;
    bench.agent.stop_after_tools = true;
    std::ofstream(bench.root + "/ok.txt") << "fine\n";
    std::vector<ContentBlock> calls;
    for (std::size_t i = 0; i < c.paths.size(); ++i) {
      calls.push_back(tool_use("c" + std::to_string(i), "read", {{"path", c.paths[i]}}));
    }
    bench.model->blocks_reply(calls);
    bench.model->text_reply("never asked");
    auto result = run_turn(bench.agent, "go");
    EXPECT_EQ(result.has_value(), c.ok);
    EXPECT_EQ(bench.model->requests.size(), 1u);
    if (c.ok) {
      EXPECT_NE(result->find(c.text), std::string::npos) << *result;
    } else {
      EXPECT_EQ(result.error(), bench.agent.session.messages().back()["content"][0]["content"]);
    }
    if (c.paths.size() == 2) {
      EXPECT_TRUE(result->starts_with("### read\n"));
      EXPECT_NE(result->find("\n\n### read\n"), std::string::npos);
    }
  }
}

// The history keeps the full 10000-byte shell output for the model, while the front end's result
// line is cut to 4000 bytes.
TEST(TurnLoop, LongToolOutputGoesWholeToTheModelAndCutToTheFrontEnd) {
  AgentBench bench;
  bench.model->blocks_reply(
      {tool_use("s", "shell", {{"command", "head -c 10000 /dev/zero | tr '\\\\0' x"}})});
  bench.model->text_reply("ok");
  ASSERT_TRUE(run_turn(bench.agent, "go"));
  const Json& result = bench.agent.session.messages()[2]["content"][0];
  std::string content = result["content"];
  EXPECT_GE(content.size(), 10000u) << content.substr(0, 200);
  std::string shown;
  for (const std::string& call : bench.ui->calls) {
    // 18 is the length of the prefix "result s shell ok ".
    if (call.starts_with("result s shell ok ")) shown = call.substr(18);
  }
  EXPECT_EQ(shown.size(), 4000u);
}

// turn_start flattens the input's newline with the marker used in summaries and names the session
// "ephemeral". A single text reply logs one step event, "step 1/30". turn_end reports ok at info
// level.
TEST(TurnLoop, EventsCarryStepsAndTurnTotals) {
  AgentBench bench;
  bench.model->text_reply("done");
  std::uint64_t mark = testing::log_next();
  ASSERT_TRUE(run_turn(bench.agent, "line one\nline two"));
  auto start = testing::log_since(mark, "turn_start");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0]["msg"], "turn started: line one \xE2\x8F\x8E line two");
  EXPECT_EQ(start[0]["session"], "ephemeral");
  auto steps = testing::log_since(mark, "step");
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0]["msg"], "step 1/30");
  auto end = testing::log_since(mark, "turn_end");
  ASSERT_EQ(end.size(), 1u);
  EXPECT_EQ(end[0]["ok"], true);
  EXPECT_EQ(end[0]["lvl"], "info");
}

}  // namespace
}  // namespace velmora::harness
