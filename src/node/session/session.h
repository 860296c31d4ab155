// One session on one connected link: hello, the server's welcome, then the receive loop on
// the calling thread while a sender thread sends heartbeats, run events and outcomes.
#pragma once

#include <memory>

#include "base/result.h"
#include "core/transport.h"
#include "node/state/state.h"

namespace velmora::node {

// Success when the link ended after a welcome; else the error. Its kind is
// core::kRejected when the server refused this node (a reject message, or a link
// failure of the rejected kind) and the daemon must stop.
Status run_node_session(std::shared_ptr<Node> node, std::shared_ptr<core::Transport> link);

}  // namespace velmora::node
