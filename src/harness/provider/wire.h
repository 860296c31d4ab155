// What the two wire formats share: the server's address, the model, streaming or not, the
// HTTP client, and the one step every reply passes through on its way to the loop (a
// failure text never carries a registered secret, which a server may echo in its error
// body). Each format builds its request and reads its reply.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "harness/agent_api.h"
#include "harness/provider/http.h"

namespace velmora::harness {

// A failure in the server's own words (an error body, an error object or event): the words
// are all that tells an overflow or an unreadable output from the rest.
ProviderFailure server_failure(std::string text);
// A failure found on this side (a cut stream, a broken reply): none of the kinds the loop
// recovers from.
ProviderFailure own_failure(std::string text);

class WireProvider : public ModelProvider {
 public:
  Result<std::vector<ContentBlock>> complete(const std::string& system, const Json& tools,
                                             const std::vector<Message>& messages,
                                             std::uint32_t max_tokens,
                                             const TextCallback& on_text) final;
  ModelReply complete_or_failure(const std::string& system, const Json& tools,
                                 const std::vector<Message>& messages, std::uint32_t max_tokens,
                                 const TextCallback& on_text) final;

  // The request as it is sent (settings read from the environment included).
  virtual ProviderRequest build_request(const std::string& system, const Json& tools,
                                        const std::vector<Message>& messages,
                                        std::uint32_t max_tokens) const = 0;

  const std::string& base_url() const { return base_url_; }
  const std::string& model() const { return model_; }
  bool stream() const { return stream_; }

 protected:
  WireProvider(std::string base_url, std::string model, ProviderClientRef client, bool stream);

  // Sends the request and reads the reply in the format's own shape; a failure carries the
  // kind known where it arose.
  virtual ModelReply complete_inner(ProviderRequest request, const TextCallback& on_text) = 0;

  std::string base_url_;
  std::string model_;
  ProviderClientRef client_;
  bool stream_;
};

}  // namespace velmora::harness
