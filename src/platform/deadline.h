// Deadlines on the steady clock that never wrap: a time limit too large for the clock
// saturates at the clock's end instead of landing in the past.
#pragma once

#include <chrono>
#include <cstdint>

namespace velmora::platform {

using SteadyTime = std::chrono::steady_clock::time_point;

// `start` plus `millis` milliseconds, or the clock's last point when that would overflow.
inline SteadyTime saturating_deadline(SteadyTime start, std::uint64_t millis) {
  using namespace std::chrono;
  const auto room = SteadyTime::max() - start;  // never negative for a real time point
  const auto room_ms = duration_cast<milliseconds>(room).count();
  if (room_ms < 0 || millis >= static_cast<std::uint64_t>(room_ms)) return SteadyTime::max();
  return start + milliseconds(static_cast<milliseconds::rep>(millis));
}

}  // namespace velmora::platform
