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

ProviderFailure server_failure(std::string text) {
  ProviderFailureKind kind = provider_failure_kind(text);
  return ProviderFailure{kind, std::move(text)};
}

ProviderFailure own_failure(std::string text) {
  return ProviderFailure{ProviderFailureKind::kOther, std::move(text)};
}

Result<std::vector<ContentBlock>> WireProvider::complete(const std::string& system,
                                                         const Json& tools,
                                                         const std::vector<Message>& messages,
                                                         std::uint32_t max_tokens,
                                                         const TextCallback& on_text) {
  ModelReply reply = complete_or_failure(system, tools, messages, max_tokens, on_text);
  if (auto* failure = std::get_if<ProviderFailure>(&reply)) return fail(std::move(failure->text));
  return std::get<std::vector<ContentBlock>>(std::move(reply));
}

ModelReply WireProvider::complete_or_failure(const std::string& system, const Json& tools,
                                             const std::vector<Message>& messages,
                                             std::uint32_t max_tokens,
                                             const TextCallback& on_text) {
  ModelReply reply = complete_inner(build_request(system, tools, messages, max_tokens), on_text);
  // A server may echo the key in its error body; it never reaches the caller's texts.
  if (auto* failure = std::get_if<ProviderFailure>(&reply)) failure->text = redact_secrets(failure->text);
  return reply;
}

}  // namespace velmora::harness
