// Shared pieces of the record readers: where a record is read from, the reader's error
// texts, and the field value readers. Every record is read the same way (see
// record_table.h): a JSON object whose declared keys are matched exactly, or a JSON array
// of the field values in declaration order.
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

// The value a record is read from; `first` skips leading array elements (a message's tag).
struct RecordSource {
  StrictValue* value;
  std::size_t first = 0;
};

// The error texts of the record reader (record_table.h), with line and column:
// "missing field `key`" at the object's closing brace,
std::string missing_field_error(std::string_view key, const StrictValue& object);
// "invalid type: <what stands there>, expected <expecting>",
std::string record_type_error(const StrictValue& value, const char* expecting);
// and an array of more than `total` values, or of fewer unless `short_allowed`.
Status check_array_length(const StrictValue& array, std::size_t total, bool short_allowed);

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
