// The text search that runs ahead of the matcher: it must find exactly what a plain
// byte-by-byte search finds (wherever the text sits against the 16- and 32-byte blocks it
// compares), and grep must print the same lines with it as a full line-by-line scan would.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/json.h"
#include "harness/tools/search/fixture.h"
#include "harness/tools/search/regex.h"
#include "harness/tools/search/search.h"
#include "harness/tools/search/text_finder.h"

namespace velmora::harness {
namespace {

using testing::TempTree;

FoldedText folded(std::string bytes, std::string_view mask) {
  std::string either_case;
  for (char m : mask) either_case += m == 'i' ? '\x20' : '\0';
  return FoldedText{std::move(bytes), either_case};
}

// The first start at or after `from` where every byte agrees, compared one by one.
std::size_t naive_find(const FoldedText& t, std::string_view hay, std::size_t from) {
  for (std::size_t i = from; i + t.bytes.size() <= hay.size(); ++i) {
    bool all = true;
    for (std::size_t k = 0; k < t.bytes.size() && all; ++k) {
      const auto b = static_cast<unsigned char>(hay[i + k]);
      const auto want = static_cast<unsigned char>(t.bytes[k]);
      all = t.either_case[k] != 0 ? (b | 0x20) == want && ((b | 0x20) >= 'a' && (b | 0x20) <= 'z')
                                  : b == want;
    }
    if (all) return i;
  }
  return std::string_view::npos;
}

TEST(TextFinder, AgreesWithAByteByByteSearch) {
  const FoldedText texts[] = {
      exact_text("q"),
      exact_text("ab"),
      exact_text("needle_in"),
      exact_text("\xC3\xA9t\xC3\xA9"),  // "été"
      folded("epoll_ctl", "iiiii_iii"),
      folded("x", "i"),
      folded("zq", "ii"),
      folded("o_cloexec", "i_iiiiiii"),
      folded("a\xC3\xA9", "i__"),
  };
  // Haystacks built from the texts' own bytes in both cases, so that near misses abound.
  std::mt19937 rng(11);
  for (const FoldedText& text : texts) {
    TextFinder finder(text);
    std::string alphabet = text.bytes + "Ee_ \n\xC3\xA9" + char(text.bytes[0] & ~0x20);
    for (int round = 0; round < 400; ++round) {
      std::string hay;
      const std::size_t length = std::uniform_int_distribution<std::size_t>(0, 100)(rng);
      while (hay.size() < length) {
        if (std::uniform_int_distribution<int>(0, 30)(rng) == 0) {
          std::string copy = text.bytes;
          for (std::size_t k = 0; k < copy.size(); ++k) {
            if (text.either_case[k] != 0 && (rng() & 1))
              copy[k] = static_cast<char>(copy[k] & ~0x20);
          }
          hay += copy;
        } else {
          hay += alphabet[std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 1)(rng)];
        }
      }
      const std::size_t from = std::uniform_int_distribution<std::size_t>(0, hay.size())(rng);
      ASSERT_EQ(finder.find(hay, from), naive_find(text, hay, from))
          << "text '" << text.bytes << "' in '" << hay << "' from " << from;
    }
  }
}

TEST(TextFinder, EdgesOfTheHaystack) {
  TextFinder finder(folded("ab", "ii"));
  const std::string at_end = std::string(63, '.') + "aB";
  struct Row {
    std::string hay;
    std::size_t from;
    std::size_t expected;
  };
  for (const Row& row : {Row{"", 0, std::string_view::npos}, Row{"a", 0, std::string_view::npos},
                         Row{"AB", 0, 0}, Row{"AB", 1, std::string_view::npos},
                         Row{"xab", 5, std::string_view::npos}, Row{at_end, 0, 63},
                         Row{at_end, 63, 63}, Row{std::string(64, '.'), 0, std::string_view::npos},
                         Row{"a" + std::string(40, '\x81') + "Ab", 1, 41}}) {
    EXPECT_EQ(finder.find(row.hay, row.from), row.expected) << row.hay << " from " << row.from;
  }
  EXPECT_EQ(TextFinder(exact_text("")).find("abc", 2), 2u);
}

// Letters written as a class of their two cases, and classes of one character, join the
// texts grep looks for ahead of the matcher; nothing else does.
TEST(RegexPrefilter, RequiredTextsWithCaseClasses) {
  struct Row {
    const char* pattern;
    std::vector<FoldedText> texts;
  };
  const Row rows[] = {
      {"[Ee][Pp]oll_[Cc]tl", {folded("epoll_ctl", "ii____i__")}},
      {"[eE]x", {folded("ex", "i_")}},
      {"O_[Cc][Ll]+", {folded("O_cl", "__ii")}},
      {"a[b]c", {exact_text("abc")}},
      {"[\xC3\xA9]t", {exact_text("\xC3\xA9t")}},
      {"[Ee]|[Aa]b", {folded("e", "i"), folded("ab", "i_")}},
      {"x[Ee-f]y", {exact_text("x")}},
      {"x[^Ee]y", {exact_text("x")}},
      {"[Ee1]", {}},
      {"[Aa][Bb]?", {folded("a", "i")}},
      {"[A-Aa-a]b", {folded("ab", "i_")}},
      {"[_]x", {exact_text("_x")}},
  };
  for (const Row& row : rows) {
    auto re = compile_regex(row.pattern);
    ASSERT_TRUE(re) << row.pattern;
    EXPECT_EQ(re->required_texts(), row.texts) << row.pattern;
  }
}

TEST(GrepTool, CaseClassPatternsFindEveryCase) {
  TempTree t;
  // Hits in each case, a near miss, a hit across the 32-byte block edge, two texts of an
  // alternation interleaved, invalid bytes before a hit, and a hit ending the file.
  t.file("a.txt", "EPOLL_CTL\nepoll_ctx\n" + std::string(8, ' ') + "ePoLl_CtL\nselect\nEpoll\n");
  t.file("b.txt", "x\xff\xfe epoll_CTL\nSELECT then epoll\nepoll_ctl");
  struct Row {
    const char* pattern;
    const char* expected;
  };
  const Row rows[] = {
      {"[Ee][Pp][Oo][Ll][Ll]_[Cc][Tt][Ll]",
       "a.txt:1:EPOLL_CTL\na.txt:3:ePoLl_CtL\nb.txt:1:x\xEF\xBF\xBD\xEF\xBF\xBD epoll_CTL\n"
       "b.txt:3:epoll_ctl"},
      {"[Ee]poll|[Ss][Ee][Ll]ect",
       "a.txt:2:epoll_ctx\na.txt:4:select\na.txt:5:Epoll\nb.txt:1:x\xEF\xBF\xBD\xEF\xBF\xBD "
       "epoll_CTL\nb.txt:2:SELECT then epoll\nb.txt:3:epoll_ctl"},
      {"[Zz][Qq]", "No matches (searched 2 files)"},
  };
  for (const Row& row : rows) {
    ToolOutput out = grep_files(t.root(), Json{{"pattern", row.pattern}}, SearchHooks{});
    EXPECT_EQ(out.text, row.expected) << row.pattern;
  }
}

}  // namespace
}  // namespace velmora::harness
