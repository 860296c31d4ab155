/*
 * Routes tool names to their handlers and decides which tools a run may offer. A name is checked
 * against the built-in table first, then "task" when the agent holds a subagent runner, then the
 * MCP tools, and any other name falls to the built-in dispatch. Each route carries a reach, and a
 * run kind may use a tool when its kind number is at most that reach. The optional name filter in
 * agent.tools is applied on top. Offered definitions and filter_tool_definitions use the same
 * rule, so what the model is offered matches what it may run.
 */
#include "harness/agent/tool_table.h"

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
  return agent.subagent.run(agent, input, depth);
}

// An MCP tool runs only after the "mcp" question about its server and tool label.
ToolOutput run_mcp(WorkerAgent& agent, std::string_view name, const Json& input, std::uint64_t) {
  auto label = mcp_tool_label(agent.mcp, name);
  // A name without an MCP label is not an MCP tool, so it goes to the built-in dispatch.
  if (!label) return run_builtin_tool(agent.context, name, input);
  ToolContext& context = agent.context;
  // A refusal is returned as an error result and the MCP server is never called.
  if (auto denied = request_permission(context.permissions, "mcp", *label, *context.ui)) {
    return ToolOutput::error(std::move(*denied));
  }
  return call_mcp_tool(agent.mcp, name, input);
}

// Runs are ordered from the most capable (kMain) to the most limited (kExplore).
bool reaches(AgentKind kind, AgentKind reach) {
  // Example: kGeneral (1) reaches a kGeneral tool (1 <= 1) but not "task" at kMain (1 <= 0 fails).
  // kMain (0) reaches every tool.
  return static_cast<std::uint8_t>(kind) <= static_cast<std::uint8_t>(reach);
}

}  // namespace

AgentTool find_agent_tool(const WorkerAgent& agent, std::string_view name) {
  if (const BuiltinTool* tool = find_builtin_tool(name)) return {tool->reach, run_builtin};
  // Without a runner, "task" skips this route and falls through to the later ones.
  if (name == kTaskTool && agent.subagent.run) return {AgentKind::kMain, run_task};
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
  // Every built-in definition is included whatever the kind; filter_tool_definitions later drops
  // those beyond the kind's reach.
  Json all = builtin_tool_definitions();
  // The reach of "task" is kMain, so only kMain runs get its definition, and only when a
  // definition function is set.
  if (agent.subagent.definition && reaches(kind, tool_reach(kTaskTool))) {
    all.push_back(agent.subagent.definition());
  }
  // MCP tools reach kGeneral: they are offered to kMain and kGeneral runs, never to kExplore.
  if (reaches(kind, AgentKind::kGeneral)) {
    for (const Json& definition : agent.mcp.tool_definitions()) all.push_back(definition);
  }
  return all;
}

bool tool_allowed(const std::optional<std::vector<std::string>>& tools, std::string_view name) {
  if (!tools) return true;
  for (const std::string& entry : *tools) {
    if (entry == name) return true;
    // Example: entry "git*" keeps the prefix "git" and matches "git_status". "*" alone keeps an
    // empty prefix and matches every name.
    if (!entry.empty() && entry.back() == '*' &&
        name.starts_with(std::string_view(entry).substr(0, entry.size() - 1))) {
      return true;
    }
  }
  return false;
}

bool tool_usable(const WorkerAgent& agent, AgentKind kind, std::string_view name) {
  return kind_allows(kind, name) && tool_allowed(agent.tools, name);
}

Json filter_tool_definitions(const Json& definitions, AgentKind kind, const WorkerAgent& agent) {
  Json kept = Json::array();
  // Anything but an array yields an empty list.
  if (!definitions.is_array()) return kept;
  for (const Json& definition : definitions) {
    const Json& name = json_member(definition, "name");
    if (name.is_string() && tool_usable(agent, kind, name.get_ref<const std::string&>())) {
      kept.push_back(definition);
    }
  }
  return kept;
}

}  // namespace velmora::harness
