/*
 * Turns one configured server entry into a connected McpServer. mcp_transport_kind picks stdio,
 * SSE or HTTP from the entry, open_transport builds that connection, and mcp_connect then runs
 * initialize, the initialized notification and the paged tools/list. Every request, in the
 * handshake and after it, goes through mcp_request, which takes the next id from the server's
 * last_id counter and waits on the connection's exchange for the reply carrying that id. Header
 * and environment values are registered as log secrets before any connection is opened.
 */
#include "harness/mcp/client.h"

#include <set>

#include "base/utf8.h"
#include "harness/log.h"
#include "harness/mcp/protocol.h"

namespace velmora::harness {

std::string mcp_transport_kind(const Json& entry) {
  std::string_view named = json_str(entry, "type");
  // has_name is true only for a string member, so "transport" is consulted only when "type" is
  // absent or not a string.
  bool has_name = entry.is_object() && entry.contains("type") && entry["type"].is_string();
  if (!has_name && entry.is_object() && entry.contains("transport") &&
      entry["transport"].is_string()) {
    named = json_str(entry, "transport");
    has_name = true;
  }
  if (has_name) {
    std::string lowered = ascii_lowercase(named);
    if (lowered == "sse") return "sse";
    if (lowered == "http" || lowered == "streamablehttp" || lowered == "streamable-http" ||
        lowered == "streamable_http") {
      return "http";
    }
    if (lowered == "stdio") return "stdio";
  }
  // With no usable name, a string "url" decides: a path ending in "/sse" once trailing slashes are
  // stripped means SSE, and any other URL means streamable HTTP. Without a url the entry is stdio.
  if (entry.is_object() && entry.contains("url") && entry["url"].is_string()) {
    std::string url = entry["url"].get<std::string>();
    while (!url.empty() && url.back() == '/') url.pop_back();
    if (url.size() >= 4 && url.compare(url.size() - 4, 4, "/sse") == 0) return "sse";
    return "http";
  }
  return "stdio";
}

// Zero, negative, fractional and non-numeric values keep the fallback, so "timeout": 0 still gives
// 120 s. An unsigned value above 365 days is cut to 365 days.
std::chrono::milliseconds mcp_seconds(const Json& entry, const char* key, int fallback) {
  const Json& value = json_member(entry, key);
  std::int64_t seconds = fallback;
  if (value.is_number_unsigned()) {
    std::uint64_t v = value.get<std::uint64_t>();
    if (v > 0) seconds = v > 86400ull * 365 ? 86400ll * 365 : static_cast<std::int64_t>(v);
  } else if (value.is_number_integer()) {
    std::int64_t v = value.get<std::int64_t>();
    if (v > 0) seconds = v;
  }
  return std::chrono::seconds(seconds);
}

// A missing or non-object member gives an empty list, and non-string values are skipped without
// notice.
McpHeaders string_pairs(const Json& entry, const char* key) {
  McpHeaders out;
  const Json& object = json_member(entry, key);
  if (!object.is_object()) return out;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it->is_string()) out.emplace_back(it.key(), it->get<std::string>());
  }
  return out;
}

namespace {

// stdio needs a string "command" and keeps only the string items of "args". The other kinds need
// "url" and send the "headers" pairs, and only they receive the connect timeout.
Result<std::unique_ptr<McpConnection>> open_transport(const std::string& kind, const Json& entry,
                                                      std::chrono::milliseconds connect) {
  if (kind == "stdio") {
    const Json& command = json_member(entry, "command");
    if (!command.is_string()) return fail("missing \"command\"");
    McpStdioSpec spec;
    spec.command = command.get<std::string>();
    const Json& args = json_member(entry, "args");
    if (args.is_array()) {
      for (const Json& a : args) {
        if (a.is_string()) spec.args.push_back(a.get<std::string>());
      }
    }
    spec.env = string_pairs(entry, "env");
    spec.cwd = std::string(json_str(entry, "cwd"));
    return open_stdio_connection(spec);
  }
  const Json& url = json_member(entry, "url");
  if (!url.is_string()) return fail("missing \"url\"");
  McpHeaders headers = string_pairs(entry, "headers");
  if (kind == "sse") return open_sse_connection(url.get<std::string>(), headers, connect);
  return open_http_connection(url.get<std::string>(), headers, connect);
}

}  // namespace

// Pre-incrementing makes the first id 1. The same id goes into the message and to exchange, which
// waits for the reply that carries it.
Result<Json> mcp_request(McpServer& server, std::string_view method, const Json& params,
                         std::chrono::milliseconds timeout) {
  std::uint64_t id = ++server.last_id;
  return server.connection->exchange(mcp_request_message(id, method, params), id, timeout);
}

namespace {

// The opening exchange: initialize, then the initialized notification.
Status initialize_server(McpServer& server, std::chrono::milliseconds connect) {
  // The protocol version offered comes from the connection. The initialize reply is passed to
  // initialized() before the notification is sent, and both steps use the connect timeout rather
  // than the per-call one.
  Json params{{"capabilities", Json::object()},
              {"clientInfo", {{"name", "kelmharness"}, {"version", "0.1.0"}}},
              {"protocolVersion", server.connection->protocol_version()}};
  Result<Json> init = mcp_request(server, "initialize", params, connect);
  if (!init) return fail(init.error());
  server.connection->initialized(*init);
  Status notified = server.connection->send(mcp_initialized_notification());
  if (!notified) return fail(notified.error());
  return {};
}

// Reads every page of tools/list into the server's tools; a server that pages for ever or
// repeats a cursor is given up on.
Status list_server_tools(McpServer& server, std::chrono::milliseconds connect) {
  // Tools accumulate in server.tools across pages, and a page without a string "nextCursor" ends
  // the listing successfully. Requests for pages 0 to 999 are allowed, and reaching page 1000
  // fails before asking.
  std::set<std::string> cursors;
  Json page_params = Json::object();
  for (std::size_t page = 0;; ++page) {
    if (page == kMaxToolPages) {
      return fail("tools/list paging stopped: more than " + std::to_string(kMaxToolPages) +
                  " pages");
    }
    Result<Json> listed = mcp_request(server, "tools/list", page_params, connect);
    if (!listed) return fail(listed.error());
    const Json& tools = json_member(*listed, "tools");
    if (tools.is_array()) {
      for (const Json& tool : tools) server.tools.push_back(tool);
    }
    const Json& next = json_member(*listed, "nextCursor");
    if (!next.is_string()) return {};
    std::string cursor = next.get<std::string>();
    // cursors keeps every cursor seen, so a server that sends A, B, A fails on the second A
    // instead of looping.
    if (!cursors.insert(cursor).second) {
      return fail("tools/list paging stopped: the server repeated a cursor");
    }
    page_params = Json{{"cursor", cursor}};
  }
}

}  // namespace

// The per-call "timeout" (default 120 s) is stored on the server. "connectTimeout" (default 30 s)
// bounds only opening, initialize and tools/list.
Result<McpServer> mcp_connect(const std::string& name, const Json& entry) {
  McpServer server;
  server.name = name;
  server.kind = mcp_transport_kind(entry);
  server.timeout = mcp_seconds(entry, "timeout", 120);
  const std::chrono::milliseconds connect = mcp_seconds(entry, "connectTimeout", 30);
  // Values that authenticate to the server never reach a log, note or report.
  for (const auto& [key, value] : string_pairs(entry, "headers")) register_secret(value);
  for (const auto& [key, value] : string_pairs(entry, "env")) register_secret(value);

  Result<std::unique_ptr<McpConnection>> connection = open_transport(server.kind, entry, connect);
  // Any failing step returns its error, and the partly built server and its connection are
  // destroyed with it.
  if (!connection) return fail(connection.error());
  server.connection = std::move(*connection);
  Status initialized = initialize_server(server, connect);
  if (!initialized) return fail(initialized.error());
  Status listed = list_server_tools(server, connect);
  if (!listed) return fail(listed.error());
  return server;
}

}  // namespace velmora::harness
