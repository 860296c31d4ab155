/*
 * Seals and opens secret strings with AES-256-GCM under a 32-byte master key taken from
 * VELMORA_MASTER_KEY. A sealed value is the prefix "enc:v1:" followed by base64 of a random
 * 12-byte nonce, the ciphertext and a 16-byte tag. Parsing the key gives an outcome with no key
 * (variable unset or blank), a key, or an error. The *_if_* helpers pass text without the prefix
 * through unchanged, so plain and sealed values can sit in one list. Failures are reported with
 * fixed messages that name the variable.
 */
#include "node/store/secrets.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/base64.h"
#include "base/random.h"
#include "base/utf8.h"
#include "platform/env.h"

namespace velmora::node {
namespace {

constexpr std::string_view kSealedPrefix = "enc:v1:";
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;

constexpr const char* kKeyFormatError =
    "VELMORA_MASTER_KEY must be 64 hex characters (32 bytes); create one with `velmora keygen`";
constexpr const char* kNoRandomSource = "the operating system has no random source (/dev/urandom)";
constexpr const char* kMalformed = "malformed encrypted value";
constexpr const char* kWrongKey =
    "cannot decrypt a stored secret: VELMORA_MASTER_KEY is not the key it was encrypted with";
constexpr const char* kNoKey = "a stored secret is encrypted but VELMORA_MASTER_KEY is not set";
constexpr const char* kMalformedKey =
    "cannot decrypt a stored secret: VELMORA_MASTER_KEY is set but is not a valid key";

// The context is freed on every return path of gcm_seal and gcm_open, including the early
// failures.
struct CipherContextDeleter {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

// Both letter cases are accepted; any other character gives -1, which parse_master_key treats as a
// format error.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

unsigned char* bytes_of(std::string& text) { return reinterpret_cast<unsigned char*>(text.data()); }

const unsigned char* bytes_of(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

// AES-256-GCM without associated data: ciphertext followed by the tag. False only when
// the cipher library itself fails, which it does not for these sizes.
bool gcm_seal(const MasterKey& key, std::string_view nonce, std::string_view plain,
              std::string& out) {
  CipherContext context(EVP_CIPHER_CTX_new());
  if (!context) return false;
  if (EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                          nullptr) != 1 ||
      EVP_EncryptInit_ex(context.get(), nullptr, nullptr, key.data(), bytes_of(nonce)) != 1) {
    return false;
  }
  // Output is appended after what out already holds (the nonce, in encrypt_secret), with room for
  // the ciphertext, which GCM makes as long as the plaintext, and for the tag.
  const std::size_t start = out.size();
  out.resize(start + plain.size() + kTagBytes);
  int length = 0;
  // An empty plaintext skips the update step, so length stays 0 and the tag is written at start.
  if (!plain.empty() && EVP_EncryptUpdate(context.get(), bytes_of(out) + start, &length,
                                          bytes_of(plain), static_cast<int>(plain.size())) != 1) {
    return false;
  }
  int final_length = 0;
  if (EVP_EncryptFinal_ex(context.get(), bytes_of(out) + start + length, &final_length) != 1) {
    return false;
  }
  const std::size_t tag_at = start + static_cast<std::size_t>(length + final_length);
  if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes),
                          bytes_of(out) + tag_at) != 1) {
    return false;
  }
  // Trims any room the cipher did not use, so out ends exactly at the tag.
  out.resize(tag_at + kTagBytes);
  return true;
}

// The plain bytes, or nothing when the tag does not verify (the library compares it in
// constant time).
std::optional<std::string> gcm_open(const MasterKey& key, std::string_view nonce,
                                    std::string_view sealed) {
  // Requires sealed to be at least kTagBytes long, which decrypt_secret checks before calling.
  const std::string_view cipher = sealed.substr(0, sealed.size() - kTagBytes);
  // The tag is copied because EVP_CIPHER_CTX_ctrl takes a non-const pointer.
  std::string tag(sealed.substr(sealed.size() - kTagBytes));
  CipherContext context(EVP_CIPHER_CTX_new());
  if (!context) return std::nullopt;
  if (EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                          nullptr) != 1 ||
      EVP_DecryptInit_ex(context.get(), nullptr, nullptr, key.data(), bytes_of(nonce)) != 1) {
    return std::nullopt;
  }
  std::string plain(cipher.size() + kTagBytes, '\0');
  int length = 0;
  if (!cipher.empty() &&
      EVP_DecryptUpdate(context.get(), bytes_of(plain), &length, bytes_of(cipher),
                        static_cast<int>(cipher.size())) != 1) {
    return std::nullopt;
  }
  // The expected tag must be set before the final step, which is where it is checked; a mismatch
  // makes the final step fail and nothing is returned.
  if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes),
                          bytes_of(tag)) != 1) {
    return std::nullopt;
  }
  int final_length = 0;
  if (EVP_DecryptFinal_ex(context.get(), bytes_of(plain) + length, &final_length) != 1) {
    return std::nullopt;
  }
  plain.resize(static_cast<std::size_t>(length + final_length));
  return plain;
}

}  // namespace

// Blank or whitespace-only text gives an outcome with neither key nor error, so nothing is sealed.
// Otherwise exactly 64 hex characters are needed, read in pairs as high then low nibble: "ab"
// gives 10*16+11 = 171.
MasterKeyOutcome parse_master_key(std::string_view text) {
  MasterKeyOutcome outcome;
  const std::string_view trimmed = trim(text);
  if (trimmed.empty()) return outcome;
  if (trimmed.size() != 2 * MasterKey{}.size()) {
    outcome.error = kKeyFormatError;
    return outcome;
  }
  MasterKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) {
    const int high = hex_digit(trimmed[2 * i]);
    const int low = hex_digit(trimmed[2 * i + 1]);
    if (high < 0 || low < 0) {
      outcome.error = kKeyFormatError;
      return outcome;
    }
    key[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  outcome.key = key;
  return outcome;
}

// An unset variable gives the same empty outcome as a blank one.
MasterKeyOutcome load_master_key() {
  const std::optional<std::string> value = platform::env_text("VELMORA_MASTER_KEY");
  if (!value) return {};
  return parse_master_key(*value);
}

// A request for zero bytes returns empty without using the source; any failure of the source is
// reported with one fixed message, dropping its own text.
Result<std::string> random_bytes(std::size_t n) {
  if (n == 0) return std::string();
  Result<std::string> bytes = velmora::random_bytes(n);
  if (!bytes) return fail(kNoRandomSource);
  return bytes;
}

// substr clamps to the value's length, so shorter values simply do not match.
bool is_sealed(std::string_view value) {
  return value.substr(0, kSealedPrefix.size()) == kSealedPrefix;
}

// Each call draws a fresh nonce, so sealing the same text twice gives different results; raw is
// nonce, ciphertext and tag before base64.
Result<std::string> encrypt_secret(const MasterKey& key, std::string_view plain) {
  Result<std::string> nonce = random_bytes(kNonceBytes);
  if (!nonce) return fail(nonce.error());
  std::string raw = *nonce;
  if (!gcm_seal(key, *nonce, plain, raw)) return fail("the cipher library could not seal a secret");
  return std::string(kSealedPrefix) + base64_encode(raw);
}

// A missing prefix, bad base64 or no more than 12 raw bytes is reported as malformed. Fewer than
// 16 bytes after the nonce is reported like a tag mismatch: 20 raw bytes leave 8, which gives
// kWrongKey. The opened bytes must be entirely UTF-8, and the error gives the offset of the first
// bad byte.
Result<std::string> decrypt_secret(const MasterKey& key, std::string_view sealed) {
  if (!is_sealed(sealed)) return fail(kMalformed);
  const std::optional<std::string> raw = base64_decode(sealed.substr(kSealedPrefix.size()));
  if (!raw || raw->size() <= kNonceBytes) return fail(kMalformed);
  const std::string_view bytes(*raw);
  const std::string_view rest = bytes.substr(kNonceBytes);
  if (rest.size() < kTagBytes) return fail(kWrongKey);
  std::optional<std::string> plain = gcm_open(key, bytes.substr(0, kNonceBytes), rest);
  if (!plain) return fail(kWrongKey);
  const std::size_t valid = valid_utf8_prefix(*plain);
  if (valid != plain->size()) {
    return fail("the stored secret is not valid UTF-8 (invalid byte at offset " +
                std::to_string(valid) + ")");
  }
  return std::move(*plain);
}

Result<std::string> seal_if_keyed(const std::optional<MasterKey>& key, std::string_view value) {
  // Sealing an empty value, an already sealed value or any value without a key returns it
  // unchanged, so sealing twice does nothing and empty keys stay empty.
  if (!key || value.empty() || is_sealed(value)) return std::string(value);
  return encrypt_secret(*key, value);
}

Result<std::string> open_if_sealed(const std::optional<MasterKey>& key, std::string_view value) {
  // Plain text comes back as it is even without a key; only a sealed value needs one.
  if (!is_sealed(value)) return std::string(value);
  if (!key) return fail(kNoKey);
  return decrypt_secret(*key, value);
}

Result<std::string> open_if_sealed(const MasterKeyOutcome& key, std::string_view value) {
  // A malformed key gives its own message, but only for sealed values; plain values pass either
  // way.
  if (key.has_error() && is_sealed(value)) return fail(kMalformedKey);
  return open_if_sealed(key.key, value);
}

}  // namespace velmora::node
