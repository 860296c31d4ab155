// The wall clock in whole seconds since 1970: the unit and epoch that signed messages'
// expiry and the record's timestamps are compared in.
#include <gtest/gtest.h>
#include <time.h>

#include <cstdint>

#include "base/clock.h"

namespace velmora {
namespace {

std::uint64_t realtime_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::uint64_t>(now.tv_sec);
}

TEST(Clock, UnixNowCountsWholeSecondsOfTheRealTimeClock) {
  const std::uint64_t before = realtime_seconds();
  const std::uint64_t now = unix_now();
  const std::uint64_t after = realtime_seconds();
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
}

}  // namespace
}  // namespace velmora
