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
#include <string_view>
#include <unordered_map>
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
                                             MessageList messages, std::uint32_t max_tokens,
                                             const TextCallback& on_text) final;

  // The request as it is sent (settings read from the environment included).
  virtual ProviderRequest build_request(const std::string& system, const Json& tools,
                                        MessageList messages, std::uint32_t max_tokens) = 0;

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

  // The request body: `fields` with a "messages" array of `first` (one message's text, or
  // nothing) and then each message as the format writes it. A stamped message's text is
  // kept under its stamp until a request goes without it, so a long conversation writes
  // only what is new.
  std::string request_body(const Json& fields, MessageList messages, std::string first = {});
  // A history message as JSON text in the format's own shape: several joined by ',', or
  // nothing when the format sends nothing for it.
  virtual std::string message_text(const Message& message) const = 0;

  std::string base_url_;
  std::string model_;
  ProviderClientRef client_;
  bool stream_;

 private:
  struct KeptText {
    std::string text;
    std::uint64_t request = 0;  // the last request that sent it
  };
  std::unordered_map<std::uint64_t, KeptText> kept_texts_;  // by stamp
  std::uint64_t requests_ = 0;
};

// The compact JSON text of the object `fields` with a "messages" member in its sorted place,
// an array of the elements in `pieces` (each the text of one or more elements, joined by
// ','; an empty one adds nothing): what writing the whole body as one value gives.
std::string body_text(const Json& fields, const std::vector<std::string_view>& pieces);

}  // namespace velmora::harness
