// Finding a text in a buffer fast, with some of its ASCII letters allowed in either case.
//
// Grep runs it over a whole file before any line is looked at, so that only the lines around
// an occurrence reach the matcher. It compares two of the text's rarest bytes at 16 places
// at once and checks the whole text only where both agree, which on source files leaves few
// places to check.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::harness {

// A text to look for. A byte of `either_case` is 0x20 where `bytes` holds a lower-case ASCII
// letter that also stands for its capital, and 0 where the byte must be equal.
struct FoldedText {
  std::string bytes;
  std::string either_case;

  bool operator==(const FoldedText&) const = default;
};

// The text matched exactly as it is.
FoldedText exact_text(std::string_view bytes);

class TextFinder {
 public:
  explicit TextFinder(FoldedText text);

  // Offset of the first occurrence that starts at or after `from`, or npos. An empty text
  // occurs at `from` itself.
  std::size_t find(std::string_view haystack, std::size_t from) const;

  const FoldedText& text() const { return text_; }

 private:
  bool occurs_at(const char* at) const;
  std::size_t find_scalar(std::string_view haystack, std::size_t from) const;

  FoldedText text_;
  bool exact_ = true;
  // The two offsets in the text whose bytes are compared first.
  std::size_t first_ = 0;
  std::size_t second_ = 0;
};

}  // namespace velmora::harness
