// What every tool call receives: the running agent's workspace root, permission rules,
// the id of the call being executed, its task list, its SSH machines, its front end and the
// turn's stop request. One per agent, shared by the user's turn and its sub-agents, used on
// the turn's thread (the stop token alone is requested from other threads).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/stop_token.h"
#include "harness/agent_api.h"
#include "harness/perm/rules.h"
#include "harness/tools/ssh_config.h"

namespace velmora::harness {

struct ToolContext {
  std::string workspace_root;   // canonical absolute path of the workspace
  Permissions permissions;      // rules, "always" answers, root, auto-approve
  std::string call_id;          // id of the tool_use being executed; empty before the first
  std::vector<Json> todos;      // the agent's task list ({"content", "status"} objects)
  SshConfig machines;           // registered machines; empty without --ssh-config
  std::unique_ptr<AgentUi> ui;  // the front end; never null while tools run
  // The user's stop of the turn: the loop, the model requests and the tools all watch it.
  // It lives as long as the agent and is taken back (reset) when a new turn starts.
  StopToken stop;
};

// request_permission with the context's rules and front end: nothing when allowed, else
// the denial text.
std::optional<std::string> ask_permission(ToolContext& context, std::string_view action,
                                          std::string_view resource);

// request_shell_permission with the context's rules and front end.
ShellPermission ask_shell_permission(ToolContext& context, std::string_view command);

}  // namespace velmora::harness
