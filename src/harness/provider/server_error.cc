/*
 * Sorts a model server's error text into a failure kind by looking for known phrases in it.
 * server_error checks for a context overflow before a harmony parse failure, so text that matches
 * both is reported as an overflow; text that matches neither keeps the kind other.
 */
#include "harness/provider/server_error.h"

#include <initializer_list>
#include <utility>

#include "base/utf8.h"

namespace velmora::harness {
namespace {

// Lowercases the text once and searches for each phrase as a substring, so the phrases must be
// written in lowercase to match at all.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  std::string lowered = unicode_lowercase(text);
  for (std::string_view needle : needles)
    if (lowered.find(needle) != std::string::npos) return true;
  return false;
}

}  // namespace

Error server_error(std::string text) {
  ErrorKind kind = ErrorKind::other;
  // This order decides the kind when both sets of phrases appear in one text.
  if (is_context_overflow(text))
    kind = kContextOverflow;
  else if (is_harmony_parse_error(text))
    kind = kBadModelOutput;
  return fail(kind, std::move(text));
}

bool is_context_overflow(std::string_view text) {
  return contains_any(text, {"prompt is too long", "context length", "context size",
                             "context_length_exceeded", "too many tokens"});
}

bool is_harmony_parse_error(std::string_view text) {
  return contains_any(text, {"unexpected tokens remaining in message header",
                             "failed to parse harmony", "harmony parse"});
}

}  // namespace velmora::harness
