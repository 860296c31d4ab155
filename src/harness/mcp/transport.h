// The three ways to reach an MCP server. A connection moves single JSON-RPC messages; the
// rules of ids, waiting and classification live in client.h.
//
// - stdio: a child program (its own process group, standard error to /dev/null) speaking
//   one JSON message per line; a reader thread feeds a channel. Dropping the connection
//   kills the child's whole tree, so wrappers such as npx leave nothing behind.
// - sse: a long-lived GET whose first "endpoint" event names where to POST; replies arrive
//   on the stream. The endpoint must share the stream's scheme, host and port, because
//   the configured headers often carry tokens.
// - http (streamable): every message is one POST whose answer is JSON or an event stream.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace velmora::harness {

using McpHeaders = std::vector<std::pair<std::string, std::string>>;

// The most a server may send as one message: a stdio line, the data of one event, or one
// HTTP body. Tool results are text meant for a model and far smaller; a server past this
// is broken or hostile, and holding on to its data would exhaust the worker's memory.
inline constexpr std::size_t kMaxMcpMessageBytes = 8u << 20;

// "the MCP server sent a message larger than the limit of 8 MiB"
std::string mcp_message_too_large_text();

class McpConnection {
 public:
  virtual ~McpConnection() = default;

  // Sends a notification or an answer without waiting for anything.
  virtual Status send(const Json& message) = 0;

  // Sends the request and waits up to `timeout` for the reply with this id, answering the
  // server's own requests meanwhile. The value is the reply's result (null when absent).
  virtual Result<Json> exchange(const Json& request, std::uint64_t id,
                                std::chrono::milliseconds timeout) = 0;

  // The protocol version this transport speaks in `initialize`.
  virtual std::string protocol_version() const = 0;

  // Called once with the `initialize` result before anything else is sent.
  virtual void initialized(const Json& /*result*/) {}
};

struct McpStdioSpec {
  std::string command;
  std::vector<std::string> args;
  McpHeaders env;   // added to the worker's environment, replacing same names
  std::string cwd;  // empty: the worker's folder
};

Result<std::unique_ptr<McpConnection>> open_stdio_connection(const McpStdioSpec& spec);

// Waits for the endpoint event up to `connect_timeout` (renewed after every other event).
Result<std::unique_ptr<McpConnection>> open_sse_connection(
    const std::string& url, const McpHeaders& headers, std::chrono::milliseconds connect_timeout);

// Makes no request: the first exchange is `initialize`.
Result<std::unique_ptr<McpConnection>> open_http_connection(
    const std::string& url, const McpHeaders& headers, std::chrono::milliseconds connect_timeout);

// The endpoint named by an SSE stream, resolved against the stream's URL as a relative
// reference; fails with "SSE endpoint origin does not match" when the result has another
// scheme, host or port than the stream.
Result<std::string> resolve_sse_endpoint(std::string_view stream_url, std::string_view endpoint);

// "HTTP {status}: {body}" with the body cut to 300 bytes at a character boundary.
std::string mcp_http_status_text(long status, std::string_view body);

}  // namespace velmora::harness
