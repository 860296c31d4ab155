// The ten built-in tools: their definitions exactly as the model sees them, and the
// dispatch of a call to its tool function by exact name.
#pragma once

#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "harness/tools/context.h"

namespace velmora::harness {

// A fresh JSON array of the ten definitions, read first and ssh last.
Json builtin_tool_definitions();

// Runs the named built-in tool; any other name gives "Unknown tool: NAME".
ToolOutput run_builtin_tool(ToolContext& context, std::string_view name, const Json& args);

// The string under `key`, borrowed from `args`, or
// "Missing or non-string argument: KEY".
Result<std::string_view> string_argument(const Json& args, std::string_view key);

}  // namespace velmora::harness
