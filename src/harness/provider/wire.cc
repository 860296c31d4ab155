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
                                                         const Json& tools,
                                                         const std::vector<Message>& messages,
                                                         std::uint32_t max_tokens,
                                                         const TextCallback& on_text) {
  auto result = complete_inner(build_request(system, tools, messages, max_tokens), on_text);
  // A server may echo the key in its error body; it never reaches the caller's texts.
  if (!result) return fail(redact_secrets(result.error()));
  return result;
}

}  // namespace velmora::harness
