// The grep tool's regular expressions, last stage: the two ways of matching a compiled
// pattern against one line of valid UTF-8. The lazily built deterministic automaton answers
// most lines with one table look-up per ASCII character; the direct simulation of all
// threads answers every line, and is what the automaton falls back on when its state budget
// runs out. Both take time linear in the line length for a given pattern.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "harness/tools/search/regex_program.h"

namespace velmora::harness::regex_detail {

// Runs the thread simulation on a line of valid UTF-8 (a line of more than kRegexLineLimit
// characters never matches).
bool simulate(const Regex& regex, std::string_view line);

// A new, empty automaton cache for Regex::dfa.
std::shared_ptr<RegexDfa> new_regex_dfa();

// The automaton's answer for one line of valid UTF-8, or nothing when its state budget ran
// out (the caller then simulates).
std::optional<bool> dfa_match(RegexDfa& dfa, const Regex& regex, std::string_view line);

}  // namespace velmora::harness::regex_detail
