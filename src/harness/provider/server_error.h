// The failures a model server reports in its own words: an error status's body, or an error
// object or event in a reply. Servers say that a request overflowed the context window, or
// that they could not read the model's output, only in words, so these words are read for
// the kind here, where the provider has them in hand, and nowhere else: the loop acts on
// the kind alone.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace velmora::harness {

// The model request did not fit the model's context window.
inline constexpr ErrorKind::Name kContextOverflow{"context_overflow"};
// The model server could not read the model's own output; asking again may work.
inline constexpr ErrorKind::Name kBadModelOutput{"bad_model_output"};

// The server's words as a failure of the kind they name: kContextOverflow, kBadModelOutput,
// or other.
Error server_error(std::string text);

// True when the text says the request did not fit the model's context window.
bool is_context_overflow(std::string_view text);
// True when the text says the server failed to parse the model's harmony output.
bool is_harmony_parse_error(std::string_view text);

}  // namespace velmora::harness
