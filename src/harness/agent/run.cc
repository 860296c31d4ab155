/*
 * Drives a user turn: run_turn appends the user's text to the agent's session and runs
 * run_agent_loop at depth 0 with the main kind, logging how long the turn took. Each step checks
 * for a stop, compacts the history when over budget, asks the model, appends the assistant reply
 * and runs its tool calls through perform_calls, which appends all their results as one user
 * message. Empty replies are counted across steps and reset by any non-empty one. The loop ends on
 * a reply without tool calls, after the first tool round at depth 0 with stop_after_tools set, or
 * after max_steps with final_report's tool-free request.
 */
#include "harness/agent/run.h"

#include <vector>

#include "harness/agent/compact.h"
#include "harness/agent/exec.h"
#include "harness/agent/model.h"
#include "harness/agent/stopwatch.h"
#include "harness/log.h"

namespace velmora::harness {
namespace {

// Consecutive empty replies that end the loop with an error.
constexpr std::uint64_t kEmptyReplyLimit = 5;
// From this many consecutive empty replies on, each one adds a notice to the history.
constexpr std::uint64_t kEmptyReplyNotice = 3;

// One performed call's name, full output and failure flag, kept for stop_after_tools_result.
struct CallRecord {
  std::string name;
  std::string output;
  bool is_error;
};

// The text that ends a --stop-after-tools run: the single call's output, or one section per
// call; an error when every call failed.
Result<std::string> stop_after_tools_result(const std::vector<CallRecord>& calls) {
  bool any_ok = false;
  for (const CallRecord& call : calls) any_ok = any_ok || !call.is_error;
  // When every call failed, the first call's output becomes the error; calls is not empty here
  // because perform_calls runs only for replies with a tool call.
  if (!any_ok) return fail(calls.front().output);
  if (calls.size() == 1) return calls.front().output;
  std::string sections;
  for (const CallRecord& call : calls) {
    if (!sections.empty()) sections += "\n\n";
    // Sections carry only the tool name, not its input.
    sections += "### " + call.name + "\n" + call.output;
  }
  return sections;
}

// Counts an empty reply: an error once too many came in a row, and after a few a notice
// in the history that asks the model to go on.
Status note_empty_reply(Session& history, std::uint64_t& empty_replies, std::uint64_t depth) {
  // Example: the third empty reply in a row appends the notice, the fourth appends another, and
  // the fifth fails before any notice is added.
  ++empty_replies;
  log_event(LogLevel::kWarn, "model_error",
            "model returned an empty reply (" + std::to_string(empty_replies) + "/" +
                std::to_string(kEmptyReplyLimit) + ")",
            {{"depth", depth}});
  if (empty_replies >= kEmptyReplyLimit) {
    return fail("The model returned an empty reply " + std::to_string(kEmptyReplyLimit) +
                " times in a row (no text and no tool call).");
  }
  if (empty_replies >= kEmptyReplyNotice) {
    history.append_message(
        {{"role", "user"},
         {"content",
          "[notice] Your previous reply was empty (no text and no tool call). Continue the "
          "task: call a tool if you need more information, otherwise write your final "
          "answer as text."}});
  }
  return {};
}

// Performs the reply's tool calls in order (each cancelled once a stop is asked for) and
// puts their results in the history as one user message.
std::vector<CallRecord> perform_calls(WorkerAgent& agent, Session& history,
                                      const std::vector<ContentBlock>& calls, AgentKind kind,
                                      std::uint64_t depth) {
  AgentUi& ui = *agent.context.ui;
  Json results = Json::array();
  std::vector<CallRecord> records;
  for (const ContentBlock& call : calls) {
    std::string id(json_str(call, "id"));
    std::string name(json_str(call, "name"));
    const Json& input = json_member(call, "input");
    if (depth == 0) ui.tool(id, name, input);
    // A stop asked for mid-round cancels the remaining calls, yet each still gets an error result,
    // so no call in the reply stays unanswered.
    ToolOutput outcome = agent.context.stop.requested()
                             ? ToolOutput::error("Cancelled by user")
                             : perform_tool_call(agent, id, name, input, kind, depth);
    // The front end gets at most 4000 bytes of output; the history gets all of it.
    if (depth == 0) ui.result(id, name, outcome.ok, cut_at_char_boundary(outcome.text, 4000));
    results.push_back({{"type", "tool_result"},
                       {"tool_use_id", id},
                       {"content", outcome.text},
                       {"is_error", !outcome.ok}});
    records.push_back({std::move(name), std::move(outcome.text), !outcome.ok});
  }
  // All results go into one user message after the loop, in the order of the calls.
  history.append_message({{"role", "user"}, {"content", std::move(results)}});
  return records;
}

// With the step budget spent: one more model call without tools, for a final report.
Result<std::string> final_report(WorkerAgent& agent, Session& history, AgentKind kind,
                                 std::uint64_t depth, const std::string& system,
                                 std::uint64_t max_steps) {
  log_event(LogLevel::kWarn, "step",
            "step budget of " + std::to_string(max_steps) +
                " exhausted; asking for a final report without tools",
            {{"depth", depth}});
  history.append_message({{"role", "user"},
                          {"content",
                           "Maximum steps reached. Tools are disabled. Reply with text only: what "
                           "was accomplished, what remains, and what to do next."}});
  // With tools disabled the model is offered an empty tool list, yet its reply may still hold
  // tool_use blocks, answered below.
  auto report = call_model(agent, history, kind, system, false, depth);
  if (!report) return fail(std::move(report).error());
  // An empty report leaves the history as it was.
  if (!report->empty()) {
    history.append_message({{"role", "assistant"}, {"content", *report}});
    // A model that still asks for tools gets each call answered, or every later request of
    // this history would be refused for its unanswered calls.
    Json results =
        answer_tool_calls(Json(*report), "Tools are disabled: the step budget is spent.");
    if (!results.empty())
      history.append_message({{"role", "user"}, {"content", std::move(results)}});
  }
  return reply_text(*report);
}

}  // namespace

Result<std::string> run_agent_loop(WorkerAgent& agent, Session& history, AgentKind kind,
                                   std::uint64_t depth, const std::string& system,
                                   std::uint64_t max_steps) {
  AgentUi& ui = *agent.context.ui;
  const StopToken& stop = agent.context.stop;
  std::uint64_t empty_replies = 0;
  // Each step is one model request; a step that got an empty reply still uses up one of max_steps.
  for (std::uint64_t step = 0; step < max_steps; ++step) {
    if (stop.requested()) {
      log_event(LogLevel::kWarn, "stop", "stopped by user", {{"depth", depth}});
      return fail("Stopped by user");
    }
    log_event(LogLevel::kInfo, "step",
              "step " + std::to_string(step + 1) + "/" + std::to_string(max_steps),
              {{"depth", depth}, {"step", step + 1}, {"max", max_steps}});
    // Compaction is tried before every request; its failure, such as finding no possible cut, ends
    // the loop.
    if (Status compacted = maybe_compact({*agent.provider, ui, agent.ctx_budget}, history);
        !compacted) {
      return fail(std::move(compacted).error());
    }
    auto reply = call_model(agent, history, kind, system, true, depth);
    if (!reply) return fail(std::move(reply).error());

    // An empty reply is not appended to the history; the step is spent and the loop asks again,
    // with a notice from the third in a row.
    if (reply->empty()) {
      if (Status noted = note_empty_reply(history, empty_replies, depth); !noted) {
        return fail(std::move(noted).error());
      }
      continue;
    }
    // Any non-empty reply resets the run of empty ones.
    empty_replies = 0;

    std::string text = reply_text(*reply);
    std::vector<ContentBlock> calls;
    for (const ContentBlock& block : *reply) {
      if (json_str(block, "type") == "tool_use") calls.push_back(block);
    }
    // The whole reply, text and tool_use blocks together, is appended before the calls run so
    // their results follow it.
    history.append_message({{"role", "assistant"}, {"content", *reply}});
    // A reply without tool calls ends the loop with its text.
    if (calls.empty()) return text;

    std::vector<CallRecord> records = perform_calls(agent, history, calls, kind, depth);
    // Only the top-level run honours stop_after_tools; sub-agents at deeper depths go on with
    // their loops.
    if (depth == 0 && agent.stop_after_tools) return stop_after_tools_result(records);
  }
  // Reached only when every step ran without a reply free of tool calls; a max_steps of 0 comes
  // straight here.
  return final_report(agent, history, kind, depth, system, max_steps);
}

Result<std::string> run_turn(WorkerAgent& agent, const std::string& text) {
  // The user's text is appended before the loop, so it stays in the session even when the turn
  // fails.
  agent.session.append_message({{"role", "user"}, {"content", text}});
  std::string shown = one_line(text);
  log_event(LogLevel::kInfo, "turn_start",
            "turn started: " + std::string(cut_at_char_boundary(shown, 140)),
            {{"depth", 0}, {"session", session_id(agent.session)}});
  Stopwatch watch;
  auto result = run_agent_loop(agent, agent.session, AgentKind::kMain, 0, agent.system_prompt,
                               agent.max_steps);
  std::uint64_t ms = watch.millis();
  if (result) {
    // Estimated after the loop, so the figure reflects any compaction during the turn.
    std::uint64_t tokens = agent.session.estimate_tokens();
    log_event(LogLevel::kInfo, "turn_end",
              "turn finished in " + Stopwatch::seconds(ms) + "s, context \xE2\x89\x88" +
                  std::to_string(tokens) + " tokens",
              {{"depth", 0}, {"ms", ms}, {"ok", true}, {"tokens", tokens}});
  } else {
    log_event(LogLevel::kError, "turn_end",
              "turn ended with an error after " + Stopwatch::seconds(ms) +
                  "s: " + std::string(cut_at_char_boundary(result.error(), 300)),
              {{"depth", 0}, {"ms", ms}, {"ok", false}});
  }
  return result;
}

}  // namespace velmora::harness
