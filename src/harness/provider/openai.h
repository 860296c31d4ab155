// The model provider for servers that speak the OpenAI-compatible chat-completions API.
// The worker's Anthropic-shaped history and tool definitions are converted to chat
// messages and function tools; the reply (streamed chunks or one JSON object) is turned
// back into text and tool_use blocks. Streamed function calls arrive in fragments, merged
// by their index and id.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "harness/agent_api.h"
#include "harness/provider/http.h"
#include "harness/provider/wire.h"

namespace velmora::harness {

class OpenAiProvider final : public WireProvider {
 public:
  OpenAiProvider(std::string base_url, std::string model, std::optional<std::string> api_key,
                 ProviderClientRef client, bool stream);

  // Temperature and reasoning effort come from the environment.
  ProviderRequest build_request(const std::string& system, const Json& tools, MessageList messages,
                                std::uint32_t max_tokens) override;

  const std::optional<std::string>& api_key() const { return api_key_; }

 private:
  Result<std::vector<ContentBlock>> complete_inner(ProviderRequest request,
                                                   const TextCallback& on_text) override;
  std::string message_text(const Message& message) const override;

  std::optional<std::string> api_key_;
};

struct AccumulatedToolCall {
  std::string id;
  std::string name;
  std::string arguments;
};

// Assembles one streamed reply, chunk by chunk.
class OpenAiStream {
 public:
  // Fails on a chunk with an "error" object and on a call index far past the list.
  Status handle(const Json& chunk, const TextCallback& on_text);
  // True once a choice carried a finish reason.
  bool finished() const { return finished_; }
  std::vector<ContentBlock> blocks() const;
  const std::vector<AccumulatedToolCall>& calls() const { return calls_; }

 private:
  Status merge(const Json& fragment);

  std::string text_;
  std::vector<AccumulatedToolCall> calls_;
  ReplyBudget budget_;
  bool finished_ = false;
};

std::vector<Json> openai_messages(const std::string& system, const std::vector<Message>& history);
// The chat messages one history message becomes (none, one, or one per tool result).
void add_openai_messages(const Message& message, std::vector<Json>& out);
Json openai_tool_calls(const Json& blocks);
Json openai_tool_definitions(const Json& tools);
std::vector<ContentBlock> openai_reply_blocks(const std::string& text,
                                              const std::vector<AccumulatedToolCall>& calls);

// The chat-completions URL of a base URL: trailing "/" and one final "/v1" removed.
std::string openai_url(std::string_view base_url);

}  // namespace velmora::harness
