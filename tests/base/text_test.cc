#include "base/text.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora {
namespace {

TEST(TextCut, TruncateCountsCharactersNotBytes) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string expected;
  };
  const Case cases[] = {
      {"", 3, ""},
      {"abc", 3, "abc"},
      {"abcd", 3, "abc\xE2\x80\xA6"},
      {"\xC3\xA9t\xC3\xA9s", 2, "\xC3\xA9t\xE2\x80\xA6"},  // é is one character
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 1, "\xF0\x9F\x98\x80\xE2\x80\xA6"},
      {"\xFF\xFEx", 2, "\xFF\xFE\xE2\x80\xA6"},  // invalid bytes count one each
      {"\xE2\x82", 1, "\xE2\xE2\x80\xA6"},       // a cut sequence too
      {"abc", 0, "\xE2\x80\xA6"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(truncate_chars(c.text, c.max), c.expected) << c.text << " / " << c.max;
  }
  EXPECT_EQ(first_chars("\xC3\xA9t\xC3\xA9", 2), "\xC3\xA9t");
}

TEST(TextCut, WordsCutFoldsWhiteSpace) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string expected;
  };
  const Case cases[] = {
      {"  one \t two\n\nthree  ", 0, "one two three"},
      {"one two three", 7, "one two"},
      {"one two three", 8, "one two "},  // the blank counts as a character
      {"one two three", 9, "one two t"},
      {"a\xE2\x80\x83"
       "b",
       0, "a b"},  // U+2003 EM SPACE is white space
      {"\xFF \xFF", 0, "\xFF \xFF"},
      {"   ", 0, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(words_cut(c.text, c.max), c.expected) << c.text << " / " << c.max;
  }
}

TEST(TextCut, OneLineCutMarksTheCutAndReplacesInvalidBytes) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string expected;
  };
  const Case cases[] = {
      {"one two three", 7, "one two\u2026"},
      {"one two three", 8, "one two \u2026"},
      {"one two", 7, "one two"},
      {"\xFF \xE2\x82 x", 3, "\uFFFD \uFFFD\u2026"},  // a cut sequence reads as one U+FFFD
      {"abc", 0, "abc"},                              // 0: no cut, as for words_cut
      {"  ", 0, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(one_line_cut(c.text, c.max), c.expected) << c.text << " / " << c.max;
  }
}

TEST(TextJoin, JoinsTextsAndPaths) {
  EXPECT_EQ(join_texts({}, ", "), "");
  EXPECT_EQ(join_texts({"a"}, ", "), "a");
  EXPECT_EQ(join_texts({"a", "", "c"}, ", "), "a, , c");
  EXPECT_EQ(join_path("/home/u", "x"), "/home/u/x");
  EXPECT_EQ(join_path("/home/u/", "/x"), "/home/u/x");
  EXPECT_EQ(join_path("", "/x"), "/x");
  EXPECT_EQ(join_path("/", "x"), "/x");
}

}  // namespace
}  // namespace velmora
