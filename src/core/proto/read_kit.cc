/*
 * Implements the shared error texts and the field value readers that the record tables call. Each
 * reader checks the value's JSON type, then either moves its text out of the parsed tree or
 * converts its number through the base JSON helpers. On failure it returns a located message
 * naming what was expected, and each out parameter is written only on success.
 */
#include "core/proto/read_kit.h"

#include <limits>

#include "base/strict_json_generic.h"

namespace velmora::proto {

std::string missing_field_error(std::string_view key, const StrictValue& object) {
  // The error is placed at end_position, the closing brace, because a missing key has no position
  // of its own.
  return json_error_at("missing field `" + std::string(key) + "`", object.end_position);
}

std::string record_type_error(const StrictValue& value, const char* expecting) {
  return json_error_at("invalid type: " + describe_json_value(value) + ", expected " + expecting,
                       value.position);
}

Status check_array_length(const StrictValue& array, std::size_t total, bool short_allowed) {
  const std::size_t size = array.items.size();
  // Elements past `total` are refused at the first extra one. With total 3 and 5 elements, for
  // example, the error points at items[3].
  if (size > total) {
    return fail(json_error_at("invalid length " + std::to_string(size) +
                                  (short_allowed ? ", expected at most " : ", expected ") +
                                  std::to_string(total) + " elements",
                              array.items[total].position));
  }
  // A short array is refused only when the record does not allow one, and the error then points at
  // the closing bracket.
  if (!short_allowed && size < total) {
    return fail(json_error_at("invalid length " + std::to_string(size) + ", expected " +
                                  std::to_string(total) + " elements",
                              array.end_position));
  }
  return {};
}

Status take_text(StrictValue& v, std::string& out) {
  if (!v.is_string()) {
    return fail(json_error_at("invalid type: " + describe_json_value(v) + ", expected a string",
                              v.position));
  }
  // The text is moved rather than copied, so the same tree value must not be taken twice.
  out = std::move(v.text);
  return {};
}

Status take_flag(StrictValue& v, bool& out) {
  Result<bool> r = json_take_bool(v);
  if (!r) return fail(std::move(r).error());
  out = *r;
  return {};
}

Status take_u16(StrictValue& v, std::uint16_t& out) {
  // The type's maximum and its expectation text go to json_take_unsigned, which bounds the value
  // before the narrowing cast below.
  Result<std::uint64_t> r = json_take_unsigned(v, std::numeric_limits<std::uint16_t>::max(), kU16);
  if (!r) return fail(std::move(r).error());
  out = static_cast<std::uint16_t>(*r);
  return {};
}

Status take_u32(StrictValue& v, std::uint32_t& out) {
  Result<std::uint64_t> r = json_take_unsigned(v, std::numeric_limits<std::uint32_t>::max(), kU32);
  if (!r) return fail(std::move(r).error());
  out = static_cast<std::uint32_t>(*r);
  return {};
}

Status take_u64(StrictValue& v, std::uint64_t& out) {
  Result<std::uint64_t> r = json_take_unsigned(v, std::numeric_limits<std::uint64_t>::max(), kU64);
  if (!r) return fail(std::move(r).error());
  out = *r;
  return {};
}

Status take_i64(StrictValue& v, std::int64_t& out) {
  Result<std::int64_t> r = json_take_signed(v, kI64);
  if (!r) return fail(std::move(r).error());
  out = *r;
  return {};
}

Status take_optional_text(StrictValue& v, std::optional<std::string>& out) {
  // Null clears any earlier value, so both null and an absent key leave none when `out` starts
  // empty.
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_string()) {
    return fail(json_error_at(
        "invalid type: " + describe_json_value(v) + ", expected a string or null", v.position));
  }
  out = std::move(v.text);
  return {};
}

Status take_text_list(StrictValue& v, std::vector<std::string>& out) {
  if (!v.is_array()) {
    return fail(json_error_at(
        "invalid type: " + describe_json_value(v) + ", expected an array of strings", v.position));
  }
  // The list is built locally so that a bad element leaves `out` unchanged rather than half
  // filled.
  std::vector<std::string> list;
  list.reserve(v.items.size());
  for (StrictValue& item : v.items) {
    list.emplace_back();
    // Each element must be a string: ["a", 1] fails at the 1 with "expected a string".
    if (Status s = take_text(item, list.back()); !s) return s;
  }
  out = std::move(list);
  return {};
}

// The value is taken by const reference, so the generic value is built from the tree rather than
// moved out of it.
Status take_generic(const StrictValue& v, Json& out) {
  Result<Json> value = json_take_generic(v);
  if (!value) return fail(std::move(value).error());
  out = std::move(value).value();
  return {};
}

}  // namespace velmora::proto
