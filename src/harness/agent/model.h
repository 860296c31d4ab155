// One model step: offers the tools the run may use, streams the reply text to the front end
// (at depth 0), logs request and response, and recovers from a context overflow (clipping
// tool output down a fixed ladder, then one summary) and from the model server's parse
// failures (asking again, at most twice).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "harness/agent/agent.h"

namespace velmora::harness {

Result<std::vector<ContentBlock>> call_model(WorkerAgent& agent, Session& history, AgentKind kind,
                                             const std::string& system, bool tools_enabled,
                                             std::uint64_t depth);

// The tool definitions a run of this kind may be offered, in their order.
Json offered_tools(const WorkerAgent& agent, AgentKind kind);

}  // namespace velmora::harness
