#include "harness/tools/search/text_finder.h"

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velmora::harness {
namespace {

// Bytes of source code and prose, from the most to the least frequent (as counted on C
// headers and Python sources); bytes not listed are rarer than every listed one.
constexpr std::string_view kCommonBytes =
    " etrasinol\n_dpcmuf,:)hyg(.T'/bS0-EAx\"OvI>=1N|Cw#<LR\t*;2kPzD}B\\M3jF&{UG4H5]6[";

int byte_frequency(unsigned char b) {
  std::size_t at = kCommonBytes.find(static_cast<char>(b));
  return at == std::string_view::npos ? 0 : static_cast<int>(kCommonBytes.size() - at);
}

int frequency_at(const FoldedText& text, std::size_t i) {
  const auto b = static_cast<unsigned char>(text.bytes[i]);
  int f = byte_frequency(b);
  if (text.either_case[i] != 0) f += byte_frequency(static_cast<unsigned char>(b & ~0x20));
  return f;
}

bool is_lower_ascii_letter(unsigned char b) { return b >= 'a' && b <= 'z'; }

// Sixteen bytes compared at once, in vector arithmetic that every target compiles.
using Lanes = unsigned char __attribute__((vector_size(16)));
constexpr std::size_t kLanes = sizeof(Lanes);

Lanes splat(char b) {
  Lanes v;
  std::memset(&v, b, sizeof v);
  return v;
}

Lanes load(const char* p) {
  Lanes v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// One bit per lane of a comparison result (lane i gives bit i), set where the lane is true.
template <class Result>
std::uint32_t lane_bits(Result lanes) {
#if defined(__SSE2__)
  return static_cast<std::uint32_t>(_mm_movemask_epi8(std::bit_cast<__m128i>(lanes)));
#else
  std::uint32_t bits = 0;
  for (std::size_t i = 0; i < kLanes; ++i) bits |= static_cast<std::uint32_t>(lanes[i] & 1) << i;
  return bits;
#endif
}

}  // namespace

FoldedText exact_text(std::string_view bytes) {
  return FoldedText{std::string(bytes), std::string(bytes.size(), '\0')};
}

TextFinder::TextFinder(FoldedText text) : text_(std::move(text)) {
  text_.either_case.resize(text_.bytes.size(), '\0');
  for (std::size_t i = 0; i < text_.bytes.size(); ++i) {
    if (text_.either_case[i] == 0) continue;
    const auto lower = static_cast<unsigned char>(text_.bytes[i] | 0x20);
    if (is_lower_ascii_letter(lower)) {
      text_.bytes[i] = static_cast<char>(lower);
      text_.either_case[i] = 0x20;
      exact_ = false;
    } else {
      text_.either_case[i] = 0;  // only letters have a second case
    }
  }
  const std::size_t n = text_.bytes.size();
  for (std::size_t i = 1; i < n; ++i) {
    if (frequency_at(text_, i) < frequency_at(text_, first_)) first_ = i;
  }
  second_ = first_;
  for (std::size_t i = 0; i < n; ++i) {
    if (i == first_) continue;
    if (second_ == first_ || frequency_at(text_, i) < frequency_at(text_, second_)) second_ = i;
  }
}

bool TextFinder::occurs_at(const char* at) const {
  const std::size_t n = text_.bytes.size();
  if (exact_) return std::memcmp(at, text_.bytes.data(), n) == 0;
  for (std::size_t k = 0; k < n; ++k) {
    if ((at[k] | text_.either_case[k]) != text_.bytes[k]) return false;
  }
  return true;
}

std::size_t TextFinder::find_scalar(std::string_view haystack, std::size_t from) const {
  const std::size_t last = haystack.size() - text_.bytes.size();
  const char want = text_.bytes[first_];
  const char fold = text_.either_case[first_];
  for (std::size_t i = from; i <= last; ++i) {
    if ((haystack[i + first_] | fold) == want && occurs_at(haystack.data() + i)) return i;
  }
  return std::string_view::npos;
}

std::size_t TextFinder::find(std::string_view haystack, std::size_t from) const {
  const std::size_t n = text_.bytes.size();
  if (from > haystack.size() || haystack.size() - from < n) return std::string_view::npos;
  if (n == 0) return from;
  const char* base = haystack.data();
  const std::size_t last = haystack.size() - n;  // the last offset where the text fits
  const Lanes fold1 = splat(text_.either_case[first_]), want1 = splat(text_.bytes[first_]);
  const Lanes fold2 = splat(text_.either_case[second_]), want2 = splat(text_.bytes[second_]);
  // The starts among the 16 from `at` where both chosen bytes agree with the text.
  const auto candidates = [&](std::size_t at) {
    return lane_bits(((load(base + at + first_) | fold1) == want1) &
                     ((load(base + at + second_) | fold2) == want2));
  };
  const auto first_occurrence = [&](std::size_t at, std::uint32_t bits) {
    for (; bits != 0; bits &= bits - 1) {
      const std::size_t start = at + static_cast<std::size_t>(std::countr_zero(bits));
      if (occurs_at(base + start)) return start;
    }
    return std::string_view::npos;
  };
  // Every byte a round loads lies inside the haystack: the last start it tests is at most
  // `last`.
  std::size_t i = from;
  for (; i <= last && last - i >= 2 * kLanes - 1; i += 2 * kLanes) {
    const std::uint32_t bits = candidates(i) | candidates(i + kLanes) << kLanes;
    if (bits == 0) continue;
    if (std::size_t at = first_occurrence(i, bits); at != std::string_view::npos) return at;
  }
  for (; i <= last && last - i >= kLanes - 1; i += kLanes) {
    if (std::size_t at = first_occurrence(i, candidates(i)); at != std::string_view::npos) {
      return at;
    }
  }
  return find_scalar(haystack, i);
}

}  // namespace velmora::harness
