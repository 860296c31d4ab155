// The task list the model keeps for multi-step work. Each call sends the whole list; it
// is checked, stored in the context in place of the old one, logged as a "todo" event and
// answered as check-box lines.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"
#include "harness/tools/context.h"

namespace velmora::harness {

ToolOutput todo_tool(ToolContext& context, const Json& args);

// One line per item: "[x]", "[~]" or "[ ]", a blank and the content.
std::vector<std::string> render_todo_list(const std::vector<Json>& items);

}  // namespace velmora::harness
