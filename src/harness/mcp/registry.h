// The MCP servers of one agent or command: which files name them, the loading of every
// configured server into a registry (connected servers, the tool index offered to the
// model, notes and per-server status), and tool calls through it.
//
// Tools are offered as "mcp__" + server + "__" + tool, every character other than an
// ASCII letter, digit, '-' or '_' replaced by '_', the whole cut to 64 bytes.
//
// Not thread-safe: one caller at a time (the agent's turn holds it during a call).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "harness/agent_api.h"
#include "harness/mcp/client.h"

namespace velmora::harness {

struct McpToolEntry {
  std::string full_name;   // at most 64 bytes
  std::string tool_name;   // the server's own name, unchanged
  std::size_t server = 0;  // position in McpRegistry::connected
};

struct McpRegistry {
  std::vector<McpServer> connected;
  std::vector<McpToolEntry> tool_index;
  std::vector<std::string> notes;  // shown as "log"
  std::vector<Json> reports;       // one status object per configured server, as "servers"

  // The tool definitions offered to the model, one per index entry, as a JSON array of
  // {"description", "input_schema", "name"}.
  Json tool_definitions() const;

  // The first index entry with exactly this full name.
  const McpToolEntry* find_tool(std::string_view full_name) const;
};

// KELM_MCP_CONFIG when set (an empty value is an empty path), else
// $HOME/.config/kelmharness/mcp.json ("." for an unset HOME).
std::string mcp_config_path();

// The user's file, then <root>/kelmharness.json when it exists and `trust` is true; an
// existing project file without trust is reported on standard error and skipped.
std::vector<std::string> mcp_config_sources(const std::string& root, bool trust);

// Never fails: every problem becomes a note and a status report.
McpRegistry load_mcp_servers(const std::vector<std::string>& paths);

// "mcp__" + sanitised server + "__" + sanitised tool, cut to 64 bytes.
std::string mcp_full_tool_name(std::string_view server, std::string_view tool);

// Keeps the tools whose string name is among the string elements of `allow`.
void retain_allowed_tools(std::vector<Json>& tools, const Json& allow);

std::vector<ToolDefinition> collect_mcp_tool_definitions(const McpRegistry& registry);
std::optional<ToolDefinition> mcp_tool_definition(const McpToolEntry& entry,
                                                  const McpRegistry& registry);

// "server/tool" (both unsanitised): the resource asked about with the action "mcp".
std::optional<std::string> mcp_tool_label(const McpRegistry& registry, std::string_view full_name);

ToolOutput call_mcp_tool(McpRegistry& registry, std::string_view full_name, const Json& arguments);
ToolOutput call_mcp_server_tool(McpRegistry& registry, std::string_view server,
                                std::string_view tool, const Json& arguments);

// The text of a tools/call result: text items and "[{type} content omitted]" lines, cut
// to 30000 bytes; an error output when the result's isError is true.
ToolOutput mcp_call_output(const Json& result);

}  // namespace velmora::harness
