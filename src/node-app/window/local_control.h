// The window's node operations on this machine: the node snapshot, the supervisor's remote
// control and the start-up registration.
#pragma once

#include <memory>

#include "node-app/window/node_view.h"

namespace velmora::app {

std::unique_ptr<NodeControl> make_local_control();

}  // namespace velmora::app
