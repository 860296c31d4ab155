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
};

// True without a filter; with one, when an entry equals the name or is a prefix ending in
// "*" ("*" alone matches everything). An empty filter allows nothing.
bool tool_allowed(const std::optional<std::vector<std::string>>& tools, std::string_view name);

// The kind rule and the tool filter together: may a run of this kind offer and run the tool.
bool tool_usable(const WorkerAgent& agent, AgentKind kind, std::string_view name);

// Keeps, in order, the definitions with a string name that pass `tool_usable`.
Json filter_tool_definitions(const Json& definitions, AgentKind kind, const WorkerAgent& agent);

}  // namespace velmora::harness
