// UTF-8 helpers shared by every program: validation, lossy decoding, cuts that never split
// a character, and trimming of Unicode white space.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora {

// One character decoded from the front of some bytes. When the bytes start no well-formed
// character, `valid` is false and `length` covers the maximal subsequence that could have
// begun one (at least one byte; 0 only for empty input), so that a caller replacing it by
// one U+FFFD or skipping it walks every input to its end.
struct Utf8Char {
  char32_t code_point = 0;
  std::size_t length = 0;
  bool valid = false;
};

// The first character of `bytes` (strict: no overlongs, surrogates or values past
// U+10FFFF).
Utf8Char decode_utf8_char(std::string_view bytes);

// True when the bytes are well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Decodes the bytes, replacing each maximal invalid subsequence by one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Length in bytes of the well-formed prefix of `bytes` that ends on a whole character.
std::size_t valid_utf8_prefix(std::string_view bytes);

// Longest prefix of at most n bytes that does not end inside a character.
std::string_view cut_at_char_boundary(std::string_view text, std::size_t n);

// Longest suffix of at most n bytes that begins on a character boundary.
std::string_view tail_at_char_boundary(std::string_view text, std::size_t n);

// True for the code points of the Unicode White_Space property.
bool is_unicode_space(char32_t c);

// The text without Unicode white space at either end (the text is assumed to be UTF-8;
// an invalid sequence is never trimmed).
std::string_view trim(std::string_view text);

// The code points of the text, each maximal invalid subsequence decoded as U+FFFD.
std::u32string utf8_code_points(std::string_view bytes);

// True when every byte is ASCII.
bool is_ascii(std::string_view bytes);

// The text with ASCII capitals lowered (other bytes unchanged), and equality under that rule:
// how protocol names, header names and host names compare.
std::string ascii_lowercase(std::string_view text);
bool ascii_iequal(std::string_view a, std::string_view b);

// The text with full Unicode lower-casing in the root locale (one character may become
// several); ASCII text takes the fast path.
std::string unicode_lowercase(std::string_view text);

// Appends the UTF-8 form of the code point.
void append_utf8(std::string& out, char32_t c);

// Appends the UTF-8 form of the full lower-case mapping of the code point taken on its own,
// in the root locale (one code point may become several; capital sigma becomes the medial
// form).
void append_unicode_lowercase(std::string& out, char32_t c);

// Number of characters (code points) of valid UTF-8 text.
std::size_t utf8_length(std::string_view text);

// Walks by the byte rule utf8_length counts with: a character starts at every byte that is
// no continuation byte (10xxxxxx) and takes the continuation bytes after it.
// The first character start at or after byte `at` (text.size() when none follows).
std::size_t char_start_from(std::string_view text, std::size_t at);
// The first n characters (continuation bytes at the very start go with the first), and the
// last n characters (all of the text when it holds fewer).
std::string_view utf8_head(std::string_view text, std::size_t n);
std::string_view utf8_tail(std::string_view text, std::size_t n);

}  // namespace velmora
