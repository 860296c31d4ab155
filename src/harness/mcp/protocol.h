// JSON-RPC 2.0 as the worker's MCP client speaks it: the messages it builds and the
// classification of every message a server sends.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace velmora::harness {

inline constexpr const char* kMcpStreamVersion = "2024-11-05";  // stdio and legacy SSE
// Streamable HTTP asks for 2025-06-18; a server that only speaks an older version answers
// with it and that version is used from then on.
inline constexpr const char* kMcpHttpVersion = "2025-06-18";

Json mcp_request_message(std::uint64_t id, std::string_view method, const Json& params);
Json mcp_initialized_notification();

// What one incoming message means to a request waiting for `awaited_id`.
struct McpClassified {
  enum class Kind { kReply, kAnswer, kIgnore };
  Kind kind = Kind::kIgnore;
  Result<Json> outcome = Json();  // kReply: the result, or the error's text
  Json answer;                    // kAnswer: the message to send back
};

// No side effects. Server requests are answered (ping with an empty result, anything
// else with -32601 "not supported"), notifications and foreign replies ignored.
McpClassified handle_mcp_message(const Json& message, std::uint64_t awaited_id);

// "the MCP server sent a message nested more than 128 levels deep"
std::string mcp_too_deep_text();

// Waits on a channel-fed transport for the reply; see the stdio and sse transports.
class McpChannel;
class McpConnection;
Result<Json> wait_for_mcp_reply(McpChannel& channel, McpConnection& connection,
                                std::uint64_t awaited_id, std::chrono::milliseconds timeout,
                                const char* closed_text);

}  // namespace velmora::harness
