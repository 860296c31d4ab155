/*
 * Decides which tools an agent may use: a name must pass kind_allows for the agent kind and the
 * optional --tools list, and filter_tool_definitions keeps only definitions whose string "name"
 * passes both.
 */
#include "harness/agent/agent.h"

#include "harness/agent/tool_table.h"

namespace velmora::harness {

// An entry matches exactly, or as a prefix when it ends in '*': "fs_*" allows "fs_read", a bare
// "*" allows every name. No list allows all; an empty list allows none.
bool tool_allowed(const std::optional<std::vector<std::string>>& tools, std::string_view name) {
  if (!tools) return true;
  for (const std::string& entry : *tools) {
    if (entry == name) return true;
    if (!entry.empty() && entry.back() == '*' &&
        name.starts_with(std::string_view(entry).substr(0, entry.size() - 1))) {
      return true;
    }
  }
  return false;
}

bool tool_usable(const WorkerAgent& agent, AgentKind kind, std::string_view name) {
  return kind_allows(kind, name) && tool_allowed(agent.tools, name);
}

Json filter_tool_definitions(const Json& definitions, AgentKind kind, const WorkerAgent& agent) {
  Json kept = Json::array();
  if (!definitions.is_array()) return kept;
  for (const Json& definition : definitions) {
    const Json& name = json_member(definition, "name");
    if (name.is_string() && tool_usable(agent, kind, name.get_ref<const std::string&>())) {
      kept.push_back(definition);
    }
  }
  return kept;
}

}  // namespace velmora::harness
