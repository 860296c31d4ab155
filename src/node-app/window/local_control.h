// The node operations of the window on this machine: reading the node's files and starting,
// stopping and registering the background supervisor.
#pragma once

#include <memory>

#include "node-app/window/node_view.h"

namespace velmora::app {

std::unique_ptr<NodeControl> make_local_control();

// The status the newest matching log line gives, and its message; kStarting when no line
// matches. Lines are oldest first.
std::pair<NodeStatus, std::string> classify_log(const std::vector<std::string>& lines);

}  // namespace velmora::app
