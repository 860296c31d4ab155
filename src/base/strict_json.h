// Strict JSON reader: one whole text becomes a small value tree that keeps every member
// in document order (duplicates included, so that record readers can refuse a repeated
// declared key), each value's line and column, and each number as written (so that
// record readers can refuse fractions, exponents, `-0` and values out of a field's width).
//
// Rules of the text: RFC 8259 grammar, nothing else (no comments, no byte order mark, no
// NaN); strings must be well-formed UTF-8 and escapes must not leave a lone surrogate;
// numbers are kept as written, whatever their size (a reader that needs the value checks
// its range, so that a member that is read over never fails on it);
// arrays and objects nest at most 127 levels deep, the outermost value counting as the
// first; only space, tab, line feed and carriage return may stand around the value.
//
// Errors are one sentence ending in "at line L column C" (both counted from 1, the
// column in bytes). Nothing is kept of a failed read, unless asked for (see below).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace velmora {

struct JsonPosition {
  std::uint32_t line = 1;
  std::uint32_t column = 1;
};

enum class StrictKind : std::uint8_t { null, boolean, number, string, array, object };

struct StrictMember;

class StrictValue {
 public:
  StrictKind kind = StrictKind::null;
  bool boolean = false;
  JsonPosition position;              // where the value starts
  JsonPosition end_position;          // arrays and objects: where the closing bracket stands
  std::string text;                   // string: the decoded UTF-8; number: the literal as written
  std::vector<StrictValue> items;     // array elements
  std::vector<StrictMember> members;  // object members in document order

  bool is_null() const { return kind == StrictKind::null; }
  bool is_object() const { return kind == StrictKind::object; }
  bool is_array() const { return kind == StrictKind::array; }
  bool is_string() const { return kind == StrictKind::string; }
  bool is_number() const { return kind == StrictKind::number; }
  bool is_boolean() const { return kind == StrictKind::boolean; }
};

struct StrictMember {
  std::string key;
  JsonPosition position;  // where the key starts
  StrictValue value;
};

inline constexpr int kStrictJsonMaxDepth = 127;

// Reads one whole text as a single JSON value.
Result<StrictValue> parse_strict_json(std::string_view text);

// The same reading, which on a fault also leaves in `read_before_fault` what it read before
// it: every member and element completed before the fault, inside the containers the fault
// left open, whose `end_position` has line 0 (a scalar the fault cut is left out). Trailing
// text leaves the whole value, closed. A text that reads is returned, moved out of
// `read_before_fault`. For naming what a refused text was about; never for taking it as
// valid.
Result<StrictValue> parse_strict_json(std::string_view text, StrictValue& read_before_fault);

// "<description> at line L column C".
std::string json_error_at(std::string_view description, JsonPosition position);

// A short description of a value for error texts: "null", "boolean `true`",
// "number `1.5`", "string \"abc\"" (cut to a few dozen bytes), "array", "object".
std::string describe_json_value(const StrictValue& value);

// Typed reads of one value; `expected` completes the sentence "..., expected <expected>".
// Whole numbers: digits only, optionally one leading minus (never for unsigned reads),
// no fraction, no exponent, within [0, max] or the signed 64-bit range.
Result<std::string> json_take_string(const StrictValue& value);
Result<bool> json_take_bool(const StrictValue& value);
Result<std::uint64_t> json_take_unsigned(const StrictValue& value, std::uint64_t max,
                                         std::string_view expected);
Result<std::int64_t> json_take_signed(const StrictValue& value, std::string_view expected);
Result<double> json_take_double(const StrictValue& value);

}  // namespace velmora
