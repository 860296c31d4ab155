/*
 * Parses a pattern into the tree of alternatives, sequences and nodes that the compiler and the
 * required-text analysis read. The pattern is first decoded into code points, invalid bytes
 * replaced, and Parser walks that vector with one cursor pos_, so positions in errors count
 * characters, not bytes. Descent is recursive: an alternation holds sequences, a sequence holds
 * atoms each optionally wrapped by one quantifier, and a group recurses into an alternation one
 * level deeper. The first fault stops parsing and becomes the result.
 */
#include "harness/tools/search/regex_syntax.h"

#include <optional>
#include <string>
#include <utility>

#include "base/number.h"

namespace velmora::harness::regex_detail {
namespace {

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
      // \s covers the space and the controls from tab (0x09) to carriage return (0x0D).
      c.ranges = {{' ', ' '}, {'\t', '\r'}};
      break;
    case 'w':
    case 'W':
      c.ranges = {{'a', 'z'}, {'A', 'Z'}, {'0', '9'}, {'_', '_'}};
      break;
    default:
      return std::nullopt;
  }
  // A negated shorthand keeps the same ranges and flips `negated`, so \D is the complement of \d.
  c.negated = letter == 'D' || letter == 'S' || letter == 'W';
  return c;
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

class Parser {
 public:
  explicit Parser(std::vector<char32_t> chars) : s_(std::move(chars)) {}

  Result<Alternatives> parse_all() {
    auto alternatives = parse_alternation(0);
    if (!alternatives) return alternatives;
    // At top level a sequence can stop before the end only at a ) with no group open; "a)b" fails
    // at position 1.
    if (pos_ < s_.size()) return fail("unmatched ) at position " + std::to_string(pos_));
    return alternatives;
  }

 private:
  bool at_end() const { return pos_ >= s_.size(); }
  // Past the end this yields 0, which a pattern may also hold, so callers test at_end where the
  // difference matters.
  char32_t peek(std::size_t ahead = 0) const {
    return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : 0;
  }

  Result<Alternatives> parse_alternation(std::size_t depth) {
    Alternatives alternatives;
    for (;;) {
      auto sequence = parse_sequence(depth);
      if (!sequence) return fail(std::move(sequence).error());
      alternatives.push_back(std::move(*sequence));
      // An empty pattern or a trailing | still yields an empty sequence, so "a|" has two
      // alternatives, the second matching the empty text.
      if (at_end() || peek() != '|') break;
      ++pos_;
    }
    return alternatives;
  }

  Result<Sequence> parse_sequence(std::size_t depth) {
    Sequence sequence;
    while (!at_end() && peek() != '|' && peek() != ')') {
      // Built in place: a failed sequence is thrown away whole.
      Node& atom = sequence.emplace_back();
      if (Status read = parse_atom(depth, atom); !read) return fail(std::move(read).error());
      apply_quantifier(atom);
    }
    return sequence;
  }

  // One atom into `atom`, its first character at the position: a character, an anchor, a
  // class, an escape or a group.
  Status parse_atom(std::size_t depth, Node& atom) {
    // Callers only reach here with a character left. A quantifier read here had no atom before it,
    // as in "*a" or the second star of "a**", since an atom takes at most one quantifier and one
    // lazy mark.
    char32_t c = s_[pos_++];
    switch (c) {
      case '.':
        atom = simple(Node::Kind::kAny);
        return {};
      case '^':
        atom = simple(Node::Kind::kStart);
        return {};
      case '$':
        atom = simple(Node::Kind::kEnd);
        return {};
      case '*':
      case '+':
      case '?': {
        std::string text = "nothing to repeat before '";
        append_utf8(text, c);
        return fail(text + "'");
      }
      case '(':
        return parse_group(depth, atom);
      case '\\':
        return parse_escape_atom(atom);
      case '[': {
        auto cls = parse_class();
        if (!cls) return fail(std::move(cls).error());
        atom.kind = Node::Kind::kClass;
        atom.char_class = std::move(*cls);
        return {};
      }
      default:
        atom = simple(Node::Kind::kLiteral, c);
        return {};
    }
  }

  // The group whose "(" was just read, up to and with its ")".
  Status parse_group(std::size_t depth, Node& atom) {
    // Top-level atoms are at depth 0, so at most kRegexMaxGroupDepth groups may be open at once,
    // which bounds this recursion.
    if (depth + 1 > kRegexMaxGroupDepth) {
      return fail("groups are nested more than " + std::to_string(kRegexMaxGroupDepth) + " deep");
    }
    // "(?:" is taken as a plain group; any other "(?" fails, because its ? is then read as an atom
    // with nothing to repeat.
    if (peek() == '?' && peek(1) == ':') pos_ += 2;
    auto alternatives = parse_alternation(depth + 1);
    if (!alternatives) return fail(std::move(alternatives).error());
    if (at_end() || peek() != ')') return fail("missing )");
    ++pos_;
    atom.kind = Node::Kind::kGroup;
    atom.alternatives = std::move(*alternatives);
    return {};
  }

  // The escape whose "\\" was just read.
  Status parse_escape_atom(Node& atom) {
    if (at_end()) return fail("dangling \\");
    char32_t e = s_[pos_++];
    if (auto cls = shorthand_class(e)) {
      atom.kind = Node::Kind::kClass;
      atom.char_class = std::move(*cls);
    } else if (e == 'b') {
      atom = simple(Node::Kind::kWordBoundary);
    } else {
      // Any other escaped character stands for itself, so \. and \( match a dot and a parenthesis.
      atom = simple(Node::Kind::kLiteral, e == 't' ? U'\t' : e == 'n' ? U'\n' : e);
    }
    return {};
  }

  // Puts the atom under the quantifier that follows it, if one does.
  void apply_quantifier(Node& atom) {
    std::uint64_t min = 0, max = 0;
    if (!parse_quantifier(min, max)) return;
    if (!at_end() && peek() == '?') ++pos_;  // a lazy mark changes no yes/no answer
    Node repeat;
    repeat.kind = Node::Kind::kRepeat;
    repeat.node = std::make_unique<Node>(std::move(atom));
    repeat.min = min;
    repeat.max = max;
    atom = std::move(repeat);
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
    // The brace text up to the first } must form a whole quantifier; otherwise pos_ stays on the {
    // and the next atom reads it as a literal, so "a{x}" matches the text a{x}.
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
      // An empty upper bound, as in {2,}, means unbounded. A lower bound above the upper, as in
      // {3,2}, is accepted here and compiled to a step that always fails.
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
    // A ] right after [ or [^ is a member, not the end, so "[]a]" holds ] and a.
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
        // Only the lower-case shorthands expand inside a class; other escapes give their own
        // character, apart from \n and \t.
        if (e == 'd' || e == 's' || e == 'w') {
          auto shorthand = shorthand_class(e);
          cls.ranges.insert(cls.ranges.end(), shorthand->ranges.begin(), shorthand->ranges.end());
          continue;  // a "-" after a shorthand is an ordinary member
        }
        member = e == 'n' ? U'\n' : e == 't' ? U'\t' : e;
      }
      // A - makes a range unless the class ends right after it: "[a-z]" is one range, while "[a-]"
      // holds a and -. The range's upper end is taken as written, without escape handling.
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

}  // namespace

Result<Alternatives> parse_regex(std::string_view pattern) {
  Parser parser(to_chars(pattern));
  return parser.parse_all();
}

}  // namespace velmora::harness::regex_detail
