// The grep tool's regular expressions: what every match must contain, worked out from the
// syntax tree, so that searchers can skip lines and files with a plain byte search before
// running the automaton.
#pragma once

#include <string>
#include <vector>

#include "harness/tools/search/regex_syntax.h"
#include "harness/tools/search/text_finder.h"

namespace velmora::harness::regex_detail {

// Which single-character nodes may stand in a run.
enum class RunAtoms { kLiteralsOnly, kCaseFolded };

// Texts one of which every match contains: one per alternative of the whole pattern, or
// none when some alternative has no text to rely on.
std::vector<FoldedText> required_texts_of(const Alternatives& alternatives, RunAtoms atoms);

// The same texts of literal characters only, as plain bytes.
std::vector<std::string> required_literals_of(const Alternatives& alternatives);

// True when every alternative begins with "^".
bool starts_anchored(const Alternatives& alternatives);

}  // namespace velmora::harness::regex_detail
