#include "base/utf8.h"

#include <gtest/gtest.h>

#include "base/number.h"

namespace velmora {
namespace {

TEST(Utf8, Validation) {
  struct Case {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii", true},
      {"a\xC3\xB1"
       "b",
       true},
      {"\xF0\x9F\x98\x80", true},
      {"\xC0\xAF", false},          // overlong slash
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // past U+10FFFF
      {"\xE2\x82", false},          // cut short
      {"\x80", false},
      {"\xFF", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

TEST(Utf8, LossyDecodingReplacesEachMaximalInvalidSubsequenceOnce) {
  struct Case {
    std::string bytes;
    std::string decoded;
  } cases[] = {
      {"ok", "ok"},
      {"a\xE2\x82"
       "b",
       "a\xEF\xBF\xBD"
       "b"},                                                     // truncated 3-byte: one U+FFFD
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},                          // truncated 4-byte at end
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // C0 never starts a character
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // A0 outside ED's range
      {"\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},
  };
  for (const Case& c : cases) EXPECT_EQ(utf8_lossy(c.bytes), c.decoded);
}

TEST(Utf8, CutsNeverSplitACharacter) {
  const std::string text =
      "a\xC3\xB1"
      "b";  // a, ñ (two bytes), b
  EXPECT_EQ(cut_at_char_boundary(text, 2), "a");
  EXPECT_EQ(cut_at_char_boundary(text, 3), "a\xC3\xB1");
  EXPECT_EQ(cut_at_char_boundary(text, 100), text);
  EXPECT_EQ(cut_at_char_boundary("\xE2\x82\xAC", 2), "");
  EXPECT_EQ(tail_at_char_boundary(text, 2), "b");
  EXPECT_EQ(tail_at_char_boundary(text, 3),
            "\xC3\xB1"
            "b");
  EXPECT_EQ(tail_at_char_boundary(text, 0), "");
  EXPECT_EQ(tail_at_char_boundary(text, 9), text);
}

TEST(Utf8, TrimRemovesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim(" \t\n x y \r\n"), "x y");
  EXPECT_EQ(trim("\xC2\xA0"
                 "x"
                 "\xE3\x80\x80"),
            "x");  // no-break space, ideographic space
  EXPECT_EQ(trim("\xE2\x80\x8B"
                 "x"),
            "\xE2\x80\x8B"
            "x");  // zero-width space is not white space
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(trim("x\xFF "), "x\xFF");
}

TEST(PlusDigits, AcceptsOnlyOptionalPlusAndDigitsWithinWidth) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> value;
  } cases[] = {
      {"0", 0},
      {"+80", 80},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"-1", std::nullopt},
      {" 40", std::nullopt},
      {"40 ", std::nullopt},
      {"++1", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(parse_plus_digits<std::uint64_t>(c.text), c.value) << c.text;
  EXPECT_EQ(parse_plus_digits<std::uint16_t>("65535"), 65535);
  EXPECT_EQ(parse_plus_digits<std::uint16_t>("65536"), std::nullopt);
  EXPECT_EQ(parse_plus_digits<std::uint32_t>("4294967296"), std::nullopt);
}

}  // namespace
}  // namespace velmora
