// The one running agent of a worker process: provider, budgets, tools filter, the context
// every tool receives, and the conversation session.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "harness/agent_api.h"
#include "harness/mcp/registry.h"
#include "harness/session/session.h"
#include "harness/tools/context.h"

namespace velmora::harness {

struct WorkerAgent;

// The sub-agent tool "task". It runs the agent's own loop, which sits above the tool table
// that offers the tool, so it is handed in where the agent is assembled; without it the
// table neither offers nor runs "task".
struct SubagentTool {
  Json (*definition)() = nullptr;
  ToolOutput (*run)(WorkerAgent& agent, const Json& input, std::uint64_t depth) = nullptr;
};

struct WorkerAgent {
  std::string system_prompt;
  std::optional<std::vector<std::string>> tools;  // --tools; absent: no filter
  std::unique_ptr<ModelProvider> provider;
  McpRegistry mcp;  // connected MCP servers and their tool index
  std::uint64_t max_steps = 30;
  std::uint64_t ctx_budget = 32000;
  std::uint32_t max_tokens = 4096;
  bool stop_after_tools = false;
  ToolContext context;
  Session session;
  SubagentTool subagent;
};

}  // namespace velmora::harness
