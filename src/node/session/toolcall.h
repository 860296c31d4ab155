// A tool call the server sends directly (signed_tool): checked, run on a thread of its
// own and answered with exactly one tool_result, also when it is refused (by its
// signature, its replay, the switch below, or for a command the node's policy and
// permission rules: see node/toolcalls/toolexec.h).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/transport.h"
#include "node/state/state.h"

namespace velmora::node {

// Whether VELMORA_NODE_ALLOW_TOOLS lets tool calls run ("0" and "false" refuse).
bool tool_calls_allowed();

// The thread body; never throws.
void handle_tool_call(std::shared_ptr<Node> node, std::optional<std::string> server_key,
                      std::string payload, std::string signature,
                      std::shared_ptr<core::Transport> link);

}  // namespace velmora::node
