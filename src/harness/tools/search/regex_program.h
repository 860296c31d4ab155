// The compiled form of the grep tool's regular expressions: the automaton's program of
// steps and character classes, with the texts every match contains. The compiler fills it,
// the matchers read it; regex.h compiles and matches.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "harness/tools/search/text_finder.h"

namespace velmora::harness {

// A line of more characters than this never matches.
inline constexpr std::size_t kRegexLineLimit = 2000;
// Deepest nesting of groups a pattern may have.
inline constexpr std::size_t kRegexMaxGroupDepth = 100;
// Most automaton steps a pattern may compile to once its counted repeats are spelled out.
inline constexpr std::size_t kRegexMaxProgramSize = 100000;

struct RegexDfa;

// A compiled pattern. Matching builds a cache of automaton states inside it, so one pattern
// is matched from one thread at a time (copies share that cache).
class Regex {
 public:
  struct Range {
    char32_t low;
    char32_t high;
  };
  struct CharClass {
    std::vector<Range> ranges;
    bool negated = false;
    std::uint64_t ascii[2] = {0, 0};  // membership of code points below 128, precomputed
    bool contains(char32_t c) const;
  };
  enum class Op : std::uint8_t {
    kChar,          // one character equal to `c`
    kAny,           // any one character
    kClass,         // one character of classes[arg]
    kLineStart,     // empty, at position 0
    kLineEnd,       // empty, at the end of the line
    kWordBoundary,  // empty, where word and non-word characters meet
    kSplit,         // go on at both `next` and `arg`
    kJump,          // go on at `next`
    kMatch,         // a match is found
    kFail,          // this thread ends
  };
  struct Inst {
    Op op;
    char32_t c = 0;
    std::uint32_t next = 0;
    std::uint32_t arg = 0;
  };

  // Texts in UTF-8 one of which every match contains (none when there is nothing to rely
  // on). Searchers use them to skip lines and files cheaply.
  const std::vector<std::string>& required_literals() const { return required_literals_; }
  // The same, where an ASCII letter written as a class of its two cases ("[Ee]") and a class
  // of one character also belong to the texts: the first as a letter of either case.
  const std::vector<FoldedText>& required_texts() const { return required_texts_; }
  // True when every match must begin at position 0 of the line.
  bool anchored_at_start() const { return anchored_at_start_; }

  // Internal representation, filled by the compiler.
  std::vector<Inst> program;
  std::vector<CharClass> classes;
  std::uint32_t start = 0;
  mutable std::shared_ptr<RegexDfa> dfa;  // built on first use

 private:
  friend Result<Regex> compile_regex(std::string_view pattern);
  std::vector<std::string> required_literals_;
  std::vector<FoldedText> required_texts_;
  bool anchored_at_start_ = false;
};

// A word character for the boundary test: a Unicode letter or number, or "_".
bool is_regex_word_char(char32_t c);

}  // namespace velmora::harness
