#include "harness/tools/search/regex.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>

#include "base/number.h"
#include "base/unicode.h"
#include "base/utf8.h"

namespace velmora::harness {
namespace {

constexpr std::uint64_t kUnbounded = std::numeric_limits<std::uint64_t>::max();

// ---- Syntax tree --------------------------------------------------------------------------

struct Node;
using Sequence = std::vector<Node>;
using Alternatives = std::vector<Sequence>;

struct Node {
  enum class Kind : std::uint8_t {
    kLiteral,
    kAny,
    kClass,
    kStart,
    kEnd,
    kWordBoundary,
    kGroup,
    kRepeat
  };
  Kind kind = Kind::kLiteral;
  char32_t ch = 0;
  Regex::CharClass char_class;
  Alternatives alternatives;   // kGroup
  std::unique_ptr<Node> node;  // kRepeat
  std::uint64_t min = 0;
  std::uint64_t max = 0;
};

Node simple(Node::Kind kind, char32_t ch = 0) {
  Node n;
  n.kind = kind;
  n.ch = ch;
  return n;
}

// The ranges of \d, \s, \w (and their negations through `negated`).
std::optional<Regex::CharClass> shorthand_class(char32_t letter) {
  Regex::CharClass c;
  switch (letter) {
    case 'd':
    case 'D':
      c.ranges = {{'0', '9'}};
      break;
    case 's':
    case 'S':
      c.ranges = {{' ', ' '}, {'\t', '\r'}};
      break;
    case 'w':
    case 'W':
      c.ranges = {{'a', 'z'}, {'A', 'Z'}, {'0', '9'}, {'_', '_'}};
      break;
    default:
      return std::nullopt;
  }
  c.negated = letter == 'D' || letter == 'S' || letter == 'W';
  return c;
}

// The characters of a line; a byte sequence that is not UTF-8 counts as U+FFFD, as in the
// lossy decoding (callers pass valid text).
inline Utf8Char next_char(std::string_view text, std::size_t at) {
  const auto b = static_cast<unsigned char>(text[at]);
  if (b < 0x80) return {b, 1, true};
  Utf8Char u = decode_utf8_char(text.substr(at));
  if (!u.valid) u.code_point = 0xFFFD;
  return u;
}

void decode_valid_utf8(std::string_view text, std::vector<char32_t>& out) {
  out.clear();
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Char u = next_char(text, i);
    out.push_back(u.code_point);
    i += u.length;
  }
}

std::vector<char32_t> to_chars(std::string_view text) {
  std::vector<char32_t> out;
  if (is_valid_utf8(text)) {
    decode_valid_utf8(text, out);
  } else {
    decode_valid_utf8(utf8_lossy(text), out);
  }
  return out;
}

// ---- Parser -------------------------------------------------------------------------------

class Parser {
 public:
  explicit Parser(std::vector<char32_t> chars) : s_(std::move(chars)) {}

  Result<Alternatives> parse_all() {
    auto alternatives = parse_alternation(0);
    if (!alternatives) return alternatives;
    if (pos_ < s_.size()) return fail("unmatched ) at position " + std::to_string(pos_));
    return alternatives;
  }

 private:
  bool at_end() const { return pos_ >= s_.size(); }
  char32_t peek(std::size_t ahead = 0) const {
    return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : 0;
  }

  Result<Alternatives> parse_alternation(std::size_t depth) {
    Alternatives alternatives;
    for (;;) {
      auto sequence = parse_sequence(depth);
      if (!sequence) return fail(std::move(sequence).error());
      alternatives.push_back(std::move(*sequence));
      if (at_end() || peek() != '|') break;
      ++pos_;
    }
    return alternatives;
  }

  Result<Sequence> parse_sequence(std::size_t depth) {
    Sequence sequence;
    while (!at_end() && peek() != '|' && peek() != ')') {
      char32_t c = s_[pos_++];
      Node atom;
      switch (c) {
        case '.':
          atom = simple(Node::Kind::kAny);
          break;
        case '^':
          atom = simple(Node::Kind::kStart);
          break;
        case '$':
          atom = simple(Node::Kind::kEnd);
          break;
        case '*':
        case '+':
        case '?': {
          std::string text = "nothing to repeat before '";
          append_utf8(text, c);
          return fail(text + "'");
        }
        case '(': {
          if (depth + 1 > kRegexMaxGroupDepth) {
            return fail("groups are nested more than " + std::to_string(kRegexMaxGroupDepth) +
                        " deep");
          }
          if (peek() == '?' && peek(1) == ':') pos_ += 2;
          auto alternatives = parse_alternation(depth + 1);
          if (!alternatives) return fail(std::move(alternatives).error());
          if (at_end() || peek() != ')') return fail("missing )");
          ++pos_;
          atom.kind = Node::Kind::kGroup;
          atom.alternatives = std::move(*alternatives);
          break;
        }
        case '\\': {
          if (at_end()) return fail("dangling \\");
          char32_t e = s_[pos_++];
          if (auto cls = shorthand_class(e)) {
            atom.kind = Node::Kind::kClass;
            atom.char_class = std::move(*cls);
          } else if (e == 'b') {
            atom = simple(Node::Kind::kWordBoundary);
          } else {
            atom = simple(Node::Kind::kLiteral, e == 't' ? U'\t' : e == 'n' ? U'\n' : e);
          }
          break;
        }
        case '[': {
          auto cls = parse_class();
          if (!cls) return fail(std::move(cls).error());
          atom.kind = Node::Kind::kClass;
          atom.char_class = std::move(*cls);
          break;
        }
        default:
          atom = simple(Node::Kind::kLiteral, c);
          break;
      }
      std::uint64_t min = 0, max = 0;
      if (parse_quantifier(min, max)) {
        if (!at_end() && peek() == '?') ++pos_;  // a lazy mark changes no yes/no answer
        Node repeat;
        repeat.kind = Node::Kind::kRepeat;
        repeat.node = std::make_unique<Node>(std::move(atom));
        repeat.min = min;
        repeat.max = max;
        atom = std::move(repeat);
      }
      sequence.push_back(std::move(atom));
    }
    return sequence;
  }

  // Reads a quantifier at the position, if one stands there.
  bool parse_quantifier(std::uint64_t& min, std::uint64_t& max) {
    if (at_end()) return false;
    switch (peek()) {
      case '*':
        ++pos_;
        min = 0;
        max = kUnbounded;
        return true;
      case '+':
        ++pos_;
        min = 1;
        max = kUnbounded;
        return true;
      case '?':
        ++pos_;
        min = 0;
        max = 1;
        return true;
      case '{':
        break;
      default:
        return false;
    }
    std::size_t close = pos_ + 1;
    while (close < s_.size() && s_[close] != '}') ++close;
    if (close >= s_.size()) return false;
    std::string inside;
    for (std::size_t i = pos_ + 1; i < close; ++i) {
      if (s_[i] >= 0x80) return false;  // only digits, "+" and "," can make a quantifier
      inside += static_cast<char>(s_[i]);
    }
    std::size_t comma = inside.find(',');
    if (comma == std::string::npos) {
      auto n = parse_plus_digits<std::uint64_t>(inside);
      if (!n) return false;
      min = max = *n;
    } else {
      auto low = parse_plus_digits<std::uint64_t>(std::string_view(inside).substr(0, comma));
      if (!low) return false;
      std::string_view rest = std::string_view(inside).substr(comma + 1);
      if (rest.empty()) {
        max = kUnbounded;
      } else {
        auto high = parse_plus_digits<std::uint64_t>(rest);
        if (!high) return false;
        max = *high;
      }
      min = *low;
    }
    pos_ = close + 1;
    return true;
  }

  // Reads a class after its "[".
  Result<Regex::CharClass> parse_class() {
    Regex::CharClass cls;
    if (!at_end() && peek() == '^') {
      ++pos_;
      cls.negated = true;
    }
    bool first = true;
    for (;;) {
      if (at_end()) return fail("missing ]");
      char32_t c = s_[pos_++];
      if (c == ']' && !first) break;
      first = false;
      char32_t member = c;
      if (c == '\\') {
        if (at_end()) return fail("dangling \\");
        char32_t e = s_[pos_++];
        if (e == 'd' || e == 's' || e == 'w') {
          auto shorthand = shorthand_class(e);
          cls.ranges.insert(cls.ranges.end(), shorthand->ranges.begin(), shorthand->ranges.end());
          continue;  // a "-" after a shorthand is an ordinary member
        }
        member = e == 'n' ? U'\n' : e == 't' ? U'\t' : e;
      }
      if (pos_ + 1 < s_.size() && s_[pos_] == '-' && s_[pos_ + 1] != ']') {
        cls.ranges.push_back({member, s_[pos_ + 1]});
        pos_ += 2;
      } else {
        cls.ranges.push_back({member, member});
      }
    }
    return cls;
  }

  std::vector<char32_t> s_;
  std::size_t pos_ = 0;
};

// ---- Compiler -----------------------------------------------------------------------------

class Compiler {
 public:
  explicit Compiler(Regex& out) : out_(out) {}

  bool compile(const Alternatives& alternatives) {
    emit_alternatives(alternatives);
    emit(Regex::Op::kMatch);
    return !too_large_;
  }

 private:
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
      if (min == 0) {
        std::size_t split = emit(Regex::Op::kSplit);
        emit_node(body);
        std::size_t jump = emit(Regex::Op::kJump);
        if (too_large_) return;
        out_.program[jump].next = static_cast<std::uint32_t>(split);
        out_.program[split].arg = here();
        return;
      }
      for (std::uint64_t i = 0; i + 1 < min && !too_large_; ++i) emit_node(body);
      std::uint32_t loop = here();
      emit_node(body);
      std::size_t split = emit(Regex::Op::kSplit);
      if (too_large_) return;
      out_.program[split].arg = loop;
      return;
    }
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

// ---- Literal every match must contain -----------------------------------------------------

// One character of a required text; `either_case` marks an ASCII letter written as a class
// of its two cases, held in lower case.
struct RunChar {
  char32_t c;
  bool either_case;
};
using Run = std::vector<RunChar>;

// Which single-character nodes may stand in a run.
enum class RunAtoms { kLiteralsOnly, kCaseFolded };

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

// Texts one of which every match contains: one per alternative of the whole pattern, or
// none when some alternative has no text to rely on.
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

// ---- Matcher ------------------------------------------------------------------------------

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

// ---- Steps shared by the simulation and the automaton -------------------------------------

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

// ---- Lazily built deterministic automaton ---------------------------------------------------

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

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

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

}  // namespace

struct RegexDfa {
  LazyDfa dfa;
};

bool Regex::CharClass::contains(char32_t c) const {
  if (c < 128) return (ascii[c / 64] >> (c % 64)) & 1;
  bool in = false;
  for (const auto& r : ranges) {
    if (r.low <= c && c <= r.high) {
      in = true;
      break;
    }
  }
  return in != negated;
}

bool is_regex_word_char(char32_t c) {
  if (c < 128) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  }
  return unicode_alphanumeric(c);
}

Result<Regex> compile_regex(std::string_view pattern) {
  Parser parser(to_chars(pattern));
  auto alternatives = parser.parse_all();
  if (!alternatives) return fail(std::move(alternatives).error());
  Regex re;
  Compiler compiler(re);
  if (!compiler.compile(*alternatives)) {
    return fail("pattern is too large once its repeats are spelled out (more than " +
                std::to_string(kRegexMaxProgramSize) + " steps)");
  }
  re.start = 0;
  re.required_literals_ = required_literals_of(*alternatives);
  re.required_texts_ = required_texts_of(*alternatives, RunAtoms::kCaseFolded);
  re.anchored_at_start_ = starts_anchored(*alternatives);
  return re;
}

bool regex_is_match(const Regex& regex, std::string_view line) {
  if (regex.program.empty()) return false;
  // Cheap refusals first: too long (a character takes at most four bytes, so more bytes
  // than four times the limit are surely too many characters), or holding none of the texts
  // one of which every match holds (text found in the decoded line is always present in
  // the raw bytes).
  if (line.size() > 4 * kRegexLineLimit) return false;
  const auto& literals = regex.required_literals();
  if (!literals.empty()) {
    bool found = false;
    for (const std::string& literal : literals) {
      if (memmem(line.data(), line.size(), literal.data(), literal.size()) != nullptr) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  if (!is_valid_utf8(line)) return regex_is_match_valid_utf8(regex, utf8_lossy(line));
  return regex_is_match_valid_utf8(regex, line);
}

bool regex_is_match_valid_utf8(const Regex& regex, std::string_view line) {
  if (regex.program.empty() || line.size() > 4 * kRegexLineLimit) return false;
  if (line.size() > kRegexLineLimit && utf8_length(line) > kRegexLineLimit) return false;
  if (!regex.dfa) regex.dfa = std::make_shared<RegexDfa>();
  if (auto answer = regex.dfa->dfa.match(regex, line)) return *answer;
  // Too many states for this pattern: simulate the automaton directly.
  return simulate(regex, line);
}

bool regex_is_match_simulated(const Regex& regex, std::string_view line) {
  if (regex.program.empty()) return false;
  std::string fixed;
  if (!is_valid_utf8(line)) {
    fixed = utf8_lossy(line);
    line = fixed;
  }
  return simulate(regex, line);
}

}  // namespace velmora::harness
