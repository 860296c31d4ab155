// Shared machinery of the record readers. Every record is read the same way: a JSON
// object whose declared keys are matched exactly (a declared key given twice is refused,
// any other key is skipped whatever it holds), or a JSON array of the field values in
// declaration order. Each record then applies its own defaults or required fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/strict_json.h"

namespace velmora::proto {

// A record's JSON keys in declaration order (at most 32).
struct RecordShape {
  const char* expecting;  // completes "invalid type: ..., expected <expecting>"
  const std::string_view* keys;
  std::size_t count;
  bool short_array_allowed;  // true: missing trailing values take defaults
};

// The value a record is read from; `first` skips leading array elements (a message's tag).
struct RecordSource {
  StrictValue* value;
  std::size_t first = 0;
};

// Index of `key` among the shape's keys (exact bytes), or `shape.count` for no field.
std::size_t shape_field_index(const RecordShape& shape, std::string_view key);

std::string field_name_list(const RecordShape& shape);

// Reads the fields of `source`: `set(index, value)` runs for every field given, in
// document order, and returns a Status. Returns the bit set of the fields given.
template <class Set>
Result<std::uint32_t> read_record_fields(const RecordSource& source, const RecordShape& shape,
                                         Set&& set) {
  StrictValue& v = *source.value;
  std::uint32_t given = 0;
  if (v.is_object()) {
    for (StrictMember& m : v.members) {
      std::size_t index = shape_field_index(shape, m.key);
      if (index == shape.count) continue;
      std::uint32_t bit = std::uint32_t{1} << index;
      if (given & bit) {
        return fail(json_error_at("duplicate field `" + m.key + "`", m.position));
      }
      given |= bit;
      Status s = set(index, m.value);
      if (!s) return fail(std::move(s).error());
    }
    return given;
  }
  if (v.is_array()) {
    std::size_t total = source.first + shape.count;
    if (v.items.size() > total) {
      return fail(json_error_at("invalid length " + std::to_string(v.items.size()) +
                                    (shape.short_array_allowed ? ", expected at most "
                                                               : ", expected ") +
                                    std::to_string(total) + " elements",
                                v.items[total].position));
    }
    if (!shape.short_array_allowed && v.items.size() < total) {
      return fail(json_error_at("invalid length " + std::to_string(v.items.size()) +
                                    ", expected " + std::to_string(total) + " elements",
                                v.end_position));
    }
    for (std::size_t i = source.first; i < v.items.size(); ++i) {
      std::size_t index = i - source.first;
      given |= std::uint32_t{1} << index;
      Status s = set(index, v.items[i]);
      if (!s) return fail(std::move(s).error());
    }
    return given;
  }
  return fail(json_error_at(
      "invalid type: " + describe_json_value(v) + ", expected " + shape.expecting,
      v.position));
}

// In object form, the first required field (in declaration order) that was not given is
// reported at the closing brace. The array form has checked its length already.
Status check_required(const RecordSource& source, const RecordShape& shape,
                      std::uint32_t given, std::uint32_t required);

// Field value readers with the expectations used in error texts. Texts are moved out of
// the tree, which the record readers own.
inline constexpr const char* kU16 = "an unsigned 16-bit whole number";
inline constexpr const char* kU32 = "an unsigned 32-bit whole number";
inline constexpr const char* kU64 = "an unsigned 64-bit whole number";
inline constexpr const char* kI64 = "a signed 64-bit whole number";

Status take_text(StrictValue& v, std::string& out);
Status take_flag(StrictValue& v, bool& out);
Status take_u16(StrictValue& v, std::uint16_t& out);
Status take_u32(StrictValue& v, std::uint32_t& out);
Status take_u64(StrictValue& v, std::uint64_t& out);
Status take_i64(StrictValue& v, std::int64_t& out);
// A string or null (none).
Status take_optional_text(StrictValue& v, std::optional<std::string>& out);
Status take_text_list(StrictValue& v, std::vector<std::string>& out);
// Any JSON value, kept whole (a number no double can hold is refused).
Status take_generic(const StrictValue& v, Json& out);

// Reads a whole text with `read` over its tree (depth limit and trailing-text rule apply).
template <class T, class Read>
Result<T> read_whole_text(std::string_view text, Read&& read) {
  Result<StrictValue> tree = parse_strict_json(text);
  if (!tree) return fail(std::move(tree).error());
  return read(std::move(*tree));
}

}  // namespace velmora::proto
