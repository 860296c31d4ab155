// Unicode character data: the few properties and the case mapping the programs need,
// served from tables generated at build time (no library to load at start).
#pragma once

#include <cstddef>

namespace velmora {

// The White_Space property.
bool unicode_white_space(char32_t c);

// Letters and digits in the wide sense: the Alphabetic property or any numeric type.
bool unicode_alphanumeric(char32_t c);

// The Cased and Case_Ignorable properties (what decides a final sigma).
bool unicode_cased(char32_t c);
bool unicode_case_ignorable(char32_t c);

// The full lower-case mapping of a code point taken on its own, in the root locale: one
// code point may become up to three; capital sigma becomes the medial form.
struct UnicodeLowercase {
  char32_t to[3];
  std::size_t length;
};
UnicodeLowercase unicode_lowercase_of(char32_t c);

}  // namespace velmora
