/*
 * Handles a signed tool call end to end. admit_tool_call refuses the call unless a server key is
 * pinned, the signature and payload check out, its call id is recorded as new and the environment
 * switch allows tools. run_and_answer then runs the call in the node's home and reports how it
 * went. Each path sends one tool_result through answer, which ignores a failed write, and logs the
 * result.
 */
#include "node/session/toolcall.h"

#include <chrono>

#include "base/clock.h"
#include "base/json.h"
#include "base/text.h"
#include "core/nodelog.h"
#include "core/proto/from_node.h"
#include "node/runs/render.h"
#include "node/session/signing.h"
#include "node/toolcalls/toolexec.h"
#include "platform/env.h"

namespace velmora::node {
namespace {

void answer(core::Transport& link, std::string call_id, bool ok, std::string text) {
  proto::FromNode::ToolResult result{std::move(call_id), ok, std::move(text)};
  // A link that closed in between loses the answer; the server asks again if it cares.
  (void)proto::write_from_node(link, proto::FromNode{std::move(result)});
}

// Read from the unverified payload only to address a refusal sent before the signature is checked.
// It is empty when the payload is not a JSON object or has no string call_id, and after
// verification the checked spec's call_id is used instead.
std::string provisional_call_id(const std::string& payload) {
  std::optional<Json> parsed = parse_json(payload);
  if (!parsed || !parsed->is_object()) return "";
  auto id = parsed->find("call_id");
  return id != parsed->end() && id->is_string() ? id->get<std::string>() : "";
}

// Gives "?" at whichever level is missing or of the wrong type: for {"call":{"server":"s"}} the
// server is "s" and the tool is "?".
std::string text_at(const Json& value, const char* outer, const char* inner) {
  if (!value.is_object()) return "?";
  auto first = value.find(outer);
  if (first == value.end() || !first->is_object()) return "?";
  auto second = first->find(inner);
  return second != first->end() && second->is_string() ? second->get<std::string>() : "?";
}

std::string summary_of(const proto::ToolSpec& spec) {
  // Any kind other than "command" is summarised as a call's server and tool read from spec.mcp.
  if (spec.kind == "command") return words_cut(spec.command, 160);
  return text_at(spec.mcp, "call", "server") + " / " + text_at(spec.mcp, "call", "tool");
}

// The checks a call passes before it runs: a pinned server key, a good signature, a call
// id never seen before (remembered on disk before the call runs, so that a replay is
// refused after a restart too) and tool calls allowed. A call that fails one is answered
// here with the reason, and nothing is returned.
std::optional<proto::ToolSpec> admit_tool_call(Node& node,
                                               const std::optional<std::string>& server_key,
                                               const std::string& payload,
                                               const std::string& signature,
                                               core::Transport& link) {
  std::string call_id = provisional_call_id(payload);
  if (!server_key) {
    core::log_error(
        "received a tool call but this node has no pinned server key: refused (unsigned tool "
        "calls are never run)");
    answer(link, call_id, false, "refused: this node has not pinned the server's key");
    return std::nullopt;
  }
  Result<proto::ToolSpec> spec =
      verify_signed_tool_call(*server_key, node.config().node_id, payload, signature);
  if (!spec) {
    core::log_error("refused a tool call: " + spec.error());
    answer(link, call_id, false, "refused: " + spec.error());
    return std::nullopt;
  }
  // The id is recorded before the switch below is consulted, so a call refused by the switch still
  // counts as seen. The result is an error when the record cannot be written, and false when the
  // id was already there.
  Result<bool> first = node.tool_calls_seen().remember(spec->call_id, spec->expires_at, unix_now());
  if (!first) {
    const std::string reason =
        "this node cannot record the call id, so it could not refuse a replay of it (" +
        first.error() + ")";
    core::log_error("refused a tool call: " + reason);
    answer(link, spec->call_id, false, "refused: " + reason);
    return std::nullopt;
  }
  if (!*first) {
    core::log_error("refused a tool call: already seen");
    answer(link, spec->call_id, false, "refused: already seen");
    return std::nullopt;
  }
  if (!tool_calls_allowed()) {
    core::log_warn("a tool call arrived but VELMORA_NODE_ALLOW_TOOLS=0: refused");
    answer(link, spec->call_id, false, "this node does not accept tool calls");
    return std::nullopt;
  }
  return std::move(*spec);
}

// Runs an admitted call, logs how it went and answers the server with its result.
void run_and_answer(const Node& node, const proto::ToolSpec& spec, core::Transport& link) {
  const std::string short_id = core::short_run_id(spec.call_id);
  // The summary is built only when it will be logged.
  if (core::log_level() != core::LogLevel::quiet) {
    core::log_info("tool call " + short_id + " (" + spec.kind + "): " + summary_of(spec));
  }
  const auto started = std::chrono::steady_clock::now();
  ToolCallResult result = run_tool_call(spec, node.home());
  // A call refused at run time is answered as failed, and its log line carries no elapsed time.
  if (result.refused) {
    core::log_error("tool call " + short_id + " " + words_cut(result.text, 200));
    answer(link, spec.call_id, false, std::move(result.text));
    return;
  }
  const std::string elapsed = format_elapsed(
      std::chrono::duration<float>(std::chrono::steady_clock::now() - started).count());
  if (result.ok) {
    core::log_ok("tool call " + short_id + "  finished OK in " + elapsed + ": " +
                 words_cut(result.text, 160));
  } else {
    core::log_error("tool call " + short_id + "  FAILED after " + elapsed + ": " +
                    words_cut(result.text, 200));
  }
  answer(link, spec.call_id, result.ok, std::move(result.text));
}

}  // namespace

bool tool_calls_allowed() {
  std::optional<std::string> value = platform::env_text("VELMORA_NODE_ALLOW_TOOLS");
  // Tool calls are allowed when the variable is unset. Only the exact texts "0" and "false" refuse
  // them, so "FALSE" or "no" still allow them.
  return !value || (*value != "0" && *value != "false");
}

void handle_tool_call(std::shared_ptr<Node> node, std::optional<std::string> server_key,
                      std::string payload, std::string signature,
                      std::shared_ptr<core::Transport> link) {
  // The node and link are held by shared pointer for as long as this thread body runs. An admitted
  // spec is run, while a refused call has already been answered inside admit_tool_call.
  std::optional<proto::ToolSpec> spec =
      admit_tool_call(*node, server_key, payload, signature, *link);
  if (spec) run_and_answer(*node, *spec, *link);
}

}  // namespace velmora::node
