// Running one tool call the model asked for: the run's tool rules, glued argument objects
// split into one call each, routing by name (sub-agent, MCP tool, built-in tool), and the
// start and end events with timing.
#pragma once

#include <cstdint>
#include <string>

#include "harness/agent/agent.h"

namespace velmora::harness {

ToolOutput perform_tool_call(WorkerAgent& agent, std::string_view id, std::string_view name,
                             const Json& input, AgentKind kind, std::uint64_t depth);

ToolOutput execute_tool_call(WorkerAgent& agent, std::string_view name, const Json& input,
                             AgentKind kind, std::uint64_t depth);

// "name: value" of the first of command/path/pattern/description that is a string, else
// "name {json}"; the value cut to 160 bytes.
std::string summarize_tool_call(std::string_view name, const Json& input);

}  // namespace velmora::harness
