/*
 * Reads the system clock as whole Unix seconds.
 */
#include "base/clock.h"

#include <chrono>

namespace velmora {

std::uint64_t unix_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  // A clock set before 1970 gives a negative count, which is clamped to 0.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace velmora
