#include "harness/tools/search/regex_literals.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace velmora::harness::regex_detail {
namespace {

// One character of a required text; `either_case` marks an ASCII letter written as a class
// of its two cases, held in lower case.
struct RunChar {
  char32_t c;
  bool either_case;
};
using Run = std::vector<RunChar>;

// The lower-case letter of a class made of exactly one ASCII letter in both cases ("[Ee]"),
// or 0.
char32_t case_pair_of(const Regex::CharClass& cls) {
  if (cls.negated) return 0;
  char32_t lower = 0;
  for (const auto& r : cls.ranges) {
    for (char32_t c = r.low; c <= r.high; ++c) {
      const char32_t folded = c | 0x20;
      if (c >= 0x80 || folded < 'a' || folded > 'z' || (lower != 0 && folded != lower)) return 0;
      lower = folded;
    }
  }
  bool has_lower = false, has_upper = false;
  for (const auto& r : cls.ranges) {
    has_lower = has_lower || (r.low <= lower && lower <= r.high);
    has_upper = has_upper || (r.low <= (lower & ~0x20U) && (lower & ~0x20U) <= r.high);
  }
  return has_lower && has_upper ? lower : 0;
}

// The character a node stands for in a run, or nothing when it can match several texts.
std::optional<RunChar> run_char_of(const Node& node, RunAtoms atoms) {
  if (node.kind == Node::Kind::kLiteral) return RunChar{node.ch, false};
  if (node.kind != Node::Kind::kClass || atoms == RunAtoms::kLiteralsOnly) return std::nullopt;
  if (char32_t lower = case_pair_of(node.char_class)) return RunChar{lower, true};
  const auto& ranges = node.char_class.ranges;
  if (!node.char_class.negated && !ranges.empty() &&
      std::all_of(ranges.begin(), ranges.end(), [&](const Regex::Range& r) {
        return r.low == ranges[0].low && r.high == ranges[0].low;
      })) {
    return RunChar{ranges[0].low, false};
  }
  return std::nullopt;
}

// Collects the runs of single characters that lie on every path through a sequence.
// Zero-width nodes do not break a run; anything that can match several texts does.
void literal_runs(const Sequence& sequence, RunAtoms atoms, Run& run, std::vector<Run>& runs) {
  const auto cut = [&] {
    runs.push_back(std::move(run));
    run.clear();
  };
  for (const Node& node : sequence) {
    switch (node.kind) {
      case Node::Kind::kStart:
      case Node::Kind::kEnd:
      case Node::Kind::kWordBoundary:
        break;
      case Node::Kind::kGroup:
        if (node.alternatives.size() == 1) {
          literal_runs(node.alternatives[0], atoms, run, runs);
        } else {
          cut();
        }
        break;
      case Node::Kind::kRepeat: {
        std::optional<RunChar> one = run_char_of(*node.node, atoms);
        if (node.min >= 1 && node.min <= node.max && one) {
          // The first copy continues the run; more copies may follow, so a new run starts
          // with the last one.
          run.push_back(*one);
          if (node.min != node.max || node.min != 1) {
            runs.push_back(std::move(run));
            run.assign(1, *one);
          }
        } else {
          cut();
        }
        break;
      }
      default:
        if (std::optional<RunChar> one = run_char_of(node, atoms)) {
          run.push_back(*one);
        } else {
          cut();
        }
        break;
    }
  }
}

// The longest run of one alternative in UTF-8; nothing when there is none to use.
std::optional<FoldedText> best_run_of(const Sequence& sequence, RunAtoms atoms) {
  Run run;
  std::vector<Run> runs;
  literal_runs(sequence, atoms, run, runs);
  runs.push_back(std::move(run));
  const Run* best = nullptr;
  for (const auto& r : runs) {
    if (best == nullptr || r.size() > best->size()) best = &r;
  }
  FoldedText out;
  for (const RunChar& rc : *best) {
    // U+FFFD can stand for invalid bytes that a byte search would not find.
    if (rc.c == 0xFFFD || rc.c > 0x10FFFF || (rc.c >= 0xD800 && rc.c <= 0xDFFF)) return {};
    const std::size_t before = out.bytes.size();
    append_utf8(out.bytes, rc.c);
    out.either_case.append(out.bytes.size() - before, rc.either_case ? '\x20' : '\0');
  }
  if (out.bytes.empty()) return std::nullopt;
  return out;
}

}  // namespace

std::vector<FoldedText> required_texts_of(const Alternatives& alternatives, RunAtoms atoms) {
  constexpr std::size_t kMaxLiterals = 8;  // beyond this, searching for each costs too much
  std::vector<FoldedText> out;
  if (alternatives.size() > kMaxLiterals) return out;
  for (const Sequence& sequence : alternatives) {
    std::optional<FoldedText> text = best_run_of(sequence, atoms);
    if (!text) return {};
    if (std::find(out.begin(), out.end(), *text) == out.end()) out.push_back(std::move(*text));
  }
  return out;
}

std::vector<std::string> required_literals_of(const Alternatives& alternatives) {
  std::vector<std::string> out;
  for (FoldedText& text : required_texts_of(alternatives, RunAtoms::kLiteralsOnly)) {
    out.push_back(std::move(text.bytes));
  }
  return out;
}

bool starts_anchored(const Alternatives& alternatives) {
  for (const auto& sequence : alternatives) {
    if (sequence.empty() || sequence.front().kind != Node::Kind::kStart) return false;
  }
  return !alternatives.empty();
}

}  // namespace velmora::harness::regex_detail
