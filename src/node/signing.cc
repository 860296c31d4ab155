/*
 * Verifies signed jobs and tool calls against the pinned server key. The base64 key and signature
 * must decode to exact Ed25519 sizes, the key must be a valid curve point, and the signature must
 * match the payload's exact bytes. The parsed payload must then name this node and expire no
 * earlier than now and within kMaxSignedLifetime of it. The *_at forms take `now` explicitly,
 * while the others pass unix_now().
 */
#include "node/signing.h"

#include <sodium.h>

#include <optional>

#include "node/util.h"

namespace velmora::node {
namespace {

constexpr std::size_t kKeyBytes = crypto_sign_PUBLICKEYBYTES;
constexpr std::size_t kSignatureBytes = crypto_sign_BYTES;

// Empty on bad base64 or any other decoded length, so libsodium, which reads fixed sizes, never
// reads past a short buffer.
std::optional<std::string> decode_exact(std::string_view text, std::size_t size) {
  std::optional<std::string> bytes = base64_decode(text);
  if (!bytes || bytes->size() != size) return std::nullopt;
  return bytes;
}

const unsigned char* bytes_of(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

Status verify_signature(std::string_view key_text, std::string_view message,
                        std::string_view signature_text) {
  // Once per process: lets the library pick its fastest implementations. Verification
  // itself needs no random source, so a failed initialisation changes nothing here.
  static const bool initialised = sodium_init() >= 0;
  (void)initialised;
  // The key is validated before the signature is decoded, so a bad pinned key is reported as such
  // whatever the signature holds.
  std::optional<std::string> key = decode_exact(key_text, kKeyBytes);
  if (!key) return fail("the pinned server key is malformed");
  if (crypto_core_ed25519_is_valid_point(bytes_of(*key)) != 1) {
    return fail("the pinned server key is not a valid Ed25519 key");
  }
  std::optional<std::string> signature = decode_exact(signature_text, kSignatureBytes);
  if (!signature) return fail("the job signature is malformed");
  if (crypto_sign_verify_detached(bytes_of(*signature), bytes_of(message), message.size(),
                                  bytes_of(*key)) != 0) {
    return fail("the job signature does not match the server key");
  }
  return {};
}

Result<proto::JobSpec> verify_signed_job(std::string_view key_text, std::string_view node_id,
                                         std::string_view payload, std::string_view signature) {
  return verify_signed_job_at(key_text, node_id, payload, signature, unix_now());
}

Result<proto::JobSpec> verify_signed_job_at(std::string_view key_text, std::string_view node_id,
                                            std::string_view payload, std::string_view signature,
                                            std::uint64_t now) {
  // Parsing happens only after the signature matched, so an unverified payload never reaches the
  // parser.
  if (Status s = verify_signature(key_text, payload, signature); !s) return fail(s.error());
  Result<proto::SignedPayload> signed_payload = proto::parse_signed_payload(payload);
  if (!signed_payload) return fail("bad signed payload: " + signed_payload.error());
  if (signed_payload->node_id != node_id) {
    return fail("this job is signed for node '" + signed_payload->node_id + "', not '" +
                std::string(node_id) + "'");
  }
  // Checked before the subtraction below, so that subtraction cannot wrap; an expiry equal to now
  // passes.
  if (signed_payload->expires_at < now) return fail("the signed job has expired");
  if (signed_payload->expires_at - now > kMaxSignedLifetime)
    return fail("the signed job expires too far ahead (more than 7 days from now)");
  // Only the job is returned, and the payload's expiry is not passed on.
  return std::move(signed_payload->job);
}

Result<proto::ToolSpec> verify_signed_tool_call(std::string_view key_text,
                                                std::string_view node_id, std::string_view payload,
                                                std::string_view signature) {
  return verify_signed_tool_call_at(key_text, node_id, payload, signature, unix_now());
}

Result<proto::ToolSpec> verify_signed_tool_call_at(std::string_view key_text,
                                                   std::string_view node_id,
                                                   std::string_view payload,
                                                   std::string_view signature, std::uint64_t now) {
  if (Status s = verify_signature(key_text, payload, signature); !s) return fail(s.error());
  Result<proto::ToolSpec> spec = proto::parse_tool_spec(payload);
  if (!spec) return fail("bad signed tool call: " + spec.error());
  if (spec->node_id != node_id) {
    return fail("this tool call is signed for node '" + spec->node_id + "', not '" +
                std::string(node_id) + "'");
  }
  // The same bounds as for a job, with the comparison written the other way round; an expiry equal
  // to now still passes.
  if (now > spec->expires_at) return fail("the signed tool call has expired");
  if (spec->expires_at - now > kMaxSignedLifetime)
    return fail("the signed tool call expires too far ahead (more than 7 days from now)");
  return std::move(spec).value();
}

}  // namespace velmora::node
