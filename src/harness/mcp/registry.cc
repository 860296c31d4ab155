/*
 * Loads the MCP servers named in configuration files into a McpRegistry and routes tool calls
 * through it. load_mcp_servers reads each path in turn, load_file walks the "mcpServers" object,
 * and load_server connects one entry, filters its tools by "allowTools" and passes it to
 * add_connected, which appends the index entries, the status report and then the server itself.
 * Each index entry stores the position its server will take in `connected`, and every lookup
 * checks that position against connected.size(). Definitions and labels are rebuilt from the
 * server's own tool list on each request, and calls go through mcp_request with the server's
 * timeout.
 */
#include "harness/mcp/registry.h"

#include <sys/stat.h>

#include "base/file_io.h"
#include "base/utf8.h"
#include "harness/console.h"
#include "harness/log.h"
#include "platform/env.h"

namespace velmora::harness {
namespace {

constexpr std::size_t kMaxFullName = 64;
constexpr std::size_t kMaxCallText = 30000;

void push_sanitized_name(std::string& out, std::string_view name) {
  // One byte per character: a character of more than one byte is replaced as a whole.
  for (std::size_t at = char_start_from(name, 0); at < name.size();
       at = char_start_from(name, at + 1)) {
    const char c = name[at];
    const unsigned char b = static_cast<unsigned char>(c);
    // Only the byte at a character's start is tested, so a multi-byte character always fails and
    // becomes one '_'; for example "fs.read" becomes "fs_read".
    bool keep = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
                b == '-' || b == '_';
    out.push_back(keep ? c : '_');
  }
}

// The log line carries the "mcp: " prefix, while the stored note stays unprefixed for join_notes.
void note(McpRegistry& registry, std::string text) {
  log_event(LogLevel::kInfo, "mcp", "mcp: " + text);
  registry.notes.push_back(std::move(text));
}

// Every configured server gets one of these; only add_connected fills "tools" and adds "full" and
// "tool_info".
Json status_report(const std::string& name, const std::string& kind, const char* state,
                   const std::string& message) {
  return Json{{"message", message},
              {"name", name},
              {"state", state},
              {"tools", Json::array()},
              {"transport", kind}};
}

// Notes are separated by "; ", and an empty list gives an empty string: ["a: 2 tools", "b:
// refused"] becomes "a: 2 tools; b: refused".
std::string join_notes(const McpRegistry& registry) {
  std::string out;
  for (std::size_t i = 0; i < registry.notes.size(); ++i) {
    if (i > 0) out += "; ";
    out += registry.notes[i];
  }
  return out;
}

// Only a boolean true disables a server; "disabled": "yes" or 1 leaves it enabled.
bool is_disabled(const Json& entry) {
  return entry.is_object() && entry.contains("disabled") && entry["disabled"].is_boolean() &&
         entry["disabled"].get<bool>();
}

// Indexes the tools of a newly connected server and reports it as "ok".
void add_connected(McpRegistry& registry, const std::string& name, const std::string& kind,
                   McpServer server) {
  // For example 0 gives "0 tools", 1 gives "1 tool" and 3 gives "3 tools"; the count includes
  // tools without a string name, which the loop then leaves out of the index.
  std::string tool_count =
      std::to_string(server.tools.size()) + (server.tools.size() == 1 ? " tool" : " tools");
  Json report = status_report(name, kind, "ok", tool_count);
  Json full = Json::array();
  Json info = Json::array();
  for (const Json& tool : server.tools) {
    std::string_view tool_name = json_str(tool, "name");
    if (!json_member(tool, "name").is_string()) continue;
    // connected.size() is the position the server takes when it is pushed at the end, so the
    // server must not be pushed before this loop.
    McpToolEntry e{mcp_full_tool_name(name, tool_name), std::string(tool_name),
                   registry.connected.size()};
    full.push_back(e.full_name);
    report["tools"].push_back(e.tool_name);
    info.push_back(
        Json{{"description", std::string(json_str(tool, "description"))}, {"name", e.tool_name}});
    // Sanitising and the 64-byte cut can give two tools the same full name; both entries are kept,
    // and find_tool returns the first.
    registry.tool_index.push_back(std::move(e));
  }
  report["full"] = std::move(full);
  report["tool_info"] = std::move(info);
  registry.reports.push_back(std::move(report));
  note(registry, name + ": " + tool_count);
  registry.connected.push_back(std::move(server));
}

// One entry of a configuration file: disabled, failed to connect, or connected.
void load_server(McpRegistry& registry, const std::string& name, const Json& entry) {
  // The kind is worked out before the disabled check so that disabled servers are reported with
  // their transport too.
  std::string kind = mcp_transport_kind(entry);
  if (is_disabled(entry)) {
    registry.reports.push_back(status_report(name, kind, "disabled", "disabled"));
    return;
  }
  Result<McpServer> server = mcp_connect(name, entry);
  if (!server) {
    // The redacted text goes into both the report and the note.
    std::string why = redact_secrets(server.error());
    registry.reports.push_back(status_report(name, kind, "error", why));
    note(registry, name + ": " + why);
    return;
  }
  const Json& allow = json_member(entry, "allowTools");
  // Only an array filters: any other value keeps every tool, while an empty array keeps none.
  if (allow.is_array()) retain_allowed_tools(server->tools, allow);
  add_connected(registry, name, kind, std::move(*server));
}

void load_file(McpRegistry& registry, const std::string& path) {
  Result<std::string> text = read_file(path);
  // An unreadable or non-UTF-8 file is skipped without a note, so a user file that does not exist
  // costs nothing.
  if (!text || !is_valid_utf8(*text)) return;
  std::optional<Json> document = parse_json(*text);
  if (!document) {
    note(registry, "invalid JSON in " + path);
    return;
  }
  const Json& servers = json_member(*document, "mcpServers");
  // A missing or non-object "mcpServers" member is likewise skipped without a note.
  if (!servers.is_object()) return;
  for (auto it = servers.begin(); it != servers.end(); ++it)
    load_server(registry, it.key(), it.value());
}

}  // namespace

Json McpRegistry::tool_definitions() const {
  Json out = Json::array();
  // Entries whose tool can no longer be found are dropped, so the array can be shorter than
  // tool_index.
  for (ToolDefinition& d : collect_mcp_tool_definitions(*this)) out.push_back(std::move(d));
  return out;
}

const McpToolEntry* McpRegistry::find_tool(std::string_view full_name) const {
  for (const McpToolEntry& e : tool_index) {
    if (e.full_name == full_name) return &e;
  }
  return nullptr;
}

std::string mcp_config_path() {
  if (platform::env_is_set("KELM_MCP_CONFIG")) {
    return platform::env_text("KELM_MCP_CONFIG").value_or("");
  }
  std::string home = platform::env_text("HOME").value_or(".");
  // A HOME that is not valid UTF-8 falls back to ".", giving "./.config/kelmharness/mcp.json".
  if (!is_valid_utf8(home)) home = ".";
  // A trailing slash is not doubled: "/home/u/" gives "/home/u/.config/kelmharness/mcp.json".
  if (!home.empty() && home.back() == '/') return home + ".config/kelmharness/mcp.json";
  return home + "/.config/kelmharness/mcp.json";
}

std::vector<std::string> mcp_config_sources(const std::string& root, bool trust) {
  std::vector<std::string> out{mcp_config_path()};
  std::string project =
      (!root.empty() && root.back() == '/' ? root : root + "/") + "kelmharness.json";
  struct stat st;
  // lstat does not follow links, so a symbolic link counts as existing even when its target is
  // missing; the user's file is always listed, since load_file skips it quietly if it is absent.
  if (::lstat(project.c_str(), &st) == 0) {
    if (trust) {
      out.push_back(project);
    } else {
      write_stderr("[mcp] ignoring " + project +
                   " (it can launch programs); pass --trust-project to load it\n");
    }
  }
  return out;
}

McpRegistry load_mcp_servers(const std::vector<std::string>& paths) {
  McpRegistry registry;
  for (const std::string& path : paths) load_file(registry, path);
  return registry;
}

std::string mcp_full_tool_name(std::string_view server, std::string_view tool) {
  std::string out = "mcp__";
  push_sanitized_name(out, server);
  out += "__";
  push_sanitized_name(out, tool);
  // The sanitised text is pure ASCII, so cutting at a byte count never splits a character.
  if (out.size() > kMaxFullName) out.resize(kMaxFullName);
  return out;
}

// Tools without a string name are dropped, and the kept tools stay in their original order.
void retain_allowed_tools(std::vector<Json>& tools, const Json& allow) {
  std::vector<Json> kept;
  for (Json& tool : tools) {
    const Json& name = json_member(tool, "name");
    if (!name.is_string()) continue;
    for (const Json& a : allow) {
      if (a.is_string() && a.get_ref<const std::string&>() == name.get_ref<const std::string&>()) {
        kept.push_back(std::move(tool));
        break;
      }
    }
  }
  tools = std::move(kept);
}

std::optional<ToolDefinition> mcp_tool_definition(const McpToolEntry& entry,
                                                  const McpRegistry& registry) {
  // Guards against an entry whose position no longer matches a connected server.
  if (entry.server >= registry.connected.size()) return std::nullopt;
  for (const Json& tool : registry.connected[entry.server].tools) {
    const Json& name = json_member(tool, "name");
    // The first tool with a matching name wins; a missing or non-object inputSchema is replaced by
    // {"type": "object"}.
    if (!name.is_string() || name.get_ref<const std::string&>() != entry.tool_name) continue;
    const Json& schema = json_member(tool, "inputSchema");
    return ToolDefinition{{"description", std::string(json_str(tool, "description"))},
                          {"input_schema", schema.is_object() ? schema : Json{{"type", "object"}}},
                          {"name", entry.full_name}};
  }
  return std::nullopt;
}

std::vector<ToolDefinition> collect_mcp_tool_definitions(const McpRegistry& registry) {
  std::vector<ToolDefinition> out;
  for (const McpToolEntry& e : registry.tool_index) {
    if (std::optional<ToolDefinition> d = mcp_tool_definition(e, registry)) {
      out.push_back(std::move(*d));
    }
  }
  return out;
}

std::optional<std::string> mcp_tool_label(const McpRegistry& registry, std::string_view full_name) {
  const McpToolEntry* e = registry.find_tool(full_name);
  if (!e || e->server >= registry.connected.size()) return std::nullopt;
  return registry.connected[e->server].name + "/" + e->tool_name;
}

// Each text item is followed by "\n", and items whose type is not a string are skipped, so
// [{"type":"text","text":"hi"},{"type":"image"}] gives "hi\n[image content omitted]\n".
ToolOutput mcp_call_output(const Json& result) {
  std::string text;
  const Json& content = json_member(result, "content");
  if (content.is_array()) {
    for (const Json& item : content) {
      const Json& type = json_member(item, "type");
      if (!type.is_string()) continue;
      if (type.get_ref<const std::string&>() == "text") {
        text += json_str(item, "text");
        text += "\n";
      } else {
        text += "[" + type.get<std::string>() + " content omitted]\n";
      }
    }
  }
  if (text.size() > kMaxCallText) {
    // The cut falls on a character boundary and the marker is added after it, so the output can
    // exceed kMaxCallText by the marker's length.
    text = std::string(cut_at_char_boundary(text, kMaxCallText)) + "\n[output truncated]";
  }
  const Json& is_error = json_member(result, "isError");
  if (is_error.is_boolean() && is_error.get<bool>()) return ToolOutput::error(std::move(text));
  return ToolOutput::success(std::move(text));
}

namespace {

// Callers check entry.server against connected.size() before this; the server gets its own tool
// name, not the full name.
ToolOutput call_entry(McpRegistry& registry, const McpToolEntry& entry, const Json& arguments) {
  McpServer& server = registry.connected[entry.server];
  Result<Json> result =
      mcp_request(server, "tools/call", Json{{"arguments", arguments}, {"name", entry.tool_name}},
                  server.timeout);
  if (!result) return ToolOutput::error(redact_secrets(result.error()));
  return mcp_call_output(*result);
}

}  // namespace

ToolOutput call_mcp_tool(McpRegistry& registry, std::string_view full_name, const Json& arguments) {
  const McpToolEntry* e = registry.find_tool(full_name);
  if (!e || e->server >= registry.connected.size()) return ToolOutput::error("unknown MCP tool");
  return call_entry(registry, *e, arguments);
}

ToolOutput call_mcp_server_tool(McpRegistry& registry, std::string_view server,
                                std::string_view tool, const Json& arguments) {
  // Both names are compared unsanitised and the first match is called; on a miss, the notes are
  // quoted to explain servers that failed to connect.
  for (const McpToolEntry& e : registry.tool_index) {
    if (e.tool_name == tool && e.server < registry.connected.size() &&
        registry.connected[e.server].name == server) {
      return call_entry(registry, e, arguments);
    }
  }
  return ToolOutput::error("the MCP server '" + std::string(server) + "' has no tool '" +
                           std::string(tool) +
                           "' (or could not be reached: " + join_notes(registry) + ")");
}

}  // namespace velmora::harness
