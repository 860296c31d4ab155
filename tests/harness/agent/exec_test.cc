/*
 * Exercises execute_tool_call, summarize_tool_call, perform_tool_call and run_subagent against an
 * AgentBench, which supplies a scratch root directory, a scripted model that records each request,
 * and a front end that records each call. Raw-text arguments are checked for being split into
 * glued objects, run one call each, or refused with a fixed message. The tests also cover refusals
 * by agent kind and by the agent's tool filter, how calls are summarised, the start and end events
 * of a call, and how a sub-agent's prompt, notice and report pass between parent and child.
 */
#include "harness/agent/exec.h"

#include <gtest/gtest.h>

#include <fstream>

#include "agent_fixture.h"
#include "harness/agent/run.h"
#include "harness/agent/task.h"

namespace velmora::harness {
namespace {

using testing::AgentBench;
using testing::text_block;
using testing::tool_use;

// Wraps text under the lone key "_raw", the shape in which these tests hand over arguments that
// arrived as text rather than as an object.
Json raw(const std::string& text) { return {{"_raw", text}}; }

// Two objects back to back run as two reads. The output joins one "### read <args>" section per
// call. A failing section still leaves ok true, and ok turns false only when every section fails.
TEST(ToolExecution, GluedArgumentObjectsRunOneCallEach) {
  AgentBench bench;
  std::ofstream(bench.root + "/a.txt") << "A\n";
  std::ofstream(bench.root + "/b.txt") << "B\n";
  ToolOutput out = execute_tool_call(
      bench.agent, "read", raw(R"({"path":"a.txt"} {"path":"b.txt"})"), AgentKind::kMain, 0);
  ASSERT_TRUE(out.ok) << out.text;
  // Searching for the blank line plus the second header checks both the separator between sections
  // and that b.txt comes after a.txt.
  std::size_t second = out.text.find("\n\n### read {\"path\":\"b.txt\"}\n");
  EXPECT_TRUE(out.text.starts_with("### read {\"path\":\"a.txt\"}\n")) << out.text;
  EXPECT_NE(second, std::string::npos);

  ToolOutput partly = execute_tool_call(bench.agent, "read",
                                        raw(R"({"path":"a.txt"}{"path":"nope"}{"path":"b.txt"})"),
                                        AgentKind::kMain, 0);
  EXPECT_TRUE(partly.ok);
  // A failed section keeps its header and shows "error: " in place of the file text.
  EXPECT_NE(partly.text.find("### read {\"path\":\"nope\"}\nerror: "), std::string::npos);

  ToolOutput all_failed = execute_tool_call(bench.agent, "read", raw(R"({"path":"x"}{"path":"y"})"),
                                            AgentKind::kMain, 0);
  EXPECT_FALSE(all_failed.ok);
}

// Every case here is refused with one fixed message: a single object inside "_raw", 21 glued
// objects (2 and 3 objects do run above), an object followed by an array or by stray text, an
// unclosed 301-byte text, and an empty string.
TEST(ToolExecution, UnreadableRawArgumentsAreNotRun) {
  std::string many;
  for (int i = 0; i < 21; ++i) many += R"({"path":"a"})";
  // 301 bytes, never closed, so the echoed text in the message is cut at 200 bytes.
  std::string long_text = "{" + std::string(300, 'z');
  struct Case {
    std::string text;
  } cases[] = {{R"({"path":"a.txt"})"}, {many},      {R"({"path":"a"} [1])"},
               {R"({"path":"a"} x)"},   {long_text}, {""}};
  AgentBench bench;
  for (const Case& c : cases) {
    ToolOutput out = execute_tool_call(bench.agent, "read", raw(c.text), AgentKind::kMain, 0);
    EXPECT_FALSE(out.ok);
    // The refusal echoes the raw text cut by cut_at_char_boundary to at most 200 bytes, so a long
    // argument never bloats the message.
    EXPECT_EQ(out.text, "The tool was NOT run: its arguments were not one valid JSON object (" +
                            std::string(cut_at_char_boundary(c.text, 200)) +
                            "). Call it again with a single JSON object that matches its input "
                            "schema; to look up several items, make one call per item.");
  }
  // "_raw" beside other keys is passed on unchanged (and read complains about its path).
  ToolOutput passed = execute_tool_call(bench.agent, "read", {{"_raw", "x"}, {"path", "missing"}},
                                        AgentKind::kMain, 0);
  // The refusal applies only when "_raw" is the sole key. Here read runs and fails on its path
  // instead.
  EXPECT_EQ(passed.text.find("The tool was NOT run"), std::string::npos);
}

// Refusals from the agent kind (an explore agent asking for shell, a general agent asking for
// task) and from the tool filter come back as "Tool not available here: <name>". The front end
// records nothing, even with auto_approve off.
TEST(ToolExecution, KindAndFilterRefuseWithoutAsking) {
  AgentBench bench;
  bench.agent.context.permissions.auto_approve = false;
  struct Case {
    AgentKind kind;
    const char* tool;
  } cases[] = {{AgentKind::kExplore, "shell"}, {AgentKind::kGeneral, "task"}};
  for (const Case& c : cases) {
    ToolOutput out = execute_tool_call(bench.agent, c.tool, {{"command", "ls"}}, c.kind, 1);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.text, std::string("Tool not available here: ") + c.tool);
  }
  // With a filter naming only read, glob is refused even for the main agent.
  bench.agent.tools = std::vector<std::string>{"read"};
  EXPECT_EQ(execute_tool_call(bench.agent, "glob", Json::object(), AgentKind::kMain, 0).text,
            "Tool not available here: glob");
  EXPECT_TRUE(bench.ui->calls.empty());
}

// The summary is the tool name, ": " and the first string-valued entry. A newline becomes a spaced
// three-byte marker, a non-string value such as 5 is skipped, and values are cut to 160 bytes.
// Input with no string value, or input that is not an object, gets the name, a space and its
// compact JSON.
TEST(ToolExecution, SummaryPicksTheFirstStringKey) {
  std::string long_value(200, 'v');
  struct Case {
    std::string name;
    Json input;
    std::string summary;
  } cases[] = {
      {"shell", {{"command", "ls\npwd"}}, "shell: ls \xE2\x8F\x8E pwd"},
      {"read", {{"command", 5}, {"path", "a.txt"}}, "read: a.txt"},
      {"todo", {{"todos", Json::array()}}, "todo {\"todos\":[]}"},
      {"x", Json("plain"), "x \"plain\""},
      {"grep", {{"pattern", long_value}}, "grep: " + long_value.substr(0, 160)},
  };
  for (const Case& c : cases) EXPECT_EQ(summarize_tool_call(c.name, c.input), c.summary);
  // 100 three-byte characters make 300 bytes. A cut at 160 bytes would split the 54th character,
  // so the summary stops at 159 bytes, which is 53 whole characters.
  std::string wide;
  for (int i = 0; i < 100; ++i) wide += "\xE2\x82\xAC";
  std::string summary = summarize_tool_call("w", {{"path", wide}});
  EXPECT_EQ(summary, "w: " + wide.substr(0, 159));
}

TEST(ToolExecution, EventsFrameEachCall) {
  AgentBench bench;
  std::uint64_t mark = testing::log_next();
  // Reading a missing file makes the call fail, so the end event can be checked for its failure
  // fields.
  perform_tool_call(bench.agent, "id7", "read", {{"path", "missing"}}, AgentKind::kMain, 0);
  // The call id passed in is kept in the agent's context.
  EXPECT_EQ(bench.agent.context.call_id, "id7");
  auto start = testing::log_since(mark, "tool_start");
  auto end = testing::log_since(mark, "tool_end");
  ASSERT_EQ(start.size(), 1u);
  ASSERT_EQ(end.size(), 1u);
  // One tool_start carries the summary behind a marker and the call id. The single tool_end for a
  // failed call is at warn level with ok false, and its message reports the time after "failed
  // after ".
  EXPECT_EQ(start[0]["msg"], "\xE2\x96\xB6 read: missing");
  EXPECT_EQ(start[0]["id"], "id7");
  EXPECT_EQ(end[0]["lvl"], "warn");
  EXPECT_EQ(end[0]["ok"], false);
  EXPECT_TRUE(end[0]["msg"].get<std::string>().starts_with(
      "\xE2\x9C\x95 read: missing \xE2\x80\x94 failed after "));
}

// Only the exact kind "general" gets the general tag. "Explore" and "general " (with a trailing
// space) both get the explore tag. The description follows the tag and is empty when absent. The
// report comes back untouched, leading spaces included, and a report of only whitespace is
// replaced by a placeholder.
TEST(SubAgent, KindNoticeAndReport) {
  struct Case {
    Json input;
    std::string notice;
    std::string report;  // what the sub-agent's model answers
    std::string output;
  } cases[] = {
      {{{"prompt", "look"}, {"kind", "Explore"}, {"description", "scan"}},
       "note [subagent:explore] scan",
       "found",
       "found"},
      {{{"prompt", "look"}, {"kind", "general "}}, "note [subagent:explore] ", "  lead", "  lead"},
      {{{"prompt", "look"}, {"kind", "general"}},
       "note [subagent:general] ",
       "\n \n",
       "(subagent returned no output)"},
  };
  for (const Case& c : cases) {
    AgentBench bench;
    bench.model->text_reply(c.report);
    ToolOutput out = run_subagent(bench.agent, c.input, 0);
    EXPECT_TRUE(out.ok);
    EXPECT_EQ(out.text, c.output);
    ASSERT_FALSE(bench.ui->calls.empty());
    EXPECT_EQ(bench.ui->calls.front(), c.notice);
    // The sub-agent starts from a fresh history holding only the prompt, with the subagent
    // instruction at the end of its system prompt.
    const auto& request = bench.model->requests[0];
    EXPECT_EQ(request.messages.size(), 1u);
    EXPECT_EQ(request.messages[0], (Json{{"role", "user"}, {"content", "look"}}));
    EXPECT_TRUE(
        request.system.ends_with("You are a subagent. Complete the task, then reply with a "
                                 "concise final report; the parent sees only that report."));
  }
  AgentBench bench;
  // A prompt that is not a string counts as missing, and the front end is told nothing.
  ToolOutput missing = run_subagent(bench.agent, {{"prompt", 5}}, 0);
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.text, "Missing argument: prompt");
  EXPECT_TRUE(bench.ui->calls.empty());
}

// Requests arrive in order: [0] the parent's task call, [1] and [2] the sub-agent's two steps, [3]
// the parent's final reply. The parent's history ends with four messages, user, task call, task
// result and final text, with none of the sub-agent's own steps.
TEST(SubAgent, ParentHistoryHoldsOnlyTheCallAndTheReport) {
  AgentBench bench;
  bench.model->blocks_reply(
      {tool_use("t1", "task", {{"prompt", "find x"}, {"description", "find"}})});
  bench.model->blocks_reply({tool_use("s1", "shell", {{"command", "ls"}})});  // explore: refused
  bench.model->text_reply("x is in y");  // the sub-agent's report
  bench.model->text_reply("parent done");
  auto result = run_turn(bench.agent, "where is x");
  ASSERT_TRUE(result);
  const auto& messages = bench.agent.session.messages();
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[2]["content"][0]["content"], "x is in y");
  // The sub-agent saw its refusal, and only read/glob/grep were offered to it.
  const auto& sub_request = bench.model->requests[2];
  // In the sub-agent's second request, entry 2 is the tool result answering its refused shell
  // call.
  EXPECT_EQ(sub_request.messages[2]["content"][0]["content"], "Tool not available here: shell");
  // No kind was given, so the sub-agent was offered the three explore tools.
  EXPECT_EQ(bench.model->requests[1].tools.size(), 3u);
  // Sub-agents show no tool lines: only the parent's task call reaches the front end.
  int tool_lines = 0;
  for (const std::string& call : bench.ui->calls) tool_lines += call.starts_with("tool ");
  EXPECT_EQ(tool_lines, 1);
}

TEST(SubAgent, StopAfterToolsDoesNotApplyInside) {
  AgentBench bench;
  bench.agent.stop_after_tools = true;
  bench.model->blocks_reply({tool_use("s1", "todo", {{"todos", Json::array()}})});
  bench.model->text_reply("sub report");
  ToolOutput out = run_subagent(bench.agent, {{"prompt", "p"}, {"kind", "general"}}, 0);
  EXPECT_TRUE(out.ok);
  EXPECT_EQ(out.text, "sub report");
}

}  // namespace
}  // namespace velmora::harness
