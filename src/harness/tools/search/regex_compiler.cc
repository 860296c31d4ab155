/*
 * Turns the parsed tree into a flat list of steps, each with a fall-through `next` and a second
 * target `arg`, ending in one kMatch step. Every step goes through emit, which refuses once
 * kRegexMaxProgramSize steps exist and sets too_large_. Forward targets such as a split's other
 * arm or a jump to a common end are patched with here() only after their code is emitted, and only
 * while nothing overflowed. Each class node is copied into Regex::classes once and referenced by
 * index.
 */
#include "harness/tools/search/regex_compiler.h"

#include <unordered_map>
#include <vector>

namespace velmora::harness::regex_detail {
namespace {

class Compiler {
 public:
  explicit Compiler(Regex& out) : out_(out) {}

  bool compile(const Alternatives& alternatives) {
    emit_alternatives(alternatives);
    emit(Regex::Op::kMatch);
    return !too_large_;
  }

 private:
  // On overflow this returns the index of the last existing step rather than a new one, so callers
  // must check too_large_ before writing through the result, or they would overwrite an unrelated
  // step.
  std::size_t emit(Regex::Op op, char32_t c = 0) {
    if (out_.program.size() >= kRegexMaxProgramSize) {
      too_large_ = true;
      return out_.program.size() - 1;
    }
    auto index = static_cast<std::uint32_t>(out_.program.size());
    out_.program.push_back({op, c, index + 1, 0});
    return index;
  }
  std::uint32_t here() const { return static_cast<std::uint32_t>(out_.program.size()); }

  // For "a|b": 0 split (next 1, arg 3), 1 char a, 2 jump (next 4), 3 char b, then whatever follows
  // at 4; each split's arg is set once its alternative and jump exist.
  void emit_alternatives(const Alternatives& alternatives) {
    std::vector<std::size_t> jumps;
    for (std::size_t i = 0; i < alternatives.size() && !too_large_; ++i) {
      if (i + 1 == alternatives.size()) {
        emit_sequence(alternatives[i]);
        break;
      }
      std::size_t split = emit(Regex::Op::kSplit);
      emit_sequence(alternatives[i]);
      jumps.push_back(emit(Regex::Op::kJump));
      if (too_large_) return;
      out_.program[split].arg = here();
    }
    if (too_large_) return;
    for (std::size_t j : jumps) out_.program[j].next = here();
  }

  void emit_sequence(const Sequence& sequence) {
    for (const Node& node : sequence) {
      if (too_large_) return;
      emit_node(node);
    }
  }

  void emit_node(const Node& node) {
    switch (node.kind) {
      case Node::Kind::kLiteral:
        emit(Regex::Op::kChar, node.ch);
        return;
      case Node::Kind::kAny:
        emit(Regex::Op::kAny);
        return;
      case Node::Kind::kClass: {
        std::size_t at = emit(Regex::Op::kClass);
        if (too_large_) return;
        out_.program[at].arg = static_cast<std::uint32_t>(class_index(node.char_class));
        return;
      }
      case Node::Kind::kStart:
        emit(Regex::Op::kLineStart);
        return;
      case Node::Kind::kEnd:
        emit(Regex::Op::kLineEnd);
        return;
      case Node::Kind::kWordBoundary:
        emit(Regex::Op::kWordBoundary);
        return;
      case Node::Kind::kGroup:
        emit_alternatives(node.alternatives);
        return;
      case Node::Kind::kRepeat:
        emit_repeat(*node.node, node.min, node.max);
        return;
    }
  }

  // Classes are shared between the copies a counted repeat makes of them.
  std::size_t class_index(const Regex::CharClass& cls) {
    auto found = class_of_node_.find(&cls);
    if (found != class_of_node_.end()) return found->second;
    Regex::CharClass copy = cls;
    // The bitmap must already hold the negation, because CharClass::contains returns the bit for
    // any character below 128 without consulting `negated`.
    for (char32_t c = 0; c < 128; ++c) {
      bool in = false;
      for (const auto& r : cls.ranges) in = in || (r.low <= c && c <= r.high);
      if (in != cls.negated) copy.ascii[c / 64] |= std::uint64_t{1} << (c % 64);
    }
    out_.classes.push_back(std::move(copy));
    class_of_node_.emplace(&cls, out_.classes.size() - 1);
    return out_.classes.size() - 1;
  }

  void emit_repeat(const Node& body, std::uint64_t min, std::uint64_t max) {
    // A count such as {3,2} can never be met, so it becomes a single kFail step.
    if (min > max) {
      emit(Regex::Op::kFail);
      return;
    }
    // A line holds at most kRegexLineLimit characters, so at most that many repetitions
    // consume one; the others are empty and may be added or dropped freely. Counts above
    // the limit plus one therefore answer exactly as the limit plus one does.
    constexpr std::uint64_t kCap = kRegexLineLimit + 1;
    if (max != kUnbounded && max > kCap) max = kCap;
    if (min > kCap) min = kCap;
    if (max == kUnbounded) {
      // x*: a split at S whose next enters the body and whose arg leaves, the body, then a jump
      // back to S.
      if (min == 0) {
        std::size_t split = emit(Regex::Op::kSplit);
        emit_node(body);
        std::size_t jump = emit(Regex::Op::kJump);
        if (too_large_) return;
        out_.program[jump].next = static_cast<std::uint32_t>(split);
        out_.program[split].arg = here();
        return;
      }
      // x{3,}: two plain copies, then a third copy followed by a split whose arg loops back to
      // that copy's start.
      for (std::uint64_t i = 0; i + 1 < min && !too_large_; ++i) emit_node(body);
      std::uint32_t loop = here();
      emit_node(body);
      std::size_t split = emit(Regex::Op::kSplit);
      if (too_large_) return;
      out_.program[split].arg = loop;
      return;
    }
    // x{1,3}: one plain copy, then two copies each guarded by a split; every split's arg goes to
    // the end, so skipping one copy skips the rest.
    for (std::uint64_t i = 0; i < min && !too_large_; ++i) emit_node(body);
    std::vector<std::size_t> splits;
    for (std::uint64_t i = min; i < max && !too_large_; ++i) {
      splits.push_back(emit(Regex::Op::kSplit));
      emit_node(body);
    }
    if (too_large_) return;
    for (std::size_t s : splits) out_.program[s].arg = here();
  }

  Regex& out_;
  bool too_large_ = false;
  std::unordered_map<const Regex::CharClass*, std::size_t> class_of_node_;
};

}  // namespace

bool compile_program(const Alternatives& alternatives, Regex& out) {
  Compiler compiler(out);
  return compiler.compile(alternatives);
}

}  // namespace velmora::harness::regex_detail
