/*
 * Picks the pause before the daemon's next start from the previous pause and how the last run
 * went.
 */
#include "node-app/supervisor/backoff.h"

#include <algorithm>

namespace velmora::app {

std::chrono::seconds next_restart_delay(std::chrono::seconds current,
                                        std::chrono::milliseconds run_length, bool started,
                                        const BackoffRule& rule) {
  if (started && run_length > rule.long_run) return rule.first;
  // Short runs starting from 2 s give 4, 8, 16, 32, then 60, the cap.
  return std::min(current * 2, rule.max);
}

}  // namespace velmora::app
