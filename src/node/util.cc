/*
 * Measures and cuts text by UTF-8 characters rather than bytes, encodes and decodes padded base64,
 * joins texts and paths, and reads the wall clock in Unix seconds. char_length is the shared step
 * for first_chars, truncate_chars and words_cut. It lets them walk any byte string, valid or not,
 * one character at a time, and each bad byte counts as one character. The base64 pair share one
 * alphabet, and the decoder accepts only the encoder's own output form, apart from blank space at
 * the ends.
 */
#include "node/util.h"

#include <chrono>

#include "base/utf8.h"

namespace velmora::node {
namespace {

// Byte length of the character starting at `pos`; an invalid lead or a cut sequence
// counts as one byte so that every input is walked to its end.
std::size_t char_length(std::string_view text, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  std::size_t length = 1;
  // Leads 0xF0 to 0xF4 open four-byte sequences. Any other lead from 0xE0 up is first taken as
  // three bytes and then left to the validity check below, while 0x80 to 0xC1 stay at one byte.
  if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
  } else if (lead >= 0xE0) {
    length = 3;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  }
  // A sequence cut off by the end counts as one byte. For "a" followed by a lone 0xC3, pos 1 plus
  // length 2 exceeds size 2, so 1 is returned and the walk still ends.
  if (length == 1 || pos + length > text.size()) return 1;
  // Validating the whole sequence catches continuation bytes that do not fit the lead.
  if (!is_valid_utf8(text.substr(pos, length))) return 1;
  return length;
}

bool is_space_at(std::string_view text, std::size_t pos, std::size_t length) {
  if (length == 1) {
    // Invalid bytes are no white space; valid ASCII goes through the same property table.
    const auto byte = static_cast<unsigned char>(text[pos]);
    return byte < 0x80 && is_unicode_space(static_cast<char32_t>(byte));
  }
  // A multibyte character counts as space only when it decodes to exactly one code point that the
  // property table marks as space.
  const std::u32string points = utf8_code_points(text.substr(pos, length));
  return points.size() == 1 && is_unicode_space(points[0]);
}

constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool is_ascii_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

std::uint64_t unix_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  // A clock set before 1970 gives a negative count, which becomes 0 instead of wrapping to a huge
  // unsigned value.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::string_view first_chars(std::string_view text, std::size_t max_chars) {
  std::size_t pos = 0;
  // Each step takes one whole character, so a valid sequence is never split. For "aé b" with max 2
  // the result is the first three bytes, "aé".
  for (std::size_t count = 0; pos < text.size() && count < max_chars; ++count) {
    pos += char_length(text, pos);
  }
  return text.substr(0, pos);
}

std::string truncate_chars(std::string_view text, std::size_t max_chars) {
  std::string_view kept = first_chars(text, max_chars);
  // Text that fits comes back unchanged with no mark. Only a real cut gets the three-byte suffix,
  // so a cut result holds max_chars plus one characters.
  if (kept.size() == text.size()) return std::string(text);
  std::string out(kept);
  out += "\xE2\x80\xA6";
  return out;
}

// Collapses every run of white space into one ASCII space and drops the leading and trailing runs.
// The joining spaces count against max_chars, and a max_chars of 0 means no limit.
std::string words_cut(std::string_view text, std::size_t max_chars) {
  std::string out;
  std::size_t chars = 0;
  bool in_word = false;
  bool pending_blank = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t length = char_length(text, pos);
    if (is_space_at(text, pos, length)) {
      if (in_word) pending_blank = true;
      in_word = false;
    } else {
      if (pending_blank) {
        // A space is written only before another character and only if it fits, so the result
        // never ends in a space. "ls   -la" with max 5 gives "ls -l".
        if (max_chars != 0 && chars >= max_chars) break;
        out += ' ';
        ++chars;
        pending_blank = false;
      }
      if (max_chars != 0 && chars >= max_chars) break;
      out.append(text.substr(pos, length));
      ++chars;
      in_word = true;
    }
    pos += length;
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // Every started group of three bytes becomes four characters, so 5 bytes reserve 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = (static_cast<unsigned char>(bytes[i]) << 16) |
                                (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                                static_cast<unsigned char>(bytes[i + 2]);
    out += kBase64Alphabet[(group >> 18) & 63];
    out += kBase64Alphabet[(group >> 12) & 63];
    out += kBase64Alphabet[(group >> 6) & 63];
    out += kBase64Alphabet[group & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
    out += kBase64Alphabet[(group >> 18) & 63];
    out += kBase64Alphabet[(group >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const std::uint32_t group = (static_cast<unsigned char>(bytes[i]) << 16) |
                                (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += kBase64Alphabet[(group >> 18) & 63];
    out += kBase64Alphabet[(group >> 12) & 63];
    out += kBase64Alphabet[(group >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  while (!text.empty() && is_ascii_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_blank(text.back())) text.remove_suffix(1);
  // Blanks inside the text reach base64_value's -1 and fail the decode. An empty or all-blank text
  // passes this check and decodes to an empty string.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::size_t padding = 0;
    // Padding is recognised only in the final group. An '=' anywhere else is outside the alphabet
    // and fails.
    if (last && text[i + 3] == '=') padding = text[i + 2] == '=' ? 2 : 1;
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      if (k >= 4 - padding) {
        group <<= 6;
        continue;
      }
      const int value = base64_value(text[i + k]);
      if (value < 0) return std::nullopt;
      group = (group << 6) | static_cast<std::uint32_t>(value);
    }
    // Bits that padding drops must be zero, so every byte string has one encoding.
    if (padding == 2 && (group & 0xFFFF) != 0) return std::nullopt;
    if (padding == 1 && (group & 0xFF) != 0) return std::nullopt;
    out += static_cast<char>((group >> 16) & 0xFF);
    if (padding < 2) out += static_cast<char>((group >> 8) & 0xFF);
    if (padding < 1) out += static_cast<char>(group & 0xFF);
  }
  return out;
}

std::string join_texts(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

// A slash is added only between two nonempty parts, and the name's leading slashes are stripped
// only then. So ("", "/etc") stays absolute, ("a/", "/b") gives "a/b", and an empty name leaves a
// trailing slash.
std::string join_path(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (!out.empty() && out.back() != '/') out += '/';
  while (!name.empty() && name.front() == '/' && !out.empty()) name.remove_prefix(1);
  out.append(name);
  return out;
}

}  // namespace velmora::node
