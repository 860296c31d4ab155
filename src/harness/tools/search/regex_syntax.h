// The grep tool's regular expressions, first stage: the syntax tree a pattern reads as, and
// its parser. The parser reads the pattern as characters (invalid UTF-8 as U+FFFD), fails
// with the short fault texts that compile_regex reports, and recurses no deeper than
// kRegexMaxGroupDepth groups. Also here: how the engine reads a text as characters, which
// the parser and the matchers share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/utf8.h"
#include "harness/tools/search/regex_program.h"

namespace velmora::harness::regex_detail {

// The upper count of "*", "+" and "{n,}".
inline constexpr std::uint64_t kUnbounded = std::numeric_limits<std::uint64_t>::max();

struct Node;
using Sequence = std::vector<Node>;
using Alternatives = std::vector<Sequence>;

struct Node {
  enum class Kind : std::uint8_t {
    kLiteral,
    kAny,
    kClass,
    kStart,
    kEnd,
    kWordBoundary,
    kGroup,
    kRepeat
  };
  Kind kind = Kind::kLiteral;
  char32_t ch = 0;
  Regex::CharClass char_class;
  Alternatives alternatives;   // kGroup
  std::unique_ptr<Node> node;  // kRepeat
  std::uint64_t min = 0;
  std::uint64_t max = 0;
};

// The pattern's alternatives, or the fault that stops it.
Result<Alternatives> parse_regex(std::string_view pattern);

// The characters of a line; a byte sequence that is not UTF-8 counts as U+FFFD, as in the
// lossy decoding (callers pass valid text).
inline Utf8Char next_char(std::string_view text, std::size_t at) {
  const auto b = static_cast<unsigned char>(text[at]);
  if (b < 0x80) return {b, 1, true};
  Utf8Char u = decode_utf8_char(text.substr(at));
  if (!u.valid) u.code_point = 0xFFFD;
  return u;
}

inline void decode_valid_utf8(std::string_view text, std::vector<char32_t>& out) {
  out.clear();
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Char u = next_char(text, i);
    out.push_back(u.code_point);
    i += u.length;
  }
}

}  // namespace velmora::harness::regex_detail
