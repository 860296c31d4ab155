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
  if (std::optional<std::string> said = error_text(*reply)) return server_error(std::move(*said));
  return reply;
}

}  // namespace velmora::harness
