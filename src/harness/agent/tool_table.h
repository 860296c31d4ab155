// Every tool a run can call, found in one place: the built-in tools' table, the sub-agent
// tool "task" (handed in with the agent, see SubagentTool) and the tools of the connected
// MCP servers. Offering definitions, the kind rule, the command-line filter and running a
// call all read it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "harness/agent/agent.h"
#include "harness/agent_api.h"

namespace velmora::harness {

// How the loop runs one named tool.
struct AgentTool {
  // The most limited run kind that may still offer and run the tool.
  AgentKind reach;
  ToolOutput (*run)(WorkerAgent& agent, std::string_view name, const Json& input,
                    std::uint64_t depth);
};

// The route of a name: a built-in tool, "task", or a tool of a connected MCP server. Any
// other name goes to the built-in dispatch, which answers "Unknown tool: NAME".
AgentTool find_agent_tool(const WorkerAgent& agent, std::string_view name);

// The reach of a name without an agent at hand: the built-in table's, kMain for "task",
// kGeneral for any other name (the MCP tools).
AgentKind tool_reach(std::string_view name);

// True when the kind lets a run offer and run the tool (the command-line filter is
// checked separately).
bool kind_allows(AgentKind kind, std::string_view tool);

// Every definition a run of this kind may be offered before the command-line filter, in
// the order the model sees them: the built-in tools, "task", then the MCP tools.
Json agent_tool_definitions(const WorkerAgent& agent, AgentKind kind);

// True without a filter; with one, when an entry equals the name or is a prefix ending in
// "*" ("*" alone matches everything). An empty filter allows nothing.
bool tool_allowed(const std::optional<std::vector<std::string>>& tools, std::string_view name);

// The kind rule and the tool filter together: may a run of this kind offer and run the tool.
bool tool_usable(const WorkerAgent& agent, AgentKind kind, std::string_view name);

// Keeps, in order, the definitions with a string name that pass `tool_usable`.
Json filter_tool_definitions(const Json& definitions, AgentKind kind, const WorkerAgent& agent);

}  // namespace velmora::harness
