// The "task" tool: a sub-agent with a fresh history, a restricted tool set and a budget of
// 15 steps, whose final report is the tool's output.
#pragma once

#include <cstdint>

#include "harness/agent/agent.h"

namespace velmora::harness {

Json task_tool_definition();

// Runs the sub-agent one level below `depth` (the caller's depth).
ToolOutput run_subagent(WorkerAgent& agent, const Json& input, std::uint64_t depth);

// The tool as the agent is handed it.
inline SubagentTool subagent_tool() { return {task_tool_definition, run_subagent}; }

}  // namespace velmora::harness
