// The grep tool's own regular expressions: `.` `*` `+` `?` `[]` `()` `|` `^` `$` `\d` `\w`
// `\s` `\b` and counted repetition with braces, over Unicode characters. There are no
// captures and no flags: the only question is whether a line holds a match anywhere.
//
// Matching simulates the automaton over all threads at once (remembering the thread sets it
// meets as deterministic states), so its time is linear in the line length for a given
// pattern, whatever the pattern's nesting of repeats (a backtracking matcher would hang on
// "(a*)*b"). No part of compiling or matching recurses deeper than the
// group nesting of the pattern, which is bounded.
#pragma once

#include <string_view>

#include "base/result.h"
#include "harness/tools/search/regex_program.h"

namespace velmora::harness {

// Compiles a pattern, or fails with a short description of the fault: "unmatched ) at
// position N", "missing )", "missing ]", "dangling \", "nothing to repeat before 'C'", or
// a too-deep or too-large pattern.
Result<Regex> compile_regex(std::string_view pattern);

// True when the expression matches somewhere in the line (the line is read as UTF-8;
// invalid bytes count as U+FFFD). Lines of more than kRegexLineLimit characters never match.
bool regex_is_match(const Regex& regex, std::string_view line);

// The same answer for a line known to be valid UTF-8 (cut from a text that was checked as a
// whole), which is not checked again.
bool regex_is_match_valid_utf8(const Regex& regex, std::string_view line);

// The same answer by direct simulation, without the cache of states (used when the cache
// would grow too large, and to cross-check it).
bool regex_is_match_simulated(const Regex& regex, std::string_view line);

}  // namespace velmora::harness
