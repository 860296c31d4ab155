#include "harness/tools/search/regex_match.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "harness/tools/search/regex_steps.h"
#include "harness/tools/search/regex_syntax.h"

namespace velmora::harness {
namespace regex_detail {
namespace {

// The thread sets of the simulation above, remembered as states with their transitions, so
// that a line of ASCII text mostly costs one table look-up per character. A state holds the
// threads waiting at a position before their empty steps are followed, plus what the
// zero-width tests need to know of the position: whether it is the line start and whether
// the character before it is a word character. The empty steps are followed once the next
// character (or the line end) is known.
class LazyDfa {
 public:
  static constexpr std::int32_t kUnknown = -1;
  static constexpr std::int32_t kMatched = -2;
  static constexpr std::size_t kMaxStates = 2000;
  // Thread positions stored over all states; large programs reach it before kMaxStates.
  static constexpr std::size_t kMaxStoredThreads = 1 << 20;

  // The answer for one line of valid UTF-8, or nothing when the state budget ran out (the
  // caller then simulates the automaton directly).
  std::optional<bool> match(const Regex& re, std::string_view line) {
    // Copies of a pattern share this cache; they hold the same program, so any of them may
    // be the one that fills it.
    re_ = &re;
    if (states_.size() >= kMaxStates || stored_threads_ >= kMaxStoredThreads) clear();
    std::int32_t s = start_state();
    if (s == kUnknown) return std::nullopt;
    const bool may_die = re_->anchored_at_start();
    // table_ holds 128 ASCII transitions per state; the loop keeps the row offset of the
    // current state so that each character costs one load.
    std::size_t row = static_cast<std::size_t>(s) * 128;
    std::size_t i = 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(line.data());
    while (i < line.size()) {
      unsigned char b = bytes[i];
      std::int32_t t;
      if (b < 0x80) {
        ++i;
        t = table_[row + b];
        if (t == kUnknown) {
          t = transition(static_cast<std::int32_t>(row / 128), b);
          if (t == kUnknown) return std::nullopt;
          table_[row + b] = t;
        }
      } else {
        const Utf8Char u = next_char(line, i);
        i += u.length;
        t = transition(static_cast<std::int32_t>(row / 128), u.code_point);
        if (t == kUnknown) return std::nullopt;
      }
      if (t == kMatched) return true;
      if (may_die && states_[static_cast<std::size_t>(t)].dead) return false;
      row = static_cast<std::size_t>(t) * 128;
    }
    DfaState& last = states_[row / 128];
    if (last.accepts_at_end < 0) {
      last.accepts_at_end = closure(last.pcs, last.at_start, last.prev_word, true, false) ? 1 : 0;
    }
    return states_[row / 128].accepts_at_end == 1;
  }

 private:
  struct DfaState {
    std::vector<std::uint32_t> pcs;
    bool at_start = false;
    bool prev_word = false;
    bool dead = false;
    std::int8_t accepts_at_end = -1;
  };

  void clear() {
    states_.clear();
    index_.clear();
    table_.clear();
    stored_threads_ = 0;
  }

  std::int32_t start_state() {
    if (!states_.empty()) return 0;
    return intern({re_->start}, true, false);
  }

  std::int32_t intern(std::vector<std::uint32_t> pcs, bool at_start, bool prev_word) {
    std::string key(reinterpret_cast<const char*>(pcs.data()), pcs.size() * sizeof(pcs[0]));
    key += static_cast<char>((at_start ? 1 : 0) | (prev_word ? 2 : 0));
    auto found = index_.find(key);
    if (found != index_.end()) return found->second;
    if (states_.size() >= kMaxStates || stored_threads_ + pcs.size() > kMaxStoredThreads) {
      return kUnknown;
    }
    stored_threads_ += pcs.size();
    DfaState state;
    state.dead = pcs.empty();
    state.pcs = std::move(pcs);
    state.at_start = at_start;
    state.prev_word = prev_word;
    states_.push_back(std::move(state));
    table_.resize(table_.size() + 128, kUnknown);
    auto id = static_cast<std::int32_t>(states_.size() - 1);
    index_.emplace(std::move(key), id);
    return id;
  }

  // Follows the empty steps from `pcs` at a position described by the flags; the result is
  // left in set_. True when a match is reached.
  bool closure(const std::vector<std::uint32_t>& pcs, bool at_start, bool prev_word, bool at_end,
               bool next_word) {
    set_.reset(re_->program.size());
    stack_.assign(pcs.rbegin(), pcs.rend());
    return follow_empty_steps(*re_, set_, stack_,
                              PositionFlags{at_start, at_end, prev_word != next_word});
  }

  std::int32_t transition(std::int32_t from, char32_t c) {
    const bool word = is_regex_word_char(c);
    {
      const DfaState& s = states_[static_cast<std::size_t>(from)];
      if (closure(s.pcs, s.at_start, s.prev_word, false, word)) return kMatched;
    }
    std::vector<std::uint32_t> next;
    for (std::size_t k = 0; k < set_.size; ++k) {
      const Regex::Inst& inst = re_->program[set_.dense[k]];
      if (reads(*re_, inst, c)) next.push_back(inst.next);
    }
    // Every position is also a possible start.
    if (!re_->anchored_at_start()) next.push_back(re_->start);
    std::sort(next.begin(), next.end());
    next.erase(std::unique(next.begin(), next.end()), next.end());
    return intern(std::move(next), false, word);
  }

  const Regex* re_ = nullptr;
  std::vector<DfaState> states_;
  std::unordered_map<std::string, std::int32_t> index_;
  std::vector<std::int32_t> table_;  // 128 ASCII transitions per state, kUnknown until met
  std::size_t stored_threads_ = 0;
  SparseSet set_;
  std::vector<std::uint32_t> stack_;
};

}  // namespace
}  // namespace regex_detail

struct RegexDfa {
  regex_detail::LazyDfa dfa;
};

namespace regex_detail {

std::shared_ptr<RegexDfa> new_regex_dfa() { return std::make_shared<RegexDfa>(); }

std::optional<bool> dfa_match(RegexDfa& dfa, const Regex& regex, std::string_view line) {
  return dfa.dfa.match(regex, line);
}

}  // namespace regex_detail
}  // namespace velmora::harness
