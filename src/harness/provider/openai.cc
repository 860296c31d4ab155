/*
 * Converts between the worker's Anthropic-shaped history and the OpenAI-compatible
 * chat-completions wire format, and turns the server's reply back into content blocks.
 * build_request assembles the JSON fields, URL and key header. complete_inner then either reads
 * one whole JSON reply, or reads server events one at a time and feeds each chunk to an
 * OpenAiStream. That stream appends text, merges tool-call fragments and charges kept bytes
 * against one ReplyBudget. Both paths end in openai_reply_blocks, so streamed and non-streamed
 * replies give blocks of the same shape, and an "error" object in a reply or chunk becomes a
 * failure carrying the server's words.
 */
#include "harness/provider/openai.h"

#include <utility>

#include "base/utf8.h"
#include "harness/log.h"
#include "harness/provider/anthropic.h"
#include "platform/env.h"

namespace velmora::harness {
namespace {

// Only the three exact lowercase values pass. Any other value, or an unset variable, leaves
// reasoning_effort out of the request.
std::optional<std::string> reasoning_effort_from_env() {
  std::optional<std::string> value = platform::env_text("KELM_REASONING_EFFORT");
  if (value && (*value == "low" || *value == "medium" || *value == "high")) return value;
  return std::nullopt;
}

// The "delta" of the first choice, or null.
const Json& first_choice(const Json& object) {
  // Returns the first element of "choices" itself, not its delta. The static null value lets the
  // function return a reference when there is no usable choice.
  static const Json null_value;
  const Json& choices = json_member(object, "choices");
  if (!choices.is_array() || choices.empty() || !choices.front().is_object()) return null_value;
  return choices.front();
}

// The server's words when the reply or chunk carries an "error" object: that object as
// JSON text.
std::optional<std::string> error_text(const Json& value) {
  // Only an object under "error" counts; a string or other type there is not taken as the server's
  // words.
  const Json& error = json_member(value, "error");
  if (!error.is_object()) return std::nullopt;
  return to_json_text(error);
}

}  // namespace

OpenAiProvider::OpenAiProvider(std::string base_url, std::string model,
                               std::optional<std::string> api_key, ProviderClientRef client,
                               bool stream)
    : WireProvider(std::move(base_url), std::move(model), std::move(client), stream),
      api_key_(std::move(api_key)) {
  // An empty key counts as none, so no authorization header is sent and nothing is registered as a
  // secret.
  if (api_key_ && api_key_->empty()) api_key_.reset();
  if (api_key_) register_secret(*api_key_);
}

std::string openai_url(std::string_view base_url) {
  std::string url = trim_trailing_slashes(base_url);
  if (url.size() >= 3 && url.compare(url.size() - 3, 3, "/v1") == 0) url.resize(url.size() - 3);
  return url + "/v1/chat/completions";
}

ProviderRequest OpenAiProvider::build_request(const std::string& system, const Json& tools,
                                              MessageList messages, std::uint32_t max_tokens) {
  Json fields = Json::object();
  fields["max_tokens"] = max_tokens;
  fields["model"] = model_;
  if (std::optional<std::string> effort = reasoning_effort_from_env())
    fields["reasoning_effort"] = *effort;
  // The request's stream flag follows stream_, so the server streams exactly when complete_inner
  // reads events.
  fields["stream"] = stream_;
  if (std::optional<double> t = temperature_from_env()) fields["temperature"] = *t;
  // An empty or non-array tool list sends no "tools" member at all.
  if (tools.is_array() && !tools.empty()) fields["tools"] = openai_tool_definitions(tools);

  ProviderRequest request;
  request.url = openai_url(base_url_);
  if (api_key_) request.headers.push_back({"authorization", "Bearer " + *api_key_});
  // The system prompt is passed as the JSON text of a system-role chat message, alongside the
  // fields and the history.
  request.body =
      request_body(fields, messages, to_json_text(Json{{"role", "system"}, {"content", system}}));
  return request;
}

// Renders one history message as the chat messages it becomes, joined by commas without brackets.
// For example, a user message with two tool results gives two objects separated by one comma, and
// an unusable message gives "".
std::string OpenAiProvider::message_text(const Message& message) const {
  std::vector<Json> chat;
  add_openai_messages(message, chat);
  std::string text;
  for (const Json& one : chat) {
    if (!text.empty()) text += ',';
    text += to_json_text(one);
  }
  return text;
}

Result<std::vector<ContentBlock>> OpenAiProvider::complete_inner(ProviderRequest request,
                                                                 const TextCallback& on_text) {
  if (!stream_) {
    // error_text is handed to request_reply as the way to read the server's words from a reply.
    Result<Json> reply = request_reply(std::move(request), error_text);
    if (!reply) return std::move(reply).failure();
    const Json& value = *reply;
    // This looks up choices[0].message, because first_choice returns the choice object. Any
    // missing level leads to the unexpected-response path below.
    const Json& message = json_member(first_choice(value), "message");
    if (message.is_null()) {
      // A reply of no known shape may still be the server saying what went wrong.
      std::string text = to_json_text(value);
      // At most 300 bytes of the reply are quoted, cut on a character boundary so the message
      // stays whole UTF-8 text.
      return server_error("unexpected response: " + std::string(cut_at_char_boundary(text, 300)));
    }
    std::string text;
    std::vector<AccumulatedToolCall> calls;
    // A message that is present but not an object yields no text and no calls, and so no blocks.
    if (message.is_object()) {
      text = std::string(json_str(message, "content"));
      const Json& tool_calls = json_member(message, "tool_calls");
      if (tool_calls.is_array()) {
        for (const Json& element : tool_calls) {
          AccumulatedToolCall call;
          call.id = std::string(json_str(element, "id"));
          const Json& function = json_member(element, "function");
          call.name = std::string(json_str(function, "name"));
          const Json& arguments = json_member(function, "arguments");
          // Arguments are accepted as a JSON string or as an object, which is serialised, so both
          // reach openai_reply_blocks as text. Any other type leaves them empty, which later
          // becomes an empty input object.
          if (arguments.is_string())
            call.arguments = arguments.get<std::string>();
          else if (arguments.is_object())
            call.arguments = to_json_text(arguments);
          calls.push_back(std::move(call));
        }
      }
    }
    std::vector<ContentBlock> blocks = openai_reply_blocks(text, calls);
    // The non-streamed reply shows its text once, here, since nothing was shown while waiting.
    join_text_blocks(blocks, on_text);
    return blocks;
  }

  StreamingReader reader = start_provider_request(client_, std::move(request));
  OpenAiStream stream;
  bool saw_done = false;
  for (;;) {
    // saw_done records whether reading ended on a "[DONE]" line rather than on the bare end of the
    // body.
    Result<std::optional<Json>> event = read_stream_event(reader, &saw_done);
    if (!event) return std::move(event).failure();
    if (!event->has_value()) break;
    // An "error" chunk ends the reply here with the server's words passed through server_error.
    // handle checks the same again, but there it returns a plain failure.
    if (std::optional<std::string> said = error_text(**event))
      return server_error(std::move(*said));
    Status handled = stream.handle(**event, on_text);
    if (!handled) return std::move(handled).failure();
  }
  // A reply is whole once "[DONE]" or a finish reason arrived; a bare end of the body
  // before either is a cut stream.
  if (!stream.finished() && !saw_done) return fail(kStreamEndedEarly);
  return stream.blocks();
}

Status OpenAiStream::handle(const Json& chunk, const TextCallback& on_text) {
  // Chunks that are not objects are ignored rather than failing the reply.
  if (!chunk.is_object()) return {};
  if (std::optional<std::string> said = error_text(chunk)) return fail(std::move(*said));
  const Json& choice = first_choice(chunk);
  const Json& finish = json_member(choice, "finish_reason");
  const Json& delta = json_member(choice, "delta");
  const Json& content = json_member(delta, "content");
  // Empty content pieces are skipped, so on_text is never called with an empty string.
  if (content.is_string() && !content.get_ref<const std::string&>().empty()) {
    const std::string& piece = content.get_ref<const std::string&>();
    // The budget is charged before on_text runs, so a piece that would pass kMaxReplyBytes is
    // neither shown nor kept.
    Status kept = budget_.take(piece.size());
    if (!kept) return kept;
    if (on_text) on_text(piece);
    text_ += piece;
  }
  const Json& tool_calls = json_member(delta, "tool_calls");
  if (tool_calls.is_array()) {
    for (const Json& fragment : tool_calls) {
      Status merged = merge(fragment);
      if (!merged) return merged;
    }
  }
  // The finish reason is read at the top but marks the stream finished only after this chunk's
  // content and calls are merged. Any non-empty reason counts, for example "stop", "length" or
  // "tool_calls".
  if (finish.is_string() && !finish.get_ref<const std::string&>().empty()) finished_ = true;
  return {};
}

Status OpenAiStream::merge(const Json& fragment) {
  // Each fragment is charged at its whole serialised size, keys and index included, so the budget
  // counts more than the name and argument bytes actually kept.
  Status kept = budget_.take(to_json_text(fragment).size());
  if (!kept) return kept;
  std::uint64_t index = json_index(fragment);
  // Limits how far an index may jump ahead, so one huge index cannot make the fill loop below
  // create that many empty calls. With 2 calls so far, any index up to 2 + kMaxIndexJump is
  // accepted.
  if (index > calls_.size() + kMaxIndexJump)
    return fail("the model's reply stream names tool call " + std::to_string(index) +
                ", far past the " + std::to_string(calls_.size()) + " calls so far");
  std::optional<std::string> id;
  const Json& id_value = json_member(fragment, "id");
  if (id_value.is_string()) id = id_value.get<std::string>();

  AccumulatedToolCall* target = nullptr;
  // A fragment whose id differs from the id already held at its index starts a new call at the
  // end, so calls sent under one index with different ids stay apart. For example, ids "a" then
  // "b" at index 0 give calls[0] and calls[1]. A fragment without an id continues the call at its
  // index.
  if (id && !id->empty() && index < calls_.size() && !calls_[index].id.empty() &&
      calls_[index].id != *id) {
    calls_.emplace_back();
    target = &calls_.back();
  } else {
    while (calls_.size() <= index) calls_.emplace_back();
    target = &calls_[index];
  }
  if (id && !id->empty()) target->id = *id;
  const Json& function = json_member(fragment, "function");
  if (function.is_object()) {
    const Json& name = json_member(function, "name");
    // Names and string arguments are appended, since streamed calls send them in pieces. An
    // arguments object replaces whatever was gathered so far.
    if (name.is_string()) target->name += name.get_ref<const std::string&>();
    const Json& arguments = json_member(function, "arguments");
    if (arguments.is_string())
      target->arguments += arguments.get_ref<const std::string&>();
    else if (arguments.is_object())
      target->arguments = to_json_text(arguments);
  }
  return {};
}

std::vector<ContentBlock> OpenAiStream::blocks() const {
  return openai_reply_blocks(text_, calls_);
}

// The system prompt is always the first chat message, even when it is empty.
std::vector<Json> openai_messages(const std::string& system, const std::vector<Message>& history) {
  std::vector<Json> out;
  out.push_back(Json{{"role", "system"}, {"content", system}});
  for (const Message& message : history) add_openai_messages(message, out);
  return out;
}

void add_openai_messages(const Message& message, std::vector<Json>& out) {
  if (!message.is_object()) return;
  const Json& role_value = json_member(message, "role");
  // A missing or non-string role is taken as "user".
  std::string role = role_value.is_string() ? role_value.get<std::string>() : "user";
  const Json& content = json_member(message, "content");
  if (content.is_string()) {
    // String content passes through under its role, whatever that role is.
    out.push_back(Json{{"role", role}, {"content", content}});
  } else if (content.is_array() && role == "assistant") {
    std::string text;
    bool first = true;
    for (const Json& block : content) {
      if (json_str(block, "type") != "text") continue;
      const Json& piece = json_member(block, "text");
      if (!piece.is_string()) continue;
      if (!first) text += '\n';
      text += piece.get_ref<const std::string&>();
      first = false;
    }
    Json assistant{{"role", "assistant"}, {"content", text}};
    Json calls = openai_tool_calls(content);
    if (!calls.empty()) assistant["tool_calls"] = std::move(calls);
    out.push_back(std::move(assistant));
  } else if (content.is_array()) {
    for (const Json& block : content) {
      std::string_view type = json_str(block, "type");
      if (type == "tool_result") {
        out.push_back(Json{{"role", "tool"},
                           {"tool_call_id", json_member(block, "tool_use_id")},
                           {"content", json_member(block, "content")}});
      } else if (type == "text") {
        out.push_back(Json{{"role", "user"}, {"content", json_member(block, "text")}});
      }
    }
  }
}

Json openai_tool_calls(const Json& blocks) {
  Json out = Json::array();
  if (!blocks.is_array()) return out;
  for (const Json& block : blocks) {
    if (json_str(block, "type") != "tool_use") continue;
    out.push_back(Json{{"id", json_member(block, "id")},
                       {"type", "function"},
                       {"function",
                        {{"name", json_member(block, "name")},
                         {"arguments", to_json_text(json_member(block, "input"))}}}});
  }
  return out;
}

Json openai_tool_definitions(const Json& tools) {
  Json out = Json::array();
  if (!tools.is_array()) return out;
  for (const Json& tool : tools) {
    out.push_back(Json{{"type", "function"},
                       {"function",
                        {{"name", json_member(tool, "name")},
                         {"description", json_member(tool, "description")},
                         {"parameters", json_member(tool, "input_schema")}}}});
  }
  return out;
}

std::vector<ContentBlock> openai_reply_blocks(const std::string& text,
                                              const std::vector<AccumulatedToolCall>& calls) {
  std::vector<ContentBlock> out;
  if (!text.empty()) out.push_back(ContentBlock{{"type", "text"}, {"text", text}});
  for (std::size_t n = 0; n < calls.size(); ++n) {
    const AccumulatedToolCall& call = calls[n];
    // Calls without a name are dropped, which also removes the empty slots that merge leaves
    // behind.
    if (call.name.empty()) continue;
    // A missing id is made from the call's position, counting dropped calls too; for example, the
    // third call becomes "call_2".
    std::string id = call.id.empty() ? "call_" + std::to_string(n) : call.id;
    Json input;
    // Blank arguments mean an empty input object. Text that does not parse as JSON is kept under
    // "_raw" rather than failing the reply.
    if (trim(call.arguments).empty()) {
      input = Json::object();
    } else if (std::optional<Json> parsed = parse_json(call.arguments)) {
      input = std::move(*parsed);
    } else {
      input = Json{{"_raw", call.arguments}};
    }
    out.push_back(
        ContentBlock{{"type", "tool_use"}, {"id", id}, {"name", call.name}, {"input", input}});
  }
  return out;
}

}  // namespace velmora::harness
