/*
 * Converts bytes to and from padded standard base64 through libsodium's original variant. Encoding
 * sizes the output from libsodium's length and drops its terminating NUL. Decoding trims outer
 * ASCII white space, checks the length, and accepts the result only when libsodium consumed every
 * character.
 */
#include "base/base64.h"

#include <sodium.h>

namespace velmora {
namespace {

bool is_ascii_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim_ascii_blanks(std::string_view text) {
  while (!text.empty() && is_ascii_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_blank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  const std::size_t size = sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string out(size, '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  // For 3 input bytes libsodium reports 5: 4 characters plus the NUL, so the string ends up 4
  // long.
  out.resize(size - 1);  // the encoded length counts the final NUL
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  text = trim_ascii_blanks(text);
  // The padded form always comes in whole groups of four; the library accepts fewer.
  if (text.size() % 4 != 0) return std::nullopt;
  // Each group of 4 characters holds at most 3 bytes, so 8 characters get a 6-byte buffer; padding
  // makes `written` smaller.
  std::string out(text.size() / 4 * 3, '\0');
  std::size_t written = 0;
  const char* end = nullptr;
  const int rc =
      sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &written, &end, sodium_base64_VARIANT_ORIGINAL);
  // With no ignore set passed, inner white space or any stray character stops libsodium early, so
  // `end` falls short of the text's end and the text is rejected.
  if (rc != 0 || end != text.data() + text.size()) return std::nullopt;
  out.resize(written);
  return out;
}

}  // namespace velmora
