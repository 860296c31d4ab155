/*
 * Checks signed work from the server in a fixed order. The base64 key and signature are decoded to
 * their exact Ed25519 sizes, and the signature is verified over the payload's exact bytes. Only
 * then is the payload parsed, and it must name this node and expire no earlier than now and at
 * most kMaxSignedLifetime after it. The *_at functions take `now` so a caller can fix the clock,
 * while the others pass unix_now(). check_signed_job runs the after-signature checks alone, and
 * payload_digest gives the hex text that identifies a payload.
 */
#include "node/session/signing.h"

#include <sodium.h>

#include <optional>

#include "base/base64.h"
#include "base/clock.h"

namespace velmora::node {
namespace {

constexpr std::size_t kKeyBytes = crypto_sign_PUBLICKEYBYTES;
constexpr std::size_t kSignatureBytes = crypto_sign_BYTES;

// Empty when the text is not valid base64 or decodes to any other length. libsodium reads a fixed
// number of bytes from the pointer, so a 31-byte key must be refused here rather than read past
// its end.
std::optional<std::string> decode_exact(std::string_view text, std::size_t size) {
  std::optional<std::string> bytes = base64_decode(text);
  if (!bytes || bytes->size() != size) return std::nullopt;
  return bytes;
}

// Reinterprets the view's characters for libsodium without copying; the pointer is valid only
// while the viewed string lives.
const unsigned char* bytes_of(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// The checks every signed message passes after its signature: it names this node and is
// within the lifetime it may claim; `what` names the kind of message in the error.
Status check_address_and_lifetime(std::string_view what, const std::string& claimed_node,
                                  std::string_view node_id, std::uint64_t expires_at,
                                  std::uint64_t now) {
  if (claimed_node != node_id) {
    return fail("this " + std::string(what) + " is signed for node '" + claimed_node + "', not '" +
                std::string(node_id) + "'");
  }
  // The past-expiry test comes first, so the subtraction below cannot wrap, and an expiry equal to
  // now still passes. With now at 1000, an expiry of 605800 (1000 + 604800) is accepted and 605801
  // is refused.
  if (expires_at < now) return fail("the signed " + std::string(what) + " has expired");
  if (expires_at - now > kMaxSignedLifetime)
    return fail("the signed " + std::string(what) +
                " expires too far ahead (more than 7 days from now)");
  return {};
}

}  // namespace

// Unkeyed BLAKE2b of the payload at the library's default length, written as two lowercase hex
// digits per byte, high nibble first; a byte 0xA7 becomes "a7".
std::string payload_digest(std::string_view payload) {
  unsigned char digest[crypto_generichash_BYTES];
  crypto_generichash(digest, sizeof digest, bytes_of(payload), payload.size(), nullptr, 0);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * sizeof digest);
  for (unsigned char byte : digest) {
    text += kHex[byte >> 4];
    text += kHex[byte & 0xF];
  }
  return text;
}

Status verify_signature(std::string_view key_text, std::string_view message,
                        std::string_view signature_text) {
  // Once per process: lets the library pick its fastest implementations. Verification
  // itself needs no random source, so a failed initialisation changes nothing here.
  static const bool initialised = sodium_init() >= 0;
  (void)initialised;
  std::optional<std::string> key = decode_exact(key_text, kKeyBytes);
  if (!key) return fail("the pinned server key is malformed");
  // A key of the right length may still not be a point on the curve, and it is refused before the
  // signature is looked at.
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
  // The signature is checked before parsing, so an unsigned or forged payload never reaches the
  // parser. The expiry that check_signed_job returns is dropped here.
  if (Status s = verify_signature(key_text, payload, signature); !s) return fail(s.error());
  Result<SignedJob> checked = check_signed_job(node_id, payload, now);
  if (!checked) return fail(checked.error());
  return std::move(checked->job);
}

Result<SignedJob> check_signed_job(std::string_view node_id, std::string_view payload,
                                   std::uint64_t now, std::optional<std::string>* named_run_id) {
  // The run id is handed to the caller before the parse result is examined, so a payload that
  // fails to parse can still name the run its refusal is addressed to.
  std::optional<std::string> named;
  Result<proto::SignedPayload> signed_payload = proto::parse_signed_payload(payload, named);
  if (named_run_id) *named_run_id = std::move(named);
  if (!signed_payload) return fail("bad signed payload: " + signed_payload.error());
  if (Status fits = check_address_and_lifetime("job", signed_payload->node_id, node_id,
                                               signed_payload->expires_at, now);
      !fits)
    return fail(fits.error());
  return SignedJob{std::move(signed_payload->job), signed_payload->expires_at};
}

Result<proto::ToolSpec> verify_signed_tool_call(std::string_view key_text, std::string_view node_id,
                                                std::string_view payload,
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
  if (Status fits =
          check_address_and_lifetime("tool call", spec->node_id, node_id, spec->expires_at, now);
      !fits)
    return fail(fits.error());
  return std::move(spec).value();
}

}  // namespace velmora::node
