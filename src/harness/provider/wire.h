// What the two wire formats share: the server's address, the model, streaming or not, the
// HTTP client, and the one step every reply passes through on its way to the loop (a
// failure text never carries a registered secret, which a server may echo in its error
// body). Each format builds its request and reads its reply; a failure in the server's own
// words goes through server_error, which gives it its kind, and a failure found on this
// side (a cut stream, a broken reply) is of none of the kinds the loop recovers from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "harness/agent_api.h"
#include "harness/provider/http.h"
#include "harness/provider/server_error.h"

namespace velmora::harness {

class WireProvider : public ModelProvider {
 public:
  Result<std::vector<ContentBlock>> complete(const std::string& system, const Json& tools,
                                             const std::vector<Message>& messages,
                                             std::uint32_t max_tokens,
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
  virtual Result<std::vector<ContentBlock>> complete_inner(ProviderRequest request,
                                                           const TextCallback& on_text) = 0;

  // The server's words when a reply is an error in the format's own shape.
  using ErrorText = std::optional<std::string> (*)(const Json& reply);
  // The whole reply of a request that does not stream. A failed request carries the
  // server's error body, and the kind it names, when there was one; so does a reply that is
  // the server's error.
  Result<Json> request_reply(ProviderRequest request, ErrorText error_text) const;

  std::string base_url_;
  std::string model_;
  ProviderClientRef client_;
  bool stream_;
};

}  // namespace velmora::harness
