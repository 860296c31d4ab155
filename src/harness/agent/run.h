// The turn and its bounded loop of model steps: each step sends the whole history, runs
// every tool the reply asks for and appends all results in one message, until a reply asks
// for no tool, the user stops, an error ends it, or the step budget is spent (then one last
// request without tools asks for a report).
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"
#include "harness/agent/agent.h"

namespace velmora::harness {

// One user turn on the agent's session: the reply text of the last model reply (or, with
// --stop-after-tools, the first tool round's output).
Result<std::string> run_turn(WorkerAgent& agent, const std::string& text);

Result<std::string> run_agent_loop(WorkerAgent& agent, Session& history, AgentKind kind,
                                   std::uint64_t depth, const std::string& system,
                                   std::uint64_t max_steps);

}  // namespace velmora::harness
