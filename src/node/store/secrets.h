// Secrets at rest: model keys the node stores are sealed with the master key from
// VELMORA_MASTER_KEY (never written anywhere) as "enc:v1:" + base64(nonce | ciphertext |
// tag), AES-256-GCM with a fresh 12-byte nonce per sealing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.h"

namespace velmora::node {

using MasterKey = std::array<std::uint8_t, 32>;

// No key (unset or blank), a key, or the error text of a malformed value.
struct MasterKeyOutcome {
  std::optional<MasterKey> key;
  std::string error;  // set only for a malformed value
  bool has_error() const { return !error.empty(); }
};

MasterKeyOutcome load_master_key();
// The same rule for a given text (what the variable holds).
MasterKeyOutcome parse_master_key(std::string_view text);

// n bytes from the system's random source; the error names it.
Result<std::string> random_bytes(std::size_t n);

bool is_sealed(std::string_view value);
// Fails only when no random nonce can be drawn: a sealing never reuses or guesses one.
Result<std::string> encrypt_secret(const MasterKey& key, std::string_view plain);
Result<std::string> decrypt_secret(const MasterKey& key, std::string_view sealed);
Result<std::string> seal_if_keyed(const std::optional<MasterKey>& key, std::string_view value);
Result<std::string> open_if_sealed(const std::optional<MasterKey>& key, std::string_view value);
// The same with what load_master_key found: a sealed value under a VELMORA_MASTER_KEY that is
// set but malformed fails saying so, not as if the variable were unset.
Result<std::string> open_if_sealed(const MasterKeyOutcome& key, std::string_view value);

}  // namespace velmora::node
