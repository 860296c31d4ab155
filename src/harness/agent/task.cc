/*
 * Provides the "task" tool: its JSON definition, and a handler that runs a nested agent loop on a
 * fresh one-message history. The handler extends the parent's system prompt with subagent
 * instructions, picks a kind from the input and caps the loop at a fixed step count. It turns the
 * loop's result into tool output. The start and end are shown on the front end and logged with the
 * caller's depth, and a Stopwatch times the run.
 */
#include "harness/agent/task.h"

#include "base/utf8.h"
#include "harness/agent/run.h"
#include "harness/agent/stopwatch.h"
#include "harness/log.h"

namespace velmora::harness {
namespace {

// Step limit handed to run_agent_loop for each subagent run.
constexpr std::uint64_t kSubagentSteps = 15;

}  // namespace

Json task_tool_definition() {
  return {
      {"name", "task"},
      {"description",
       "Delegate a self-contained subtask to a subagent with a fresh context window. kind "
       "'explore' is read-only (read, glob, grep); 'general' may use every tool. Returns the "
       "subagent's final report. Use it for broad searches or independent work so this "
       "conversation stays small."},
      {"input_schema",
       {{"type", "object"},
        {"properties",
         {{"description", {{"type", "string"}, {"description", "3-6 word label"}}},
          {"prompt",
           {{"type", "string"},
            {"description", "Complete instructions; the subagent sees nothing else"}}},
          {"kind", {{"type", "string"}, {"enum", {"explore", "general"}}}}}},
        {"required", {"description", "prompt"}}}},
  };
}

ToolOutput run_subagent(WorkerAgent& agent, const Json& input, std::uint64_t depth) {
  const Json& prompt = json_member(input, "prompt");
  if (!prompt.is_string()) return ToolOutput::error("Missing argument: prompt");
  // Any kind other than exactly "general", a missing one included, runs as read-only explore.
  AgentKind kind =
      json_member(input, "kind") == "general" ? AgentKind::kGeneral : AgentKind::kExplore;
  const char* kind_name = kind == AgentKind::kGeneral ? "general" : "explore";
  std::string description(json_str(input, "description"));

  agent.context.ui->note("[subagent:" + std::string(kind_name) + "] " + description);
  std::string system = agent.system_prompt +
                       "\n\nYou are a subagent. Complete the task, then reply with a concise final "
                       "report; the parent sees only that report.";
  // A fresh history: the subagent sees only the prompt as its first user message, none of the
  // parent's conversation.
  Session history;
  history.append_message({{"role", "user"}, {"content", prompt}});

  log_event(LogLevel::kInfo, "subagent_start",
            "subagent (" + std::string(kind_name) + ") started: " + description,
            {{"depth", depth}});
  Stopwatch watch;
  // depth + 1 marks the nested run. The kind limits its tools through the tool table: "task" needs
  // kMain, so neither kGeneral nor kExplore can start another subagent.
  auto report = run_agent_loop(agent, history, kind, depth + 1, system, kSubagentSteps);
  std::uint64_t ms = watch.millis();
  log_event(LogLevel::kInfo, "subagent_end",
            "subagent (" + std::string(kind_name) + ") " + (report ? "finished" : "failed") +
                " in " + Stopwatch::seconds(ms) + "s",
            {{"depth", depth}, {"ms", ms}, {"ok", report.has_value()}});
  // A failed loop becomes an error result carrying the loop's own error text.
  if (!report) return ToolOutput::error(std::move(report).error());
  // A blank or whitespace-only report still counts as success, with a placeholder so the parent
  // gets some text.
  if (trim(*report).empty()) return ToolOutput::success("(subagent returned no output)");
  return ToolOutput::success(std::move(report).value());
}

}  // namespace velmora::harness
