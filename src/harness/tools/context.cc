/*
 * Binds the context's permission state and front end to the request functions, so a tool passes
 * only the action and the resource; context.ui is dereferenced without a check.
 */
#include "harness/tools/context.h"

namespace velmora::harness {

std::optional<std::string> ask_permission(ToolContext& context, std::string_view action,
                                          std::string_view resource) {
  return request_permission(context.permissions, action, resource, *context.ui);
}

ShellPermission ask_shell_permission(ToolContext& context, std::string_view command) {
  return request_shell_permission(context.permissions, command, *context.ui);
}

}  // namespace velmora::harness
