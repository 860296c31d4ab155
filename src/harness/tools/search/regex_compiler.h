// The grep tool's regular expressions, second stage: the syntax tree spelled out as the
// automaton's program (Regex::program, Regex::classes). Counted repeats are copied out, with
// counts above the line limit capped where that changes no answer; the program never grows
// past kRegexMaxProgramSize steps.
#pragma once

#include "harness/tools/search/regex_program.h"
#include "harness/tools/search/regex_syntax.h"

namespace velmora::harness::regex_detail {

// Appends the program of `alternatives`, ending in its match step, to `out`; false when it
// would take more than kRegexMaxProgramSize steps.
bool compile_program(const Alternatives& alternatives, Regex& out);

}  // namespace velmora::harness::regex_detail
