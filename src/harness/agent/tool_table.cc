#include "harness/agent/tool_table.h"

#include "harness/agent/task.h"
#include "harness/mcp/registry.h"
#include "harness/perm/rules.h"
#include "harness/tools/builtin.h"

namespace velmora::harness {
namespace {

constexpr std::string_view kTaskTool = "task";

ToolOutput run_builtin(WorkerAgent& agent, std::string_view name, const Json& input,
                       std::uint64_t) {
  return run_builtin_tool(agent.context, name, input);
}

ToolOutput run_task(WorkerAgent& agent, std::string_view, const Json& input, std::uint64_t depth) {
  return run_subagent(agent, input, depth);
}

// An MCP tool runs only after the "mcp" question about its server and tool label.
ToolOutput run_mcp(WorkerAgent& agent, std::string_view name, const Json& input, std::uint64_t) {
  auto label = mcp_tool_label(agent.mcp, name);
  if (!label) return run_builtin_tool(agent.context, name, input);
  ToolContext& context = agent.context;
  if (auto denied = request_permission(context.permissions, "mcp", *label, *context.ui)) {
    return ToolOutput::error(std::move(*denied));
  }
  return call_mcp_tool(agent.mcp, name, input);
}

// Runs are ordered from the most capable (kMain) to the most limited (kExplore).
bool reaches(AgentKind kind, AgentKind reach) {
  return static_cast<std::uint8_t>(kind) <= static_cast<std::uint8_t>(reach);
}

}  // namespace

AgentTool find_agent_tool(const WorkerAgent& agent, std::string_view name) {
  if (const BuiltinTool* tool = find_builtin_tool(name)) return {tool->reach, run_builtin};
  if (name == kTaskTool) return {AgentKind::kMain, run_task};
  if (mcp_tool_label(agent.mcp, name)) return {AgentKind::kGeneral, run_mcp};
  return {AgentKind::kGeneral, run_builtin};
}

AgentKind tool_reach(std::string_view name) {
  if (const BuiltinTool* tool = find_builtin_tool(name)) return tool->reach;
  if (name == kTaskTool) return AgentKind::kMain;
  return AgentKind::kGeneral;
}

bool kind_allows(AgentKind kind, std::string_view tool) { return reaches(kind, tool_reach(tool)); }

Json agent_tool_definitions(const WorkerAgent& agent, AgentKind kind) {
  Json all = builtin_tool_definitions();
  if (reaches(kind, tool_reach(kTaskTool))) all.push_back(task_tool_definition());
  if (reaches(kind, AgentKind::kGeneral)) {
    for (const Json& definition : agent.mcp.tool_definitions()) all.push_back(definition);
  }
  return all;
}

}  // namespace velmora::harness
