/*
 * Builds a messages-API POST from the system text, tools and history, then reads the reply either
 * as one JSON object or as a stream of server-sent events. The one-object path takes the reply's
 * "content" list whole and reports its text to the callback once. The streamed path reads events
 * one at a time with read_stream_event and feeds each to an AnthropicStream. That stream keeps one
 * slot per block index, appends text and partial tool input as they arrive, and parses the input
 * when its block stops. Both paths finish in anthropic_blocks, so only non-empty text blocks and
 * tool_use blocks reach the caller.
 */
#include "harness/provider/anthropic.h"

#include <algorithm>
#include <utility>

#include "harness/log.h"

namespace velmora::harness {
namespace {

// The server's words when the value is an error (a reply or a stream event of type
// "error"): its "error" member as JSON text.
std::optional<std::string> error_text(const Json& value) {
  // Anything not typed "error" gives nothing, so this check can run on every reply and every event
  // without turning ordinary ones into failures.
  if (json_str(value, "type") != "error") return std::nullopt;
  return to_json_text(json_member(value, "error"));
}

}  // namespace

AnthropicProvider::AnthropicProvider(std::string api_key, std::string base_url, std::string model,
                                     ProviderClientRef client, bool stream)
    : WireProvider(std::move(base_url), std::move(model), std::move(client), stream),
      api_key_(std::move(api_key)) {
  // The key is registered in the constructor, before any request can carry it in the x-api-key
  // header.
  register_secret(api_key_);
}

ProviderRequest AnthropicProvider::build_request(const std::string& system, const Json& tools,
                                                 MessageList messages, std::uint32_t max_tokens) {
  Json fields = Json::object();
  fields["max_tokens"] = max_tokens;
  fields["model"] = model_;
  fields["stream"] = stream_;
  fields["system"] = system;
  // temperature_from_env accepts up to 2.0, but this API gets at most 1.0: a setting of 1.5 is
  // sent as 1.0, while 0.4 is sent as it is.
  if (std::optional<double> t = temperature_from_env()) fields["temperature"] = std::min(*t, 1.0);
  // A null value or an empty array leaves "tools" out of the body entirely rather than sending an
  // empty list.
  if (tools.is_array() && !tools.empty()) fields["tools"] = tools;

  ProviderRequest request;
  // Trailing slashes are trimmed so that a base ending in "/" does not give a doubled slash before
  // v1/messages.
  request.url = trim_trailing_slashes(base_url_) + "/v1/messages";
  request.headers = {{"x-api-key", api_key_}, {"anthropic-version", "2023-06-01"}};
  request.body = request_body(fields, messages);
  return request;
}

// The history already has this API's message shape, so a message's JSON text is its wire text.
std::string AnthropicProvider::message_text(const Message& message) const {
  return to_json_text(message);
}

Result<std::vector<ContentBlock>> AnthropicProvider::complete_inner(ProviderRequest request,
                                                                    const TextCallback& on_text) {
  if (!stream_) {
    Result<Json> reply = request_reply(std::move(request), error_text);
    if (!reply) return std::move(reply).failure();
    const Json& value = *reply;
    std::vector<Json> content;
    const Json& list = json_member(value, "content");
    // A missing or non-array "content" gives an empty block list, not a failure.
    if (list.is_array()) content.assign(list.begin(), list.end());
    std::vector<ContentBlock> blocks = anthropic_blocks(content);
    // Without streaming, the whole text reaches the callback once, after the full reply has
    // arrived.
    join_text_blocks(blocks, on_text);
    return blocks;
  }

  StreamingReader reader = start_provider_request(client_, std::move(request));
  AnthropicStream stream;
  for (;;) {
    Result<std::optional<Json>> event = read_stream_event(reader);
    if (!event) return std::move(event).failure();
    // The end of the body ends the loop; whether the reply was complete is judged afterwards, by
    // message_stop.
    if (!event->has_value()) break;
    // An error event is turned into a server error here, before the stream sees it, so it carries
    // the server's kind.
    if (std::optional<std::string> said = error_text(**event))
      return server_error(std::move(*said));
    Status handled = stream.handle(**event, on_text);
    if (!handled) return std::move(handled).failure();
  }
  // A body that ends without message_stop fails, so a cut-off reply is never returned as if it
  // were whole.
  if (!stream.finished()) return fail(kStreamEndedEarly);
  return stream.blocks();
}

Status AnthropicStream::handle(const Json& event, const TextCallback& on_text) {
  // Events that are not objects, or that have no string type, are skipped as success, so unknown
  // event shapes do not end the reply.
  if (!event.is_object()) return {};
  auto type_it = event.find("type");
  if (type_it == event.end() || !type_it->is_string()) return {};
  const std::string& type = type_it->get_ref<const std::string&>();
  std::uint64_t index = json_index(event);
  // json_index gives 0 both for a missing index and for index 0, so the presence of "index" is
  // checked separately. The bound applies only when the event names an index. With 3 blocks, index
  // 1027 is accepted and 1028 fails.
  bool has_index = event.contains("index");
  if (has_index && index > blocks_.size() + kMaxIndexJump)
    return fail("the model's reply stream names content block " + std::to_string(index) +
                ", far past the " + std::to_string(blocks_.size()) + " blocks so far");

  if (type == "content_block_start") {
    const Json& block = json_member(event, "content_block");
    // The one budget is charged for block starts, text and tool input alike, so kMaxReplyBytes
    // caps their sum over the whole reply.
    Status kept = budget_.take(to_json_text(block).size());
    if (!kept) return kept;
    // Gaps are filled with null slots so both vectors keep the same length. A start at index 2 on
    // an empty list makes slots 0 to 2. Null slots are dropped later by anthropic_block.
    while (blocks_.size() <= index) {
      blocks_.emplace_back(nullptr);
      partial_inputs_.emplace_back();
    }
    blocks_[index] = block;
  } else if (type == "content_block_delta") {
    const Json& delta = json_member(event, "delta");
    std::string_view delta_type = json_str(delta, "type");
    if (delta_type == "text_delta") {
      // Text goes to the callback even when its block was never started. It is added to the block
      // only when that block has a string "text".
      std::string text(json_str(delta, "text"));
      Status kept = budget_.take(text.size());
      if (!kept) return kept;
      if (on_text) on_text(text);
      if (index < blocks_.size() && blocks_[index].is_object()) {
        auto it = blocks_[index].find("text");
        if (it != blocks_[index].end() && it->is_string()) it->get_ref<std::string&>() += text;
      }
    } else if (delta_type == "input_json_delta") {
      const Json& piece = json_member(delta, "partial_json");
      // Input for an index with no slot is dropped, and it is not charged to the budget.
      if (index < partial_inputs_.size() && piece.is_string()) {
        Status kept = budget_.take(piece.get_ref<const std::string&>().size());
        if (!kept) return kept;
        partial_inputs_[index] += piece.get_ref<const std::string&>();
      }
    }
  } else if (type == "content_block_stop") {
    if (index < blocks_.size() && blocks_[index].is_object() &&
        json_str(blocks_[index], "type") == "tool_use") {
      // Input is parsed once the block stops: pieces {"a": and 1} give {"a":1}. Empty or
      // unparseable input becomes an empty object.
      std::optional<Json> input = parse_json(partial_inputs_[index]);
      blocks_[index]["input"] = input ? std::move(*input) : Json::object();
    }
  } else if (type == "message_stop") {
    finished_ = true;
  } else if (std::optional<std::string> said = error_text(event)) {
    return fail(std::move(*said));
  }
  return {};
}

std::vector<ContentBlock> AnthropicStream::blocks() const { return anthropic_blocks(blocks_); }

std::optional<ContentBlock> anthropic_block(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto type = value.find("type");
  if (type == value.end() || !type->is_string()) return std::nullopt;
  if (*type == "text") {
    const Json& text = json_member(value, "text");
    // A missing, non-string or empty text gives no block, so empty text never reaches the history.
    if (!text.is_string() || text.get_ref<const std::string&>().empty()) return std::nullopt;
    return ContentBlock{{"type", "text"}, {"text", text}};
  }
  if (*type == "tool_use") {
    return ContentBlock{{"type", "tool_use"},
                        {"id", json_member(value, "id")},
                        {"name", json_member(value, "name")},
                        {"input", json_member(value, "input")}};
  }
  return std::nullopt;
}

std::vector<ContentBlock> anthropic_blocks(const std::vector<Json>& values) {
  std::vector<ContentBlock> out;
  for (const Json& value : values) {
    if (std::optional<ContentBlock> block = anthropic_block(value))
      out.push_back(std::move(*block));
  }
  return out;
}

}  // namespace velmora::harness
