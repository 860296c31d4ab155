// Standard base64 (RFC 4648 alphabet, "=" padding), used by sealed values, signing keys
// and the protocol's binary fields.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora {

std::string base64_encode(std::string_view bytes);

// Strict decoding of the same form: the length a multiple of 4, padding only at the end,
// the bits that padding drops zero (so every byte string has one encoding). White space
// around the text is ignored; white space inside it is not. Nothing when invalid.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace velmora
