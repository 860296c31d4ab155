/*
 * Table-driven tests for compile_regex and regex_is_match. Each row compiles a pattern and then
 * checks one of three things: the match answer, the exact refusal text, or the list from
 * required_literals. Further tests pin the limits on group nesting, on the size a pattern reaches
 * once its repeats are spelled out, and on the matcher's state budget. Random patterns must give
 * the same answer from regex_is_match and regex_is_match_simulated, and a compiled Regex must keep
 * answering after it is copied or moved. The first rows set the line length at which matching
 * stops: a line of 2001 characters matches nothing, not even the empty pattern.
 */
#include "harness/tools/search/regex.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velmora::harness {
namespace {

// One row of kMatchRows: the pattern text, the line to search, and whether regex_is_match must
// report a match anywhere in that line.
struct MatchCase {
  const char* pattern;
  std::string line;
  bool matches;
};

// Lines exactly at and one past the length limit: the empty pattern matches k2000a but not k2001a.
const std::string k2000a(2000, 'a');
const std::string k2001a(2001, 'a');

// Rows are grouped by feature, and several pin behaviour that common engines do not share. In the
// pattern [!-\d] the range runs from '!' to the backslash and the d is a separate member, so a
// backslash and d match while e does not. In [a-\d] the range's upper end sorts below a, so it
// holds nothing. Escapes such as \x41, \B and \r stand for the letter after the backslash. A brace
// that does not form a valid count is literal text.
const MatchCase kMatchRows[] = {
    // empty pattern and empty alternatives match every line that is short enough
    MatchCase{"", "", true}, MatchCase{"", "xyz", true}, MatchCase{"|", "", true},
    MatchCase{"|", "abc", true}, MatchCase{"a|", "zzz", true}, MatchCase{"", k2000a, true},
    MatchCase{"", k2001a, false}, MatchCase{"a", k2001a, false}, MatchCase{"a", k2000a, true},
    // anchors
    MatchCase{"^ab", "abc", true}, MatchCase{"^ab", "cab", false}, MatchCase{"bc$", "abc", true},
    MatchCase{"bc$", "bcd", false}, MatchCase{"a^b", "ab", false}, MatchCase{"a^b", "a^b", false},
    MatchCase{"^$", "", true}, MatchCase{"^$", "x", false}, MatchCase{"x|^a", "ba", false},
    MatchCase{"x|^a", "ab", true},
    // word boundary, Unicode letters count, \w is ASCII only
    MatchCase{"\\bcat\\b", "the cat sat", true}, MatchCase{"\\bcat\\b", "concatenate", false},
    MatchCase{"\\bcat\\b", "cat", true}, MatchCase{"\\bcat\\b", "écat", false},
    MatchCase{"\\bcat\\b", "cat٣", false},  // an Arabic-Indic digit is a word char
    MatchCase{"\\bcat\\b", "-cat-", true}, MatchCase{"\\w", "é", false},
    MatchCase{"\\W", "é", true}, MatchCase{"\\b", "", false}, MatchCase{"\\b", "  ", false},
    MatchCase{"\\b", "é", true},
    // any, classes, shorthands
    MatchCase{"a.c", "abc", true}, MatchCase{"a.c", "a€c", true}, MatchCase{"a.c", "ac", false},
    MatchCase{"[^0-9]", "123", false}, MatchCase{"[^0-9]", "12a3", true},
    MatchCase{"[\\d.]", "x.y", true}, MatchCase{"[\\d.]", "7", true},
    MatchCase{"[\\d.]", "xy", false}, MatchCase{"[\\D]", "D", true}, MatchCase{"[\\D]", "x", false},
    MatchCase{"[\\D]", "5", false}, MatchCase{"[a-]", "-", true}, MatchCase{"[a-]", "a", true},
    MatchCase{"[a-]", "b", false}, MatchCase{"[]a]", "]", true}, MatchCase{"[]a]", "a", true},
    MatchCase{"[]a]", "b", false}, MatchCase{"[^]a]", "]a", false}, MatchCase{"[^]a]", "b", true},
    MatchCase{"[z-a]", "m", false}, MatchCase{"[\\w-]", "-", true},
    // the upper end of a range is taken as written, without escape processing
    MatchCase{"[!-\\d]", "\\", true}, MatchCase{"[!-\\d]", "d", true},
    MatchCase{"[!-\\d]", "e", false}, MatchCase{"[a-\\d]", "\\", false},
    MatchCase{"[α-ω]", "λ", true}, MatchCase{"[^α-ω]", "λ", false}, MatchCase{"\\s", "a\tb", true},
    MatchCase{"\\s",
              "a\x0b"
              "b",
              true},
    MatchCase{"\\s", "ab", false}, MatchCase{"\\S", "   ", false}, MatchCase{"\\d+", "abc", false},
    MatchCase{"\\d+", "a1", true},
    // escapes
    MatchCase{"\\.", "a", false}, MatchCase{"\\.", ".", true}, MatchCase{"\\t", "a\tb", true},
    MatchCase{"\\t", "t", false}, MatchCase{"\\x41", "x41", true}, MatchCase{"\\x41", "A", false},
    MatchCase{"\\B", "B", true}, MatchCase{"\\r", "r", true}, MatchCase{"\\\\", "a\\b", true},
    // optional and counted repetition
    MatchCase{"colou?r", "color", true}, MatchCase{"colou?r", "colour", true},
    MatchCase{"^a{2}$", "aa", true}, MatchCase{"^a{2}$", "aaa", false},
    MatchCase{"^a{2}$", "a", false}, MatchCase{"^a{2,}$", "aaaa", true},
    MatchCase{"^a{2,}$", "a", false}, MatchCase{"^a{1,2}$", "aa", true},
    MatchCase{"^a{1,2}$", "aaa", false}, MatchCase{"^a{+2}$", "aa", true},
    MatchCase{"a{,2}", "a{,2}", true}, MatchCase{"a{,2}", "aa", false},
    MatchCase{"a{x}", "a{x}", true}, MatchCase{"a{-1}", "a{-1}", true},
    MatchCase{"a{}", "a{}", true}, MatchCase{"a{2", "a{2", true},
    MatchCase{"a{99999999999999999999}", "a{99999999999999999999}", true},
    MatchCase{"^a{3,2}", "aaaa", false},  // a minimum above the maximum never matches
    MatchCase{"^a{0}$", "", true}, MatchCase{"^a{0}b", "b", true}, MatchCase{"a*?b", "aab", true},
    MatchCase{"a+?", "a", true}, MatchCase{"a{2}?", "aa", true},
    // counted repeats above the line limit answer as the limit allows
    MatchCase{"^a{2000}$", k2000a, true}, MatchCase{"a{2001}", k2000a, false},
    MatchCase{"a{5000}", k2000a, false}, MatchCase{"(a?){5000}$", k2000a, true},
    MatchCase{"^(a|\\b){3000}$", "aaa", true}, MatchCase{"^(a|\\b){3000}$", "", false},
    MatchCase{"a{1,5000}$", k2000a, true},
    // groups
    MatchCase{"(?:ab)+c", "ababc", true}, MatchCase{"(?:ab)+c", "aac", false},
    MatchCase{"(ab|cd)e", "xcde", true}, MatchCase{"(ab|cd)e", "ace", false},
    MatchCase{"(a|)b", "b", true}, MatchCase{"()", "", true}, MatchCase{"(^a)", "ba", false},
    MatchCase{"(a$)*b", "b", true}, MatchCase{"^*a", "a", true}, MatchCase{"\\b+x", " x", true},
    // literal braces and brackets outside classes
    MatchCase{"}", "}", true}, MatchCase{"]", "]", true}, MatchCase{"{", "{", true},
    // nested repeats that make a backtracker hang answer at once
    MatchCase{"(a*)*b", k2000a, false}, MatchCase{"(a|aa)*c", k2000a, false},
    MatchCase{"(x+x+)+y", std::string(2000, 'x'), false},
    MatchCase{"(a*)*$", std::string(30, 'a'), true},
    MatchCase{"(a*)*b", std::string(30, 'a'), false},
    MatchCase{"(a*)*b", std::string(1999, 'a') + "b", true}, MatchCase{"((a*)*)*", "", true},
    // invalid UTF-8 in a line counts as U+FFFD
    MatchCase{"^.$", "\xff", true},
    MatchCase{"^a.b$",
              "a\xe2\x82"
              "b",
              true},
    MatchCase{"�", "x\xffy", true}};

// Each row compiles on its own. A refused pattern is recorded as a failure with its refusal text
// and skipped, so one bad row does not stop the rest.
TEST(RegexMatch, AnswersAsExpected) {
  for (const MatchCase& c : kMatchRows) {
    SCOPED_TRACE(std::string("pattern ") + c.pattern);
    auto re = compile_regex(c.pattern);
    if (!re) {
      ADD_FAILURE() << re.error();
      continue;
    }
    EXPECT_EQ(regex_is_match(*re, c.line), c.matches)
        << "pattern " << c.pattern << " line \"" << c.line << "\"";
  }
}

struct ErrorCase {
  std::string pattern;
  std::string error;
};

// Each pattern must be refused with exactly this text. Positions count from zero, and the reported
// ) is the first one with no open group: in (a))b it sits at 3. The pattern [] is refused because
// a ] right after [ is a class member, which leaves the class unclosed. In (?i)a the ? after ( has
// nothing to repeat.
const ErrorCase kErrorRows[] = {
    ErrorCase{"a)", "unmatched ) at position 1"},
    ErrorCase{")", "unmatched ) at position 0"},
    ErrorCase{"é)", "unmatched ) at position 1"},  // counted in characters
    ErrorCase{"(a))b", "unmatched ) at position 3"},
    ErrorCase{"(a", "missing )"},
    ErrorCase{"((a)", "missing )"},
    ErrorCase{"[a", "missing ]"},
    ErrorCase{"[]", "missing ]"},
    ErrorCase{"[^", "missing ]"},
    ErrorCase{"[a-", "missing ]"},
    ErrorCase{"a\\", "dangling \\"},
    ErrorCase{"[a\\", "dangling \\"},
    ErrorCase{"[\\", "dangling \\"},
    ErrorCase{"+a", "nothing to repeat before '+'"},
    ErrorCase{"*", "nothing to repeat before '*'"},
    ErrorCase{"a**", "nothing to repeat before '*'"},
    ErrorCase{"a|?", "nothing to repeat before '?'"},
    ErrorCase{"(?i)a", "nothing to repeat before '?'"}};

// A row whose pattern compiles is a failure; otherwise the error text must equal the row's text
// exactly.
TEST(RegexError, RefusesWithItsText) {
  for (const ErrorCase& c : kErrorRows) {
    SCOPED_TRACE("pattern " + c.pattern);
    auto re = compile_regex(c.pattern);
    if (re) {
      ADD_FAILURE() << "compiled";
      continue;
    }
    EXPECT_EQ(re.error(), c.error);
  }
}

// A second brace group after a counted repeat is read as literal text, so it compiles.
TEST(RegexError, SecondBraceGroupIsLiteral) {
  auto re = compile_regex("a{2}{3}");
  ASSERT_TRUE(re.has_value());
  EXPECT_TRUE(regex_is_match(*re, "aa{3}"));
  // Six a's do not match, because the {3} does not multiply the {2}.
  EXPECT_FALSE(regex_is_match(*re, "aaaaaa"));
}

// A pattern nested exactly kRegexMaxGroupDepth deep compiles and matches. One level more, and a
// far deeper 100000 levels, both get the same refusal text.
TEST(RegexLimits, DeepNestingIsRefusedNotOverflowed) {
  std::string ok =
      std::string(kRegexMaxGroupDepth, '(') + "a" + std::string(kRegexMaxGroupDepth, ')');
  auto fine = compile_regex(ok);
  ASSERT_TRUE(fine.has_value()) << fine.error();
  EXPECT_TRUE(regex_is_match(*fine, "a"));

  for (std::size_t depth : {kRegexMaxGroupDepth + 1, std::size_t{100000}}) {
    std::string deep = std::string(depth, '(') + "a" + std::string(depth, ')');
    auto re = compile_regex(deep);
    ASSERT_FALSE(re.has_value()) << depth;
    EXPECT_EQ(re.error(), "groups are nested more than 100 deep");
  }
}

// (a{2000}){2000} spells out to 2000 × 2000 = 4,000,000 steps, and the four nested {100} to 100^4
// = 100,000,000; both are above 100000. \w{2000}x stays under the limit and compiles, but fails on
// k2000a because no x follows.
TEST(RegexLimits, HugeExpansionIsRefused) {
  for (const char* pattern : {"(a{2000}){2000}", "((((a{100}){100}){100}){100})"}) {
    auto re = compile_regex(pattern);
    ASSERT_FALSE(re.has_value()) << pattern;
    EXPECT_EQ(re.error(),
              "pattern is too large once its repeats are spelled out (more than 100000 steps)");
  }
  auto big = compile_regex("\\w{2000}x");
  ASSERT_TRUE(big.has_value());
  EXPECT_FALSE(regex_is_match(*big, k2000a));
}

// Builds w0|w1|...|w4999|zz, a pattern of 28892 characters with 5001 alternatives.
TEST(RegexLimits, LongPatternOfManyAlternativesCompiles) {
  std::string pattern;
  for (int i = 0; i < 5000; ++i) pattern += "w" + std::to_string(i) + "|";
  pattern += "zz";
  auto re = compile_regex(pattern);
  ASSERT_TRUE(re.has_value()) << re.error();
  EXPECT_TRUE(regex_is_match(*re, "xx w4999 yy"));
  EXPECT_TRUE(regex_is_match(*re, "zz"));
  // A bare w matches no alternative, since each wN needs its digits after the w.
  EXPECT_FALSE(regex_is_match(*re, "w"));
}

// One row of kLiteralRows: a pattern and the exact list, in order, that required_literals must
// return.
struct LiteralCase {
  const char* pattern;
  std::vector<std::string> literals;
};

// The prefilter may only name texts one of which every match contains.

const LiteralCase kLiteralRows[] = {
    LiteralCase{"hello", {"hello"}},     LiteralCase{"\\bword\\b", {"word"}},
    LiteralCase{"ab|cd", {"ab", "cd"}},  LiteralCase{"TODO|FIXME|a|a", {"TODO", "FIXME", "a"}},
    LiteralCase{"ab|c.|", {}},           LiteralCase{"ab|.", {}},
    LiteralCase{"a.bcd", {"bcd"}},       LiteralCase{"xy?z", {"x"}},
    LiteralCase{"ab+c", {"ab"}},         LiteralCase{"(?:foo)bar", {"foobar"}},
    LiteralCase{"(foo|x)bar", {"bar"}},  LiteralCase{"a{0,3}", {}},
    LiteralCase{"a{3,2}b", {"b"}},       LiteralCase{"fo{2}d", {"fo"}},
    LiteralCase{"\\.txt$", {".txt"}},    LiteralCase{"x\xEF\xBF\xBDy", {}},
    LiteralCase{"a|b|c|d|e|f|g|h|i", {}}};

TEST(RegexPrefilter, RequiredLiterals) {
  for (const LiteralCase& c : kLiteralRows) {
    SCOPED_TRACE(std::string("pattern ") + c.pattern);
    auto re = compile_regex(c.pattern);
    if (!re) {
      ADD_FAILURE() << re.error();
      continue;
    }
    EXPECT_EQ(re->required_literals(), c.literals);
  }
}

}  // namespace
}  // namespace velmora::harness

namespace velmora::harness {
namespace {

// A pattern whose deterministic form needs thousands of states: the matcher must give the
// same answers after its state budget runs out.
TEST(RegexLimits, ManyStatesGiveTheSameAnswers) {
  // A line matches exactly when its twelfth character from the end is a. Lines of 1500 characters
  // stay below the line limit.
  auto re = compile_regex("[ab]*a[ab]{11}$");
  ASSERT_TRUE(re.has_value());
  // A fixed-seed linear congruential generator, so every run sees the same 60 lines. Bit 16 of
  // each state picks a or b.
  std::uint32_t seed = 12345;
  for (int round = 0; round < 60; ++round) {
    std::string line;
    for (int i = 0; i < 1500; ++i) {
      seed = seed * 1103515245u + 12345u;
      line += (seed >> 16) & 1 ? 'a' : 'b';
    }
    // line[size - 12] is the a that must be followed by exactly eleven [ab] before the end of the
    // line.
    bool expected = line[line.size() - 12] == 'a';
    EXPECT_EQ(regex_is_match(*re, line), expected) << round;
  }
}

}  // namespace
}  // namespace velmora::harness

namespace velmora::harness {
namespace {

// Arbitrary pattern text either compiles or is refused with one of the known texts; nothing
// crashes (the sanitizers watch) and matching always answers.
TEST(RegexRobustness, ArbitraryPatternsCompileOrFailCleanly) {
  // Characters are drawn from metacharacters, digits, shorthand letters and the two bytes of é.
  // Random patterns therefore reach most parsing paths, including a lone byte of a multibyte
  // character.
  const std::string alphabet = "()[]{}|*+?\\^$.,-:0123456789abdswbDSW\xc3\xa9";
  std::uint32_t seed = 99;
  // Another fixed-seed linear congruential generator. Dropping the low 8 bits avoids its low bits,
  // which have short periods.
  auto next = [&] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  for (int i = 0; i < 5000; ++i) {
    std::string pattern;
    // Pattern lengths run from 0 to 23 characters.
    std::size_t n = next() % 24;
    for (std::size_t k = 0; k < n; ++k) pattern += alphabet[next() % alphabet.size()];
    auto re = compile_regex(pattern);
    if (!re) {
      const std::string& e = re.error();
      // Refusal texts that carry a position or a character are checked by prefix; the others must
      // match whole.
      bool known = e.rfind("unmatched ) at position ", 0) == 0 || e == "missing )" ||
                   e == "missing ]" || e == "dangling \\" ||
                   e.rfind("nothing to repeat before '", 0) == 0 ||
                   e.rfind("pattern is too large", 0) == 0;
      EXPECT_TRUE(known) << pattern << ": " << e;
      continue;
    }
    // Every compiled pattern must give the same answer from regex_is_match and
    // regex_is_match_simulated on each of these lines.
    for (const char* line : {"", "a", "ab1 ,-", "{2}(x)", "\xc3\xa9\xc3\xa9 9"}) {
      EXPECT_EQ(regex_is_match(*re, line), regex_is_match_simulated(*re, line))
          << pattern << " on " << line;
    }
  }
}

}  // namespace
}  // namespace velmora::harness

namespace velmora::harness {
namespace {

// A pattern used, then copied or moved and dropped, keeps answering through its copies.
TEST(RegexLifetime, CopiesOutliveTheOriginal) {
  // The Regex is moved out of a result that goes out of scope at once. It is then used, copied,
  // moved from and destroyed, and the copy and the moved value must still answer for both
  // alternatives.
  std::optional<Regex> original;
  {
    auto compiled = compile_regex("\\bcat\\b|dog$");
    ASSERT_TRUE(compiled.has_value());
    original.emplace(std::move(*compiled));
  }
  EXPECT_TRUE(regex_is_match(*original, "a cat"));
  Regex copy = *original;
  Regex moved = std::move(*original);
  original.reset();
  EXPECT_TRUE(regex_is_match(copy, "hot dog"));
  // concatenate holds cat only inside a word, so \bcat\b fails there.
  EXPECT_FALSE(regex_is_match(copy, "concatenate"));
  EXPECT_TRUE(regex_is_match(moved, "cat"));
  // dog$ needs dog at the end of the line, so dogs fails.
  EXPECT_FALSE(regex_is_match(moved, "dogs"));
}

}  // namespace
}  // namespace velmora::harness
