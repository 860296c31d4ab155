// The ten built-in tools, each declared once in one table: its name, the most limited kind
// of run that may use it, its definition exactly as the model sees it, and its handler.
#pragma once

#include <span>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "harness/agent_api.h"
#include "harness/tools/context.h"

namespace velmora::harness {

struct BuiltinTool {
  std::string_view name;
  // The most limited run kind that may still offer and run the tool: kExplore for the
  // read-only tools, kGeneral for the others (AgentKind orders runs from most to least
  // capable).
  AgentKind reach;
  Json (*definition)();
  ToolOutput (*run)(ToolContext& context, const Json& args);
};

// The table entry of that exact name, or null.
const BuiltinTool* find_builtin_tool(std::string_view name);

// A fresh JSON array of the ten definitions, in table order.
Json builtin_tool_definitions();

// Runs the named built-in tool; any other name gives "Unknown tool: NAME".
ToolOutput run_builtin_tool(ToolContext& context, std::string_view name, const Json& args);

}  // namespace velmora::harness
