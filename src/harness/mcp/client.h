// One connected MCP server: the handshake (initialize, the initialized notification, the
// paged tools/list) and single requests, strictly one at a time per server.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "harness/mcp/transport.h"

namespace velmora::harness {

struct McpServer {
  std::string name;         // as configured
  std::vector<Json> tools;  // from tools/list, reduced by allowTools
  std::unique_ptr<McpConnection> connection;
  std::chrono::milliseconds timeout{120000};  // per tools/call
  std::string kind;                           // "stdio", "sse" or "http"
  std::uint64_t last_id = 0;                  // ids rise for the life of the connection
};

// tools/list stops with a failure after this many pages or on a repeated cursor, so a
// server that keeps returning cursors cannot hold the start-up forever.
inline constexpr std::size_t kMaxToolPages = 1000;

// "stdio", "sse" or "http" for a server entry.
std::string mcp_transport_kind(const Json& entry);

// `connectTimeout` (default 30 s) and `timeout` (default 120 s): positive integers only.
std::chrono::milliseconds mcp_seconds(const Json& entry, const char* key, int fallback);

// The (key, text) pairs of an object member whose values are strings, in key order.
McpHeaders string_pairs(const Json& entry, const char* key);

// Sets the transport up and runs the handshake.
Result<McpServer> mcp_connect(const std::string& name, const Json& entry);

Result<Json> mcp_request(McpServer& server, std::string_view method, const Json& params,
                         std::chrono::milliseconds timeout);

}  // namespace velmora::harness
