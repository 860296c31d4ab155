#include "harness/tools/search/regex_match.h"

#include <utility>

#include "harness/tools/search/regex_steps.h"
#include "harness/tools/search/regex_syntax.h"

namespace velmora::harness::regex_detail {
namespace {

struct Scratch {
  SparseSet a, b;
  std::vector<std::uint32_t> stack;
  std::vector<char32_t> chars;
};

class Matcher {
 public:
  Matcher(const Regex& re, const std::vector<char32_t>& chars, Scratch& scratch)
      : re_(re), chars_(chars), stack_(scratch.stack) {}

  // Adds `pc` and everything reachable from it without reading a character at `pos`.
  // Returns true when a match is reached.
  bool add(SparseSet& set, std::uint32_t pc, std::size_t pos) {
    stack_.clear();
    stack_.push_back(pc);
    return follow_empty_steps(re_, set, stack_, LinePosition{chars_, pos});
  }

  bool run(SparseSet* current, SparseSet* following) {
    const std::size_t n = chars_.size();
    const bool anchored = re_.anchored_at_start();
    for (std::size_t pos = 0;; ++pos) {
      // Every position is a possible start, the end of the line included.
      if ((pos == 0 || !anchored) && add(*current, re_.start, pos)) return true;
      if (pos == n || (anchored && current->size == 0)) return false;
      char32_t c = chars_[pos];
      following->size = 0;
      for (std::size_t k = 0; k < current->size; ++k) {
        const Regex::Inst& inst = re_.program[current->dense[k]];
        if (reads(re_, inst, c) && add(*following, inst.next, pos + 1)) return true;
      }
      std::swap(current, following);
    }
  }

 private:
  const Regex& re_;
  const std::vector<char32_t>& chars_;
  std::vector<std::uint32_t>& stack_;
};

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

}  // namespace

// Runs the thread simulation on a line of valid UTF-8.
bool simulate(const Regex& regex, std::string_view line) {
  Scratch& s = scratch();
  decode_valid_utf8(line, s.chars);
  if (s.chars.size() > kRegexLineLimit) return false;
  s.a.reset(regex.program.size());
  s.b.reset(regex.program.size());
  Matcher matcher(regex, s.chars, s);
  return matcher.run(&s.a, &s.b);
}

}  // namespace velmora::harness::regex_detail
