#include "base/strict_json.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <deque>
#include <iterator>
#include <limits>
#include <system_error>

#include "base/utf8.h"

namespace velmora {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "`x`" for printable ASCII, else "byte 0xNN": error texts never carry raw control bytes
// or broken UTF-8.
std::string describe_byte(char c) {
  auto b = static_cast<unsigned char>(c);
  if (b >= 0x20 && b < 0x7F) return std::string("character `") + c + "`";
  static const char kHex[] = "0123456789abcdef";
  std::string out = "byte 0x";
  out += kHex[b >> 4];
  out += kHex[b & 15];
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decimal exponent of the leading significant digit of a number literal, saturated. Used
// only to tell an overflow from an underflow when the float conversion reports a range
// error.
long long decimal_magnitude(std::string_view lit) {
  std::size_t i = 0;
  if (i < lit.size() && lit[i] == '-') ++i;
  long long int_digits = 0;
  long long first = std::numeric_limits<long long>::min();
  long long index = 0;  // digits before the decimal point are counted positively
  while (i < lit.size() && is_digit(lit[i])) {
    if (first == std::numeric_limits<long long>::min() && lit[i] != '0') first = index;
    ++int_digits;
    ++index;
    ++i;
  }
  long long mag;
  if (first != std::numeric_limits<long long>::min()) {
    mag = int_digits - first - 1;
  } else {
    mag = -1;
    if (i < lit.size() && lit[i] == '.') {
      ++i;
      long long j = 0;
      while (i < lit.size() && is_digit(lit[i]) && lit[i] == '0') {
        ++j;
        ++i;
      }
      mag = -(j + 1);
    }
  }
  while (i < lit.size() && lit[i] != 'e' && lit[i] != 'E') ++i;
  if (i < lit.size()) {
    ++i;
    bool negative = false;
    if (i < lit.size() && (lit[i] == '+' || lit[i] == '-')) negative = lit[i++] == '-';
    long long e = 0;
    for (; i < lit.size() && is_digit(lit[i]); ++i) {
      if (e < 1000000000LL) e = e * 10 + (lit[i] - '0');
    }
    mag += negative ? -e : e;
  }
  return mag;
}

enum class FloatRead { ok, overflow };

// Converts a number literal (already checked against the grammar) to a double; a value
// too small for a double reads as zero of the same sign.
FloatRead literal_to_double(std::string_view lit, double& out) {
  auto [ptr, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), out);
  (void)ptr;
  if (ec == std::errc()) return FloatRead::ok;
  if (decimal_magnitude(lit) >= 0) return FloatRead::overflow;
  out = (!lit.empty() && lit[0] == '-') ? -0.0 : 0.0;
  return FloatRead::ok;
}

class Parser {
 public:
  explicit Parser(std::string_view text)
      : p_(text.data()), end_(text.data() + text.size()), line_start_(text.data()) {}

  bool parse_document(StrictValue& out) {
    skip_space();
    if (!parse_value(out, 0)) return false;
    value_read_ = true;
    skip_space();
    if (p_ != end_) return fail_here("trailing characters after the JSON value");
    return true;
  }

  // The document's value was read whole (a fault, if any, lies after it).
  bool value_read() const { return value_read_; }

  std::string& error() { return error_; }

 private:
  JsonPosition here() const {
    auto column = static_cast<std::uint64_t>(p_ - line_start_) + 1;
    if (column > std::numeric_limits<std::uint32_t>::max()) {
      column = std::numeric_limits<std::uint32_t>::max();
    }
    return {line_, static_cast<std::uint32_t>(column)};
  }

  bool fail_at(std::string_view description, JsonPosition position) {
    error_ = json_error_at(description, position);
    return false;
  }
  bool fail_here(std::string_view description) { return fail_at(description, here()); }

  void skip_space() {
    while (p_ != end_ && is_space(*p_)) {
      if (*p_ == '\n') {
        ++line_;
        line_start_ = p_ + 1;
      }
      ++p_;
    }
  }

  bool parse_value(StrictValue& out, int depth) {
    if (p_ == end_) return fail_here("unexpected end of text, expected a JSON value");
    out.position = here();
    switch (*p_) {
      case '{':
        return parse_object(out, depth + 1);
      case '[':
        return parse_array(out, depth + 1);
      case '"':
        out.kind = StrictKind::string;
        return parse_string(out.text);
      case 't':
        out.kind = StrictKind::boolean;
        out.boolean = true;
        return parse_literal("true");
      case 'f':
        out.kind = StrictKind::boolean;
        return parse_literal("false");
      case 'n':
        out.kind = StrictKind::null;
        return parse_literal("null");
      default:
        if (*p_ == '-' || is_digit(*p_)) {
          out.kind = StrictKind::number;
          return parse_number(out.text);
        }
        return fail_here("unexpected " + describe_byte(*p_) + ", expected a JSON value");
    }
  }

  bool parse_literal(const char* word) {
    std::size_t n = std::strlen(word);
    if (static_cast<std::size_t>(end_ - p_) >= n && std::memcmp(p_, word, n) == 0) {
      p_ += n;
      return true;
    }
    return fail_here(std::string("invalid literal, expected `") + word + "`");
  }

  static bool is_container(const StrictValue& v) { return v.is_object() || v.is_array(); }

  // After a fault inside a container: what was read of it before the fault stays in it (a
  // scalar the fault cut is left out, a container it cut is kept, open), and its end
  // position's line 0 marks it open. Always false, the fault's own result.
  static bool keep_open(StrictValue& out, std::vector<StrictValue>& items) {
    out.items.reserve(items.size());
    std::move(items.begin(), items.end(), std::back_inserter(out.items));
    items.clear();
    out.end_position = {0, 0};
    return false;
  }
  static bool keep_open(StrictValue& out, std::vector<StrictMember>& members) {
    out.members.reserve(members.size());
    std::move(members.begin(), members.end(), std::back_inserter(out.members));
    members.clear();
    out.end_position = {0, 0};
    return false;
  }

  bool open_container(int depth) {
    if (depth > kStrictJsonMaxDepth) {
      return fail_here("arrays and objects nest deeper than 127 levels");
    }
    ++p_;
    skip_space();
    return true;
  }

  bool parse_array(StrictValue& out, int depth) {
    out.kind = StrictKind::array;
    if (!open_container(depth)) {
      out.end_position = {0, 0};
      return false;
    }
    if (p_ != end_ && *p_ == ']') {
      out.end_position = here();
      ++p_;
      return true;
    }
    // Elements gather in this depth's scratch list, whose capacity is kept from one
    // array to the next, and move into an exactly sized list at the end: one allocation
    // per array instead of one per doubling.
    std::vector<StrictValue>& items = scratch(item_scratch_, depth);
    items.clear();
    for (;;) {
      items.emplace_back();
      if (!parse_value(items.back(), depth)) {
        if (!is_container(items.back())) items.pop_back();
        return keep_open(out, items);
      }
      skip_space();
      if (p_ == end_) {
        fail_here("unexpected end of text inside an array");
        return keep_open(out, items);
      }
      if (*p_ == ',') {
        ++p_;
        skip_space();
        continue;
      }
      if (*p_ == ']') {
        out.end_position = here();
        ++p_;
        out.items.reserve(items.size());
        std::move(items.begin(), items.end(), std::back_inserter(out.items));
        items.clear();
        return true;
      }
      fail_here("unexpected " + describe_byte(*p_) + ", expected `,` or `]`");
      return keep_open(out, items);
    }
  }

  bool parse_object(StrictValue& out, int depth) {
    out.kind = StrictKind::object;
    if (!open_container(depth)) {
      out.end_position = {0, 0};
      return false;
    }
    if (p_ != end_ && *p_ == '}') {
      out.end_position = here();
      ++p_;
      return true;
    }
    std::vector<StrictMember>& members = scratch(member_scratch_, depth);
    members.clear();
    for (;;) {
      if (!parse_member(members, depth)) return keep_open(out, members);
      skip_space();
      if (p_ == end_) {
        fail_here("unexpected end of text inside an object");
        return keep_open(out, members);
      }
      if (*p_ == ',') {
        ++p_;
        skip_space();
        continue;
      }
      if (*p_ == '}') {
        out.end_position = here();
        ++p_;
        out.members.reserve(members.size());
        std::move(members.begin(), members.end(), std::back_inserter(out.members));
        members.clear();
        return true;
      }
      fail_here("unexpected " + describe_byte(*p_) + ", expected `,` or `}`");
      return keep_open(out, members);
    }
  }

  // One `"name": value` member, appended to `members`. After a fault the member stays
  // only when its value is a container the fault cut.
  bool parse_member(std::vector<StrictMember>& members, int depth) {
    if (p_ == end_) return fail_here("unexpected end of text inside an object");
    if (*p_ != '"') {
      return fail_here("unexpected " + describe_byte(*p_) + ", expected a member name");
    }
    members.emplace_back();
    StrictMember& member = members.back();
    member.position = here();
    if (!parse_member_name(member.key)) {
      members.pop_back();
      return false;
    }
    if (!parse_value(member.value, depth)) {
      if (!is_container(member.value)) members.pop_back();
      return false;
    }
    return true;
  }

  // The member's name and the `:` after it, and the space that follows.
  bool parse_member_name(std::string& key) {
    if (!parse_string(key)) return false;
    skip_space();
    if (p_ == end_) return fail_here("unexpected end of text inside an object");
    if (*p_ != ':') return fail_here("unexpected " + describe_byte(*p_) + ", expected `:`");
    ++p_;
    skip_space();
    return true;
  }

  // Length of the well-formed UTF-8 character at p_ (a byte of 0x80 or above), or 0.
  std::size_t utf8_char_length() const {
    const Utf8Char decoded =
        decode_utf8_char(std::string_view(p_, static_cast<std::size_t>(end_ - p_)));
    return decoded.valid ? decoded.length : 0;
  }

  bool read_hex4(unsigned& value) {
    if (end_ - p_ < 4) {
      p_ = end_;
      return fail_here("unexpected end of text inside a \\u escape");
    }
    value = 0;
    for (int i = 0; i < 4; ++i) {
      int h = hex_value(p_[i]);
      if (h < 0) {
        p_ += i;
        return fail_here("unexpected " + describe_byte(*p_) + " in a \\u escape");
      }
      value = value * 16 + static_cast<unsigned>(h);
    }
    p_ += 4;
    return true;
  }

  bool parse_escape(std::string& out) {
    // p_ stands on the backslash.
    const char* start = p_;
    ++p_;
    if (p_ == end_) return fail_here("unexpected end of text inside a string");
    char c = *p_++;
    switch (c) {
      case '"':
        out += '"';
        return true;
      case '\\':
        out += '\\';
        return true;
      case '/':
        out += '/';
        return true;
      case 'b':
        out += '\b';
        return true;
      case 'f':
        out += '\f';
        return true;
      case 'n':
        out += '\n';
        return true;
      case 'r':
        out += '\r';
        return true;
      case 't':
        out += '\t';
        return true;
      case 'u':
        return parse_unicode_escape(start, out);
      default:
        --p_;
        return fail_here("invalid escape with " + describe_byte(c) + " in a string");
    }
  }

  // The code of a \u escape (p_ past the "u", `start` on its backslash): four hex digits,
  // a high surrogate joined with the low one of the \u escape that must follow it.
  bool parse_unicode_escape(const char* start, std::string& out) {
    unsigned unit = 0;
    if (!read_hex4(unit)) return false;
    char32_t code = unit;
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
      p_ = start;
      return fail_here("lone low surrogate in a \\u escape");
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') {
        p_ = start;
        return fail_here("lone high surrogate in a \\u escape");
      }
      p_ += 2;
      unsigned low = 0;
      if (!read_hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) {
        p_ = start;
        return fail_here("lone high surrogate in a \\u escape");
      }
      code = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(out, code);
    return true;
  }

  // Bytes up to the closing quote of the string starting at p_ (the raw length bounds the
  // decoded one), or the rest of the text when it has none. Reserving it up front saves
  // the copies of a growing buffer on long texts.
  std::size_t raw_string_length() const {
    const char* from = p_;
    for (;;) {
      const void* hit = std::memchr(from, '"', static_cast<std::size_t>(end_ - from));
      if (!hit) return static_cast<std::size_t>(end_ - p_);
      const char* quote = static_cast<const char*>(hit);
      const char* back = quote;
      while (back > p_ && back[-1] == '\\') --back;
      if ((quote - back) % 2 == 0) return static_cast<std::size_t>(quote - p_);
      from = quote + 1;
    }
  }

  bool parse_string(std::string& out) {
    ++p_;  // the opening quote
    if (end_ - p_ > 256) out.reserve(raw_string_length());
    for (;;) {
      const char* run = p_;
      while (p_ != end_) {
        auto b = static_cast<unsigned char>(*p_);
        if (b == '"' || b == '\\' || b < 0x20) break;
        if (b < 0x80) {
          ++p_;
          continue;
        }
        std::size_t n = utf8_char_length();
        if (n == 0) {
          out.append(run, p_);
          return fail_here("invalid UTF-8 (" + describe_byte(*p_) + ") in a string");
        }
        p_ += n;
      }
      out.append(run, p_);
      if (p_ == end_) return fail_here("unexpected end of text inside a string");
      char c = *p_;
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\\') {
        if (!parse_escape(out)) return false;
        continue;
      }
      return fail_here("unescaped control " + describe_byte(c) + " in a string");
    }
  }

  bool parse_number(std::string& out) {
    const char* start = p_;
    if (*p_ == '-') ++p_;
    if (p_ == end_ || !is_digit(*p_)) {
      if (p_ == end_) return fail_here("unexpected end of text inside a number");
      return fail_here("unexpected " + describe_byte(*p_) + " in a number");
    }
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !is_digit(*p_)) return fail_here("expected a digit after `.` in a number");
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !is_digit(*p_)) {
        return fail_here("expected a digit in the exponent of a number");
      }
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    out.assign(start, p_);
    return true;
  }

  const char* p_;
  const char* end_;
  const char* line_start_;
  std::uint32_t line_ = 1;
  std::string error_;
  bool value_read_ = false;
  // One scratch list per nesting level reached so far (index = depth): only one array
  // and one object per level are open at a time. A deque, because growing it at the end
  // keeps the references that enclosing levels hold valid.
  template <class T>
  static std::vector<T>& scratch(std::deque<std::vector<T>>& lists, int depth) {
    auto level = static_cast<std::size_t>(depth);
    if (lists.size() <= level) lists.resize(level + 1);
    return lists[level];
  }

  std::deque<std::vector<StrictValue>> item_scratch_;
  std::deque<std::vector<StrictMember>> member_scratch_;
};

bool literal_is_whole(std::string_view lit) {
  return lit.find_first_of(".eE") == std::string_view::npos;
}

}  // namespace

Result<StrictValue> parse_strict_json(std::string_view text) {
  Parser parser(text);
  StrictValue value;
  if (!parser.parse_document(value)) return fail(std::move(parser.error()));
  return value;
}

Result<StrictValue> parse_strict_json(std::string_view text, StrictValue& read_before_fault) {
  Parser parser(text);
  read_before_fault = StrictValue();
  if (!parser.parse_document(read_before_fault)) {
    // A scalar that the fault cut is nothing read.
    if (!parser.value_read() && !read_before_fault.is_object() && !read_before_fault.is_array()) {
      read_before_fault = StrictValue();
    }
    return fail(std::move(parser.error()));
  }
  return std::move(read_before_fault);
}

std::string json_error_at(std::string_view description, JsonPosition position) {
  std::string out(description);
  out += " at line ";
  out += std::to_string(position.line);
  out += " column ";
  out += std::to_string(position.column);
  return out;
}

std::string describe_json_value(const StrictValue& value) {
  switch (value.kind) {
    case StrictKind::null:
      return "null";
    case StrictKind::boolean:
      return value.boolean ? "boolean `true`" : "boolean `false`";
    case StrictKind::number:
      return "number `" + std::string(cut_at_char_boundary(value.text, 40)) + "`";
    case StrictKind::string: {
      std::string_view shown = cut_at_char_boundary(value.text, 40);
      std::string out = "string \"";
      for (char c : shown) {
        // Control characters would break a log line; show them as a blank.
        out += static_cast<unsigned char>(c) < 0x20 ? ' ' : c;
      }
      out += shown.size() < value.text.size() ? "...\"" : "\"";
      return out;
    }
    case StrictKind::array:
      return "array";
    case StrictKind::object:
      return "object";
  }
  return "value";
}

namespace {

Error wrong_type(const StrictValue& value, std::string_view expected) {
  return fail(json_error_at(
      "invalid type: " + describe_json_value(value) + ", expected " + std::string(expected),
      value.position));
}

Error wrong_value(const StrictValue& value, std::string_view expected) {
  return fail(json_error_at(
      "invalid value: " + describe_json_value(value) + ", expected " + std::string(expected),
      value.position));
}

// Digits of a whole-number literal (no sign) as an unsigned value; false on overflow.
bool digits_to_u64(std::string_view digits, std::uint64_t& out) {
  out = 0;
  for (char c : digits) {
    auto d = static_cast<std::uint64_t>(c - '0');
    if (out > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return false;
    out = out * 10 + d;
  }
  return true;
}

}  // namespace

Result<std::string> json_take_string(const StrictValue& value) {
  if (!value.is_string()) return wrong_type(value, "a string");
  return value.text;
}

Result<bool> json_take_bool(const StrictValue& value) {
  if (!value.is_boolean()) return wrong_type(value, "`true` or `false`");
  return value.boolean;
}

Result<std::uint64_t> json_take_unsigned(const StrictValue& value, std::uint64_t max,
                                         std::string_view expected) {
  if (!value.is_number()) return wrong_type(value, expected);
  std::string_view lit = value.text;
  // A minus sign is refused even on zero: "-0" is no unsigned whole number.
  if (!literal_is_whole(lit) || lit.front() == '-') return wrong_value(value, expected);
  std::uint64_t n = 0;
  if (!digits_to_u64(lit, n) || n > max) return wrong_value(value, expected);
  return n;
}

Result<std::int64_t> json_take_signed(const StrictValue& value, std::string_view expected) {
  if (!value.is_number()) return wrong_type(value, expected);
  std::string_view lit = value.text;
  if (!literal_is_whole(lit)) return wrong_value(value, expected);
  bool negative = lit.front() == '-';
  if (negative) lit.remove_prefix(1);
  std::uint64_t magnitude = 0;
  if (!digits_to_u64(lit, magnitude)) return wrong_value(value, expected);
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (magnitude > kMax + 1) return wrong_value(value, expected);
    if (magnitude == kMax + 1) return std::numeric_limits<std::int64_t>::min();
    return -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMax) return wrong_value(value, expected);
  return static_cast<std::int64_t>(magnitude);
}

Result<double> json_take_double(const StrictValue& value) {
  if (!value.is_number()) return wrong_type(value, "a number");
  double d = 0;
  if (literal_to_double(value.text, d) == FloatRead::overflow) {
    return wrong_value(value, "a number within the range of a 64-bit float");
  }
  return d;
}

}  // namespace velmora
