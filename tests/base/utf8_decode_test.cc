#include <gtest/gtest.h>

#include <string>

#include "base/utf8.h"

namespace velmora {
namespace {

TEST(Utf8Decode, NextCharacterOrTheInvalidRun) {
  struct Case {
    std::string bytes;
    bool valid;
    char32_t code_point;
    std::size_t length;
  };
  const Case cases[] = {
      {"", false, 0, 0},
      {"a", true, U'a', 1},
      {"\xC3\xA9x", true, 0xE9, 2},
      {"\xE2\x82\xAC", true, 0x20AC, 3},
      {"\xF0\x9F\x98\x80", true, 0x1F600, 4},
      {"\xF4\x8F\xBF\xBF", true, 0x10FFFF, 4},
      {"\xC0\xAF", false, 0, 1},          // overlong lead
      {"\xE0\x80\x80", false, 0, 1},      // overlong three-byte form
      {"\xED\xA0\x80", false, 0, 1},      // surrogate
      {"\xF4\x90\x80\x80", false, 0, 1},  // past U+10FFFF
      {"\xE2\x82", false, 0, 2},          // cut at the end: the whole started run
      {"\xE2\x82x", false, 0, 2},
      {"\x80", false, 0, 1},
      {"\xFF", false, 0, 1},
  };
  for (const Case& c : cases) {
    const Utf8Char decoded = decode_utf8_char(c.bytes);
    EXPECT_EQ(decoded.valid, c.valid) << ::testing::PrintToString(c.bytes);
    EXPECT_EQ(decoded.length, c.length) << ::testing::PrintToString(c.bytes);
    if (c.valid) {
      EXPECT_EQ(decoded.code_point, c.code_point);
    }
  }
}

}  // namespace
}  // namespace velmora
