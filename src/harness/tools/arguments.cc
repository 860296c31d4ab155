/*
 * Reads a JSON value as a count of zero or more, accepting both the unsigned and the non-negative
 * signed integer forms.
 */
#include "harness/tools/arguments.h"

namespace velmora::harness {

std::optional<std::uint64_t> non_negative(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

}  // namespace velmora::harness
