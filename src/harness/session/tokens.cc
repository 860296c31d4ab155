#include "harness/session/tokens.h"

#include <charconv>
#include <cstring>

#include "base/utf8.h"

namespace velmora::harness {
namespace {

CharCounts count_chars(std::string_view text) {
  CharCounts counts;
  for (unsigned char c : text) counts.ascii += c < 0x80;
  counts.other = utf8_length(text) - counts.ascii;
  return counts;
}

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;

// Whether any of the eight bytes is one JSON writes other than as itself: a control
// character, '"', '\\' or a byte above 0x7f.
bool has_special_byte(std::uint64_t w) {
  auto has_zero = [](std::uint64_t x) { return (x - kOnes) & ~x & kHighs; };
  const std::uint64_t below_space = (w - kOnes * 0x20) & ~w & kHighs;
  return ((w & kHighs) | below_space | has_zero(w ^ (kOnes * '"')) |
          has_zero(w ^ (kOnes * '\\'))) != 0;
}

// Adds the characters of a string's compact JSON text: its quotes, escapes and bytes.
// False, with nothing added, for text that is not UTF-8 (it is written with replacement
// characters); valid UTF-8 is written as it is.
bool add_string_chars(std::string_view text, CharCounts& counts) {
  std::uint64_t ascii = 2;
  std::uint64_t other = 0;
  bool high = false;
  std::size_t i = 0;
  // Plain runs, eight bytes at a time: most of a history is plain ASCII text.
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    if (!has_special_byte(w)) {
      ascii += 8;
      continue;
    }
    for (std::size_t k = i; k < i + 8; ++k) {
      const unsigned char c = static_cast<unsigned char>(text[k]);
      if (c >= 0x80) {
        high = true;
        other += c >= 0xC0;  // a character's first byte
      } else if (c == '"' || c == '\\' || c == '\b' || c == '\t' || c == '\n' || c == '\f' ||
                 c == '\r') {
        ascii += 2;
      } else {
        ascii += c < 0x20 ? 6 : 1;  // \u00XX
      }
    }
  }
  for (; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      high = true;
      other += c >= 0xC0;
    } else if (c == '"' || c == '\\' || c == '\b' || c == '\t' || c == '\n' || c == '\f' ||
               c == '\r') {
      ascii += 2;
    } else {
      ascii += c < 0x20 ? 6 : 1;
    }
  }
  if (high && !is_valid_utf8(text)) return false;
  counts.ascii += ascii;
  counts.other += other;
  return true;
}

void add_written_chars(const Json& value, CharCounts& counts) {
  const CharCounts written = count_chars(to_json_text(value));
  counts.ascii += written.ascii;
  counts.other += written.other;
}

// The characters of a value's compact JSON text (to_json_text), counted without writing
// it: a whole history is sized on every step.
void add_json_chars(const Json& value, CharCounts& counts) {
  switch (value.type()) {
    case Json::value_t::object: {
      const auto& object = value.get_ref<const Json::object_t&>();
      counts.ascii += 2 + (object.empty() ? 0 : object.size() - 1) + object.size();  // {} , :
      for (const auto& [key, member] : object) {
        if (!add_string_chars(key, counts)) add_written_chars(Json(key), counts);
        add_json_chars(member, counts);
      }
      return;
    }
    case Json::value_t::array: {
      const auto& array = value.get_ref<const Json::array_t&>();
      counts.ascii += 2 + (array.empty() ? 0 : array.size() - 1);
      for (const Json& item : array) add_json_chars(item, counts);
      return;
    }
    case Json::value_t::string:
      if (add_string_chars(value.get_ref<const std::string&>(), counts)) return;
      break;  // written with replacement characters
    case Json::value_t::boolean:
      counts.ascii += value.get<bool>() ? 4 : 5;
      return;
    case Json::value_t::null:
      counts.ascii += 4;
      return;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: {
      char digits[24];
      const auto written =
          value.is_number_unsigned()
              ? std::to_chars(digits, digits + sizeof digits, value.get<std::uint64_t>())
              : std::to_chars(digits, digits + sizeof digits, value.get<std::int64_t>());
      counts.ascii += static_cast<std::uint64_t>(written.ptr - digits);
      return;
    }
    default:
      break;
  }
  add_written_chars(value, counts);
}

}  // namespace

CharCounts json_chars(const Json& value) {
  CharCounts counts;
  add_json_chars(value, counts);
  return counts;
}

TokenCounts::TokenCounts(const std::vector<Message>& messages)
    : ascii_suffix_(messages.size() + 1, 0), non_ascii_suffix_(messages.size() + 1, 0) {
  for (std::size_t i = messages.size(); i-- > 0;) {
    const CharCounts counts = json_chars(messages[i]);
    ascii_suffix_[i] = ascii_suffix_[i + 1] + counts.ascii;
    non_ascii_suffix_[i] = non_ascii_suffix_[i + 1] + counts.other;
  }
}

TokenCounts::TokenCounts(const std::vector<CharCounts>& per_message)
    : ascii_suffix_(per_message.size() + 1, 0), non_ascii_suffix_(per_message.size() + 1, 0) {
  for (std::size_t i = per_message.size(); i-- > 0;) {
    ascii_suffix_[i] = ascii_suffix_[i + 1] + per_message[i].ascii;
    non_ascii_suffix_[i] = non_ascii_suffix_[i + 1] + per_message[i].other;
  }
}

namespace {

std::uint64_t array_estimate(std::uint64_t ascii, std::uint64_t other, std::size_t n) {
  // Brackets, plus one comma between each two messages.
  return (ascii + 2 + (n > 0 ? n - 1 : 0)) / 4 + other;
}

}  // namespace

std::uint64_t TokenCounts::tail(std::size_t from) const {
  return array_estimate(ascii_suffix_[from], non_ascii_suffix_[from],
                        ascii_suffix_.size() - 1 - from);
}

std::uint64_t estimate_from_counts(const std::vector<CharCounts>& per_message) {
  CharCounts sum;
  for (const CharCounts& counts : per_message) {
    sum.ascii += counts.ascii;
    sum.other += counts.other;
  }
  return array_estimate(sum.ascii, sum.other, per_message.size());
}

std::uint64_t estimate_tokens(const std::vector<Message>& messages) {
  return TokenCounts(messages).tail(0);
}

}  // namespace velmora::harness
