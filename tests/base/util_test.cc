// Text cuts, path joining and base64.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/text.h"

namespace velmora {
namespace {

const std::string kEllipsis = "\xE2\x80\xA6";

TEST(Util, TruncateCharsCountsCharactersNotBytes) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"h\xC3\xA9llo", 3, "h\xC3\xA9l" + kEllipsis},
      {"h\xC3\xA9llo", 5, "h\xC3\xA9llo"},
      {"h\xC3\xA9llo", 9, "h\xC3\xA9llo"},
      {"h\xC3\xA9llo", 0, kEllipsis},
      {"", 0, ""},
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 1, "\xF0\x9F\x98\x80" + kEllipsis},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(truncate_chars(c.text, c.limit), c.expected) << c.text << " / " << c.limit;
  }
}

TEST(Util, WordsCutJoinsWordsAndCutsByCharacters) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"  fix\tthe \n\n bug  ", 0, "fix the bug"},
      {"fix the bug", 5, "fix t"},
      {"fix the bug", 4, "fix "},
      {"fix the bug", 3, "fix"},
      {"\xC3\xA9t\xC3\xA9 ici", 4, "\xC3\xA9t\xC3\xA9 "},
      {"a\xE2\x80\x83"
       "b",
       0, "a b"},  // em space is white space too
      {"   ", 10, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(words_cut(c.text, c.limit), c.expected) << c.text << " / " << c.limit;
  }
}

TEST(Util, Base64RoundTripsAndRejectsEverySloppyForm) {
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\x00\xff\xfe", 3), "AP/+"},
  };
  for (const auto& [plain, encoded] : pairs) {
    EXPECT_EQ(base64_encode(plain), encoded);
    EXPECT_EQ(base64_decode(encoded), plain) << encoded;
  }
  EXPECT_EQ(base64_decode("  Zm8=\n"), "fo");
  for (const char* bad :
       {"Zm8", "Zm9", "Z===", "Zm=v", "Zm8=Zm8=", "Zh==", "Zm9=", "Zm9v!", "Zm-_", "Zm 8="}) {
    EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
  }
}

TEST(Util, JoinPathPutsOneSlashBetween) {
  EXPECT_EQ(join_path("/a", "b"), "/a/b");
  EXPECT_EQ(join_path("/a/", "b"), "/a/b");
  EXPECT_EQ(join_path("/a", "/b"), "/a/b");
  EXPECT_EQ(join_path("", "b"), "b");
}

}  // namespace
}  // namespace velmora
