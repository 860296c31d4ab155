// Generic JSON values (objects keep their keys in ascending byte order) and the two ways
// this system writes them. Include only where generic values are built or read: the
// header is heavy.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace velmora {

using Json = nlohmann::json;

// Compact text. Invalid UTF-8 inside strings is replaced by U+FFFD rather than throwing.
std::string to_json_text(const Json& value);

// Pretty text with a two-blank indent, without a final line break.
std::string to_pretty_json(const Json& value);

// Lenient parse of a whole text (a duplicate key keeps its last value), bounded in depth
// so that hostile nesting cannot exhaust the stack later. Nothing on failure.
std::optional<Json> parse_json(std::string_view text);

// The depth parse_json reads: containers nested deeper make it give nothing.
inline constexpr int kMaxJsonDepth = 128;

// The same lenient parse with its own depth bound, saying why it failed: "the JSON text
// nests deeper than {max_depth} levels." or "the text is not valid JSON: {parser's
// message}.". A container at depth `max_depth` (the top value is at depth 0) is refused.
Result<Json> parse_json_bounded(std::string_view text, int max_depth = kMaxJsonDepth);

// True when the text is valid JSON that parse_json refused only for its depth; tells a
// hostile or broken peer's message apart from a line that is no JSON at all. Builds no
// value, so any depth is safe to check.
bool json_too_deep(std::string_view text);

// The parser's message ("[json.exception.parse_error.101] ...") for text that is not JSON;
// nothing for valid JSON of any depth. Builds no value.
std::optional<std::string> json_syntax_problem(std::string_view text);

// Lenient readers of a member: the wrong JSON type reads as the empty value.
std::string_view json_str(const Json& object, const char* key);
const Json& json_member(const Json& object, const char* key);

}  // namespace velmora
