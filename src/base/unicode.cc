/*
 * Answers the Unicode property questions and the lower-case mapping by binary search over the
 * generated tables included below: properties as inclusive code-point ranges, the mapping as
 * entries keyed by source code point.
 */
#include "base/unicode.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace velmora {
namespace {

struct CodePointRange {
  char32_t first;
  char32_t last;
};

struct LowercaseMapping {
  char32_t from;
  std::uint8_t length;
  char32_t to[3];
};

#include "unicode_tables.inc"

template <std::size_t N>
bool in_ranges(const CodePointRange (&ranges)[N], char32_t c) {
  const CodePointRange* end = ranges + N;
  // Finds the first range ending at or after c, which holds c only if it also starts at or before
  // it: with ranges 10–12 and 20–25, c = 15 lands on 20–25 and fails.
  const CodePointRange* found = std::lower_bound(
      ranges, end, c, [](const CodePointRange& r, char32_t value) { return r.last < value; });
  return found != end && found->first <= c;
}

}  // namespace

bool unicode_white_space(char32_t c) { return in_ranges(kWhiteSpace, c); }
bool unicode_alphanumeric(char32_t c) { return in_ranges(kAlphanumeric, c); }
bool unicode_cased(char32_t c) { return in_ranges(kCased, c); }
bool unicode_case_ignorable(char32_t c) { return in_ranges(kCaseIgnorable, c); }

UnicodeLowercase unicode_lowercase_of(char32_t c) {
  const LowercaseMapping* end = std::end(kLowercase);
  const LowercaseMapping* found =
      std::lower_bound(std::begin(kLowercase), end, c,
                       [](const LowercaseMapping& m, char32_t value) { return m.from < value; });
  // A code point absent from the table maps to itself alone.
  if (found == end || found->from != c) return {{c, 0, 0}, 1};
  return {{found->to[0], found->to[1], found->to[2]}, found->length};
}

}  // namespace velmora
