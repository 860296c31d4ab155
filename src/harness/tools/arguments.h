// How the tools read a call's arguments beyond plain strings: one rule for every tool, so
// that a count, a port or a time limit given as -1, 2.5 or "10" is treated alike everywhere.
#pragma once

#include <cstdint>
#include <optional>

#include "base/json.h"

namespace velmora::harness {

// The value when it is a JSON integer of zero or more; anything else (absent, negative,
// fractional, a string, a boolean) counts as absent, so the tool's default applies.
std::optional<std::uint64_t> non_negative(const Json& value);

}  // namespace velmora::harness
