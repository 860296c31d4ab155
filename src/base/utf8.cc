#include "base/utf8.h"

#include <algorithm>

#include "base/unicode.h"

namespace velmora {
namespace {

constexpr char32_t kInvalid = 0xFFFFFFFF;

struct Decoded {
  char32_t code;     // kInvalid when the bytes at the position start no valid character
  std::size_t size;  // bytes consumed: the character, or the maximal invalid subsequence
};

// Decodes one character at `pos`. On failure `size` covers the maximal subsequence that
// could have begun a valid character (at least one byte), so that replacing it by one
// U+FFFD follows the usual "maximal subpart" practice.
Decoded decode_at(std::string_view s, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char lead = byte(pos);
  if (lead < 0x80) return {lead, 1};
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t code;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    code = lead & 0x0F;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    code = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return {kInvalid, 1};
  }
  std::size_t i = 1;
  for (; i <= need; ++i) {
    if (pos + i >= s.size()) return {kInvalid, i};
    unsigned char b = byte(pos + i);
    if (b < lo || b > hi) return {kInvalid, i};
    lo = 0x80;
    hi = 0xBF;
    code = (code << 6) | (b & 0x3F);
  }
  return {code, i};
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Calls f(decoded, its bytes) for each character of `bytes` in order, each maximal invalid
// subsequence as one step.
template <class F>
void for_each_char(std::string_view bytes, F&& f) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Decoded d = decode_at(bytes, pos);
    f(d, bytes.substr(pos, d.size));
    pos += d.size;
  }
}

}  // namespace

Utf8Char decode_utf8_char(std::string_view bytes) {
  if (bytes.empty()) return {};
  const Decoded d = decode_at(bytes, 0);
  if (d.code == kInvalid) return {0, d.size, false};
  return {d.code, d.size, true};
}

bool is_valid_utf8(std::string_view bytes) { return valid_utf8_prefix(bytes) == bytes.size(); }

std::size_t valid_utf8_prefix(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    // Fast path for ASCII runs.
    if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
      ++pos;
      continue;
    }
    Decoded d = decode_at(bytes, pos);
    if (d.code == kInvalid) return pos;
    pos += d.size;
  }
  return pos;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for_each_char(bytes, [&out](const Decoded& d, std::string_view piece) {
    if (d.code == kInvalid)
      out += "\xEF\xBF\xBD";
    else
      out.append(piece);
  });
  return out;
}

std::string_view cut_at_char_boundary(std::string_view text, std::size_t n) {
  if (n >= text.size()) return text;
  std::size_t end = n;
  while (end > 0 && is_continuation(text[end])) --end;
  return text.substr(0, end);
}

std::string_view tail_at_char_boundary(std::string_view text, std::size_t n) {
  if (n >= text.size()) return text;
  std::size_t start = text.size() - n;
  while (start < text.size() && is_continuation(text[start])) ++start;
  return text.substr(start);
}

bool is_unicode_space(char32_t c) { return unicode_white_space(c); }

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    Decoded d = decode_at(text, begin);
    if (d.code == kInvalid || !is_unicode_space(d.code)) break;
    begin += d.size;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last character.
    std::size_t start = end - 1;
    while (start > begin && is_continuation(text[start])) --start;
    Decoded d = decode_at(text, start);
    if (d.code == kInvalid || d.size != end - start || !is_unicode_space(d.code)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::u32string utf8_code_points(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  for_each_char(bytes, [&out](const Decoded& d, std::string_view) {
    out.push_back(d.code == kInvalid ? U'\uFFFD' : d.code);
  });
  return out;
}

bool is_ascii(std::string_view bytes) {
  for (char c : bytes) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

namespace {

// Whether the first character in the direction of `step` that is not case-ignorable is a
// cased letter (the test of a final sigma on either side).
bool cased_letter_beside(const std::u32string& text, std::size_t at, int step) {
  for (std::size_t i = at + step; i < text.size(); i += step) {
    if (!unicode_case_ignorable(text[i])) return unicode_cased(text[i]);
  }
  return false;
}

// Capital sigma lowers to the final form at the end of a word: after a cased letter and
// not before one, case-ignorable characters skipped.
bool is_final_sigma(const std::u32string& text, std::size_t at) {
  return text[at] == U'\u03A3' && cased_letter_beside(text, at, -1) &&
         !cased_letter_beside(text, at, 1);
}

}  // namespace

std::string unicode_lowercase(std::string_view text) {
  if (is_ascii(text)) return ascii_lowercase(text);
  const std::u32string code_points = utf8_code_points(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < code_points.size(); ++i) {
    if (is_final_sigma(code_points, i)) {
      append_utf8(out, U'\u03C2');
    } else {
      append_unicode_lowercase(out, code_points[i]);
    }
  }
  return out;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lowercase(a) == ascii_lowercase(b);
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

void append_unicode_lowercase(std::string& out, char32_t c) {
  const UnicodeLowercase lower = unicode_lowercase_of(c);
  for (std::size_t i = 0; i < lower.length; ++i) append_utf8(out, lower.to[i]);
}

std::size_t utf8_length(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) n += !is_continuation(c);
  return n;
}

std::size_t char_start_from(std::string_view text, std::size_t at) {
  while (at < text.size() && is_continuation(text[at])) ++at;
  return std::min(at, text.size());
}

std::string_view utf8_head(std::string_view text, std::size_t n) {
  std::size_t end = 0;
  for (std::size_t chars = 0; end < text.size() && chars < n; ++chars) {
    end = char_start_from(text, end + 1);
  }
  return text.substr(0, end);
}

std::string_view utf8_tail(std::string_view text, std::size_t n) {
  std::size_t start = text.size();
  for (std::size_t chars = 0; chars < n && start > 0;) {
    --start;
    if (!is_continuation(text[start])) ++chars;
  }
  return text.substr(start);
}

}  // namespace velmora
