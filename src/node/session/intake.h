// Job intake: whether this node runs a job the session hands over. A job already held is
// dropped silently; one the policy refuses, or that finds the node full, becomes a refused
// run (one error event, an error outcome) that is reported like any finished run; an
// accepted one becomes an active held run with a job thread of its own.
#pragma once

#include <memory>
#include <string>

#include "core/proto/job.h"
#include "node/runs/state.h"

namespace velmora::node {

void start_job(const std::shared_ptr<Node>& node, proto::JobSpec job);
void record_refusal(Node& node, const std::string& run_id, const std::string& reason);

}  // namespace velmora::node
