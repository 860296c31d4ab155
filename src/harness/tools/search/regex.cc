// The public face of the grep tool's regular expressions: compiling (parser, compiler and
// required texts in their own files) and the cheap checks in front of the two matchers.
#include "harness/tools/search/regex.h"

#include <cstring>
#include <utility>

#include "base/unicode.h"
#include "base/utf8.h"
#include "harness/tools/search/regex_compiler.h"
#include "harness/tools/search/regex_literals.h"
#include "harness/tools/search/regex_match.h"
#include "harness/tools/search/regex_syntax.h"

namespace velmora::harness {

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
  auto alternatives = regex_detail::parse_regex(pattern);
  if (!alternatives) return fail(std::move(alternatives).error());
  Regex re;
  if (!regex_detail::compile_program(*alternatives, re)) {
    return fail("pattern is too large once its repeats are spelled out (more than " +
                std::to_string(kRegexMaxProgramSize) + " steps)");
  }
  re.start = 0;
  re.required_literals_ = regex_detail::required_literals_of(*alternatives);
  re.required_texts_ =
      regex_detail::required_texts_of(*alternatives, regex_detail::RunAtoms::kCaseFolded);
  re.anchored_at_start_ = regex_detail::starts_anchored(*alternatives);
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
  if (!regex.dfa) regex.dfa = regex_detail::new_regex_dfa();
  if (auto answer = regex_detail::dfa_match(*regex.dfa, regex, line)) return *answer;
  // Too many states for this pattern: simulate the automaton directly.
  return regex_detail::simulate(regex, line);
}

bool regex_is_match_simulated(const Regex& regex, std::string_view line) {
  if (regex.program.empty()) return false;
  std::string fixed;
  if (!is_valid_utf8(line)) {
    fixed = utf8_lossy(line);
    line = fixed;
  }
  return regex_detail::simulate(regex, line);
}

}  // namespace velmora::harness
