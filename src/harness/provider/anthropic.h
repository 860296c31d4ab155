// The model provider for servers that speak the Anthropic-style messages API. The
// worker's history already has that shape, so it is sent unchanged; the reply (streamed
// events or one JSON object) is turned back into text and tool_use blocks.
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

class AnthropicProvider final : public WireProvider {
 public:
  AnthropicProvider(std::string api_key, std::string base_url, std::string model,
                    ProviderClientRef client, bool stream);

  // The temperature is read from the environment.
  ProviderRequest build_request(const std::string& system, const Json& tools, MessageList messages,
                                std::uint32_t max_tokens) override;

 private:
  Result<std::vector<ContentBlock>> complete_inner(ProviderRequest request,
                                                   const TextCallback& on_text) override;
  std::string message_text(const Message& message) const override;

  std::string api_key_;
};

// Assembles the blocks of one streamed reply, event by event.
class AnthropicStream {
 public:
  // Fails on an "error" event and on a block index far past the blocks so far.
  Status handle(const Json& event, const TextCallback& on_text);
  // True once the closing "message_stop" event arrived.
  bool finished() const { return finished_; }
  std::vector<ContentBlock> blocks() const;

 private:
  std::vector<Json> blocks_;
  std::vector<std::string> partial_inputs_;
  ReplyBudget budget_;
  bool finished_ = false;
};

// The content block of one reply value, or nothing (thinking blocks, empty text, ...).
std::optional<ContentBlock> anthropic_block(const Json& value);
// The blocks of a list of reply values, in order.
std::vector<ContentBlock> anthropic_blocks(const std::vector<Json>& values);

// A block index this far past the end of the list is a broken stream, not a gap to fill.
inline constexpr std::uint64_t kMaxIndexJump = 1024;

}  // namespace velmora::harness
