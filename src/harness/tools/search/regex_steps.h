// The grep tool's regular expressions: the steps of the automaton that both matchers take,
// the direct simulation (regex_simulate.cc) and the lazily built deterministic automaton
// (regex_dfa.cc). Sharing them keeps the automaton's states exactly the thread sets the
// simulation meets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "harness/tools/search/regex_program.h"

namespace velmora::harness::regex_detail {

// A set of program positions with constant-time insert, test and clear.
struct SparseSet {
  std::vector<std::uint32_t> sparse;
  std::vector<std::uint32_t> dense;
  std::size_t size = 0;

  void reset(std::size_t capacity) {
    if (sparse.size() < capacity) {
      sparse.assign(capacity, 0);
      dense.assign(capacity, 0);
    }
    size = 0;
  }
  bool contains(std::uint32_t i) const { return sparse[i] < size && dense[sparse[i]] == i; }
  void insert(std::uint32_t i) {
    sparse[i] = static_cast<std::uint32_t>(size);
    dense[size++] = i;
  }
};

// The zero-width tests at a position of the simulated line, worked out only when an
// instruction asks (the word test decodes Unicode properties).
struct LinePosition {
  const std::vector<char32_t>& chars;
  std::size_t pos;

  bool line_start() const { return pos == 0; }
  bool line_end() const { return pos == chars.size(); }
  bool word_boundary() const {
    bool before = pos > 0 && is_regex_word_char(chars[pos - 1]);
    bool after = pos < chars.size() && is_regex_word_char(chars[pos]);
    return before != after;
  }
};

// The same tests answered in advance, as the automaton knows them for a state and the next
// character.
struct PositionFlags {
  bool at_start;
  bool at_end;
  bool boundary;

  bool line_start() const { return at_start; }
  bool line_end() const { return at_end; }
  bool word_boundary() const { return boundary; }
};

// The epsilon closure: follows the empty steps from the threads on `stack`, adding every
// instruction reached to `set`. True when a match is reached. Both matchers use it, so the
// automaton's states hold exactly the thread sets the simulation meets.
template <class Position>
bool follow_empty_steps(const Regex& re, SparseSet& set, std::vector<std::uint32_t>& stack,
                        const Position& at) {
  while (!stack.empty()) {
    std::uint32_t i = stack.back();
    stack.pop_back();
    if (set.contains(i)) continue;
    set.insert(i);
    const Regex::Inst& inst = re.program[i];
    switch (inst.op) {
      case Regex::Op::kMatch:
        return true;
      case Regex::Op::kJump:
        stack.push_back(inst.next);
        break;
      case Regex::Op::kSplit:
        stack.push_back(inst.arg);
        stack.push_back(inst.next);
        break;
      case Regex::Op::kLineStart:
        if (at.line_start()) stack.push_back(inst.next);
        break;
      case Regex::Op::kLineEnd:
        if (at.line_end()) stack.push_back(inst.next);
        break;
      case Regex::Op::kWordBoundary:
        if (at.word_boundary()) stack.push_back(inst.next);
        break;
      default:
        break;  // characters wait for the step; kFail ends here
    }
  }
  return false;
}

// Whether the instruction reads the character `c` (and its thread moves on to `next`).
inline bool reads(const Regex& re, const Regex::Inst& inst, char32_t c) {
  switch (inst.op) {
    case Regex::Op::kChar:
      return inst.c == c;
    case Regex::Op::kAny:
      return true;
    case Regex::Op::kClass:
      return re.classes[inst.arg].contains(c);
    default:
      return false;
  }
}

}  // namespace velmora::harness::regex_detail
