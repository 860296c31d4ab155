// The wall clock as the system's records and signed messages count it.
#pragma once

#include <cstdint>

namespace velmora {

// Whole seconds since 1970-01-01 UTC; 0 when the clock reads earlier.
std::uint64_t unix_now();

}  // namespace velmora
