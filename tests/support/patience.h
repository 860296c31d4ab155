// How long a test waits for something that is bound to happen: a message, a run's end, a
// process's exit. Every such wait ends as soon as it happens; this bound only stops a test
// whose component is broken, so it is long enough for a machine loaded many times over
// under a sanitizer, and shorter than the test run's own limit for one test (300 s) so
// that a miss still says which wait it was.
#pragma once

#include <chrono>

namespace velmora::testing {

inline constexpr std::chrono::milliseconds kEventWait = std::chrono::minutes(4);

}  // namespace velmora::testing
