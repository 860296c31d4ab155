// Unicode character data: the few properties and the case mapping the programs need,
// served from tables generated at build time (no library to load at start).
#pragma once

#include <string>

namespace velmora {

// The White_Space property.
bool unicode_white_space(char32_t c);

// Letters and digits in the wide sense: the Alphabetic property or any numeric type.
bool unicode_alphanumeric(char32_t c);

// The Cased and Case_Ignorable properties (what decides a final sigma).
bool unicode_cased(char32_t c);
bool unicode_case_ignorable(char32_t c);

// Appends the full lower-case mapping of the code point taken on its own, in the root
// locale (one code point may become several; capital sigma becomes the medial form).
void append_unicode_lowercase(std::string& out, char32_t c);

}  // namespace velmora
