/*
 * Shared base for the wire formats. complete builds the request through the format's
 * build_request, sends it through complete_inner and removes secrets from any failure text.
 * request_body writes the history into the body and keeps each stamped message's text between
 * requests. body_text then places the messages array among the other fields in key order.
 */
#include "harness/provider/wire.h"

#include <utility>

#include "harness/log.h"

namespace velmora::harness {

WireProvider::WireProvider(std::string base_url, std::string model, ProviderClientRef client,
                           bool stream)
    : base_url_(std::move(base_url)),
      model_(std::move(model)),
      client_(std::move(client)),
      stream_(stream) {}

Result<std::vector<ContentBlock>> WireProvider::complete(const std::string& system,
                                                         const Json& tools, MessageList messages,
                                                         std::uint32_t max_tokens,
                                                         const TextCallback& on_text) {
  Result<std::vector<ContentBlock>> reply =
      complete_inner(build_request(system, tools, messages, max_tokens), on_text);
  if (reply) return reply;
  // A server may echo the key in its error body; it never reaches the caller's texts.
  Error failure = std::move(reply).failure();
  failure.text = redact_secrets(failure.text);
  return failure;
}

Result<Json> WireProvider::request_reply(ProviderRequest request, ErrorText error_text) const {
  Result<Json> reply = request_json(client_, std::move(request));
  if (!reply) return reply;
  // A reply that parsed but is an error object in the format's shape becomes a failure through
  // server_error, which gives it its kind.
  if (std::optional<std::string> said = error_text(*reply)) return server_error(std::move(*said));
  return reply;
}

std::string WireProvider::request_body(const Json& fields, MessageList messages,
                                       std::string first) {
  // Every entry used in this request is marked with the new count, and unmarked entries are erased
  // at the end.
  ++requests_;
  std::vector<std::string> unstamped;
  // Without this reserve, adding strings could move short strings' bytes and leave earlier pieces
  // pointing at freed memory.
  unstamped.reserve(messages.size());  // the pieces point into it
  std::vector<std::string_view> pieces;
  pieces.reserve(messages.size() + 1);
  pieces.emplace_back(first);
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const std::uint64_t stamp = messages.stamp(i);
    // Stamp 0 marks a message that is never cached, so its text is written anew for every request.
    if (stamp == 0) {
      pieces.emplace_back(unstamped.emplace_back(message_text(messages[i])));
      continue;
    }
    // A stamp already kept reuses its text, and message_text is not called again.
    auto [kept, added] = kept_texts_.try_emplace(stamp);
    if (added) kept->second.text = message_text(messages[i]);
    kept->second.request = requests_;
    pieces.emplace_back(kept->second.text);
  }
  // Only entries from earlier requests are erased, so the pieces pointing into this request's
  // entries stay valid.
  std::erase_if(kept_texts_,
                [this](const auto& entry) { return entry.second.request != requests_; });
  return body_text(fields, pieces);
}

std::string body_text(const Json& fields, const std::vector<std::string_view>& pieces) {
  constexpr std::string_view kKey = "\"messages\"";
  struct Member {
    std::string_view name;
    std::string key;  // as JSON text
    std::string value;
  };
  std::vector<Member> members;
  // Two braces, the key, and the ':' '[' ']' around the array.
  std::size_t size = 2 + kKey.size() + 3;  // {} "messages":[]
  for (const auto& [key, value] : fields.get_ref<const Json::object_t&>()) {
    members.push_back({key, to_json_text(Json(key)), to_json_text(value)});
    // One ':' and one separating ',' per member.
    size += members.back().key.size() + members.back().value.size() + 2;
  }
  for (std::string_view piece : pieces) size += piece.size() + 1;

  std::string text;
  text.reserve(size);
  text += '{';
  auto add_messages = [&] {
    if (text.size() > 1) text += ',';
    text += kKey;
    text += ":[";
    bool empty = true;
    for (std::string_view piece : pieces) {
      // Empty pieces add no element and no comma, for example the default empty first.
      if (piece.empty()) continue;
      if (!empty) text += ',';
      text += piece;
      empty = false;
    }
    text += ']';
  };
  bool placed = false;
  for (const Member& member : members) {
    // Keys are written in byte order, as an object's text has them.
    if (!placed && member.name > "messages") {
      add_messages();
      placed = true;
    }
    if (text.size() > 1) text += ',';
    text += member.key;
    text += ':';
    text += member.value;
  }
  // No key sorted after "messages", including the case of no fields, so the array goes last.
  if (!placed) add_messages();
  text += '}';
  return text;
}

}  // namespace velmora::harness
