// The kit's Unicode tables against the ICU they were generated from: every code point, and
// the lower-casing of whole texts (final sigma, expansions, invalid bytes).
#include "base/unicode.h"

#include <gtest/gtest.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <string>

#include "base/utf8.h"

namespace velmora {
namespace {

constexpr char32_t kLastCodePoint = 0x10FFFF;

std::string icu_lowercase(std::string_view text) {
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  unicode.toLower(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

std::string icu_lowercase_one(char32_t c) {
  UChar source[2];
  int32_t length = 0;
  U16_APPEND_UNSAFE(source, length, static_cast<UChar32>(c));
  UChar lowered[16];
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = u_strToLower(lowered, 16, source, length, "", &status);
  std::string out;
  if (U_FAILURE(status)) return out;
  for (int32_t i = 0; i < n;) {
    UChar32 code;
    U16_NEXT(lowered, i, n, code);
    append_utf8(out, static_cast<char32_t>(code));
  }
  return out;
}

TEST(UnicodeTables, PropertiesMatchIcuForEveryCodePoint) {
  int mismatches = 0;
  for (char32_t c = 0; c <= kLastCodePoint && mismatches < 10; ++c) {
    auto u = static_cast<UChar32>(c);
    bool alphanumeric = u_hasBinaryProperty(u, UCHAR_ALPHABETIC) ||
                        u_getIntPropertyValue(u, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
    bool same = unicode_white_space(c) == static_cast<bool>(u_isUWhiteSpace(u)) &&
                unicode_alphanumeric(c) == alphanumeric &&
                unicode_cased(c) == static_cast<bool>(u_hasBinaryProperty(u, UCHAR_CASED)) &&
                unicode_case_ignorable(c) ==
                    static_cast<bool>(u_hasBinaryProperty(u, UCHAR_CASE_IGNORABLE));
    if (!same) {
      ++mismatches;
      ADD_FAILURE() << "properties differ at U+" << std::hex << static_cast<unsigned>(c);
    }
  }
}

TEST(UnicodeTables, LowercaseOfEachCodePointMatchesIcu) {
  int mismatches = 0;
  for (char32_t c = 0; c <= kLastCodePoint && mismatches < 10; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;  // no UTF-8 form
    std::string ours;
    append_unicode_lowercase(ours, c);
    if (ours != icu_lowercase_one(c)) {
      ++mismatches;
      ADD_FAILURE() << "lower case differs at U+" << std::hex << static_cast<unsigned>(c);
    }
  }
}

TEST(UnicodeTables, LowercaseOfTextsMatchesIcu) {
  const std::string texts[] = {
      "PLAIN ASCII",
      "ΟΔΥΣΣΕΥΣ",                          // final sigma at the end only
      "ΣΑΣ Σ ΑΣ. ΑΣ'Σ ΑΣ\xCC\x81",         // alone, before punctuation, before a combining mark
      "Σ",                                 // no cased letter before: medial form
      "A\xCC\x81Σ",                        // a case-ignorable mark between the letter and sigma
      "İSTANBUL ǅ ẞ Ω K Å",                // expansions and compatibility letters
      "Straße \xF0\x90\x90\x80",           // a capital outside the basic plane
      "bad \xC3 \xE2\x82 \xF0\x9F Σ\xFF",  // invalid bytes: one replacement per subsequence
      "\xED\xA0\x80Σ\xC0\xAF",             // a surrogate and an overlong
  };
  for (const std::string& text : texts)
    EXPECT_EQ(unicode_lowercase(text), icu_lowercase(text)) << text;
}

TEST(UnicodeTables, WhiteSpaceTrimMatchesTheProperty) {
  // U+3000 and U+0085 are white space; U+200B (zero width space) is not.
  EXPECT_EQ(trim("\xE3\x80\x80 x\xC2\x85"), "x");
  EXPECT_EQ(trim("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");
}

}  // namespace
}  // namespace velmora
