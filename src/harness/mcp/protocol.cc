/*
 * Builds the JSON-RPC messages the client sends and sorts the messages a server sends back.
 * wait_for_mcp_reply drains a transport's channel until the reply to one id arrives. It skips
 * endpoint items and ends the wait on error items or over-deep nesting. It drops unparsable lines,
 * sends an immediate answer on the connection for each request from the server, and ignores
 * everything else, all within one deadline.
 */
#include "harness/mcp/protocol.h"

#include "harness/mcp/channel.h"
#include "harness/mcp/transport.h"

namespace velmora::harness {

Json mcp_request_message(std::uint64_t id, std::string_view method, const Json& params) {
  return Json{{"id", id}, {"jsonrpc", "2.0"}, {"method", std::string(method)}, {"params", params}};
}

Json mcp_initialized_notification() {
  return Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}};
}

// A message with "method" comes from the server. Without "id" it is a notification and returns out
// unchanged. With an id it gets an answer: "ping" an empty result, every other method error
// -32601.
McpClassified handle_mcp_message(const Json& message, std::uint64_t awaited_id) {
  McpClassified out;
  if (message.is_object() && message.contains("method")) {
    if (!message.contains("id")) return out;  // a notification
    out.kind = McpClassified::Kind::kAnswer;
    const Json& method = message["method"];
    if (method.is_string() && method.get<std::string>() == "ping") {
      out.answer = Json{{"id", message["id"]}, {"jsonrpc", "2.0"}, {"result", Json::object()}};
    } else {
      out.answer = Json{{"error", {{"code", -32601}, {"message", "not supported"}}},
                        {"id", message["id"]},
                        {"jsonrpc", "2.0"}};
    }
    return out;
  }
  if (!message.is_object()) return out;
  auto id = message.find("id");
  // Only integer ids can match, so string, fractional or missing ids are passed over as not the
  // awaited reply.
  if (id == message.end() || !id->is_number_integer()) return out;
  // Negative ids are stored signed; only an unsigned-representable equal value matches.
  if (id->is_number_unsigned()) {
    if (id->get<std::uint64_t>() != awaited_id) return out;
  } else {
    std::int64_t value = id->get<std::int64_t>();
    // For example, -1 never matches, even though casting it would give 2^64-1.
    if (value < 0 || static_cast<std::uint64_t>(value) != awaited_id) return out;
  }
  out.kind = McpClassified::Kind::kReply;
  auto error = message.find("error");
  // An "error" member wins over "result". Its string "message" becomes the failure text, or else
  // the whole error value as JSON text.
  if (error != message.end()) {
    out.outcome =
        error->is_object() && error->contains("message") && (*error)["message"].is_string()
            ? fail((*error)["message"].get<std::string>())
            : fail(to_json_text(*error));
    return out;
  }
  auto result = message.find("result");
  // A reply without "result" succeeds with null JSON.
  out.outcome = result == message.end() ? Json() : *result;
  return out;
}

std::string mcp_too_deep_text() {
  return "the MCP server sent a message nested more than " + std::to_string(kMaxJsonDepth) +
         " levels deep";
}

Result<Json> wait_for_mcp_reply(McpChannel& channel, McpConnection& connection,
                                std::uint64_t awaited_id, std::chrono::milliseconds timeout,
                                const char* closed_text) {
  // The deadline is fixed once, so time spent answering pings and skipping stray lines counts
  // against the same timeout.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) return fail("MCP request timed out");
    McpItem item;
    if (channel.pop(deadline, item) != McpChannel::Wait::kItem) return fail(closed_text);
    if (item.kind == McpItem::Kind::kEndpoint) continue;
    if (item.kind == McpItem::Kind::kError) return fail(item.text);
    std::optional<Json> message = parse_json(item.text);
    if (!message) {
      // Deep nesting is no stray line: it may well be the reply, which would never come.
      if (json_too_deep(item.text)) return fail(mcp_too_deep_text());
      continue;
    }
    McpClassified c = handle_mcp_message(*message, awaited_id);
    if (c.kind == McpClassified::Kind::kReply) return std::move(c.outcome);
    if (c.kind == McpClassified::Kind::kAnswer) {
      // If the answer to a server request cannot be sent, the wait ends with the send error.
      Status sent = connection.send(c.answer);
      if (!sent) return fail(sent.error());
    }
  }
}

}  // namespace velmora::harness
