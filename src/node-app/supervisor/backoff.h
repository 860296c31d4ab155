// The pause before the daemon is started again.
#pragma once

#include <chrono>

namespace velmora::app {

struct BackoffRule {
  std::chrono::seconds first{2};
  std::chrono::seconds max{60};
  std::chrono::milliseconds long_run{60000};  // a run longer than this resets the pause
};

// The pause after a daemon run that lasted `run_length` (a failed start counts as a short
// run): the first pause after a run longer than `long_run`, else double the current pause,
// at most `max`. A run of exactly `long_run` is short.
std::chrono::seconds next_restart_delay(std::chrono::seconds current,
                                        std::chrono::milliseconds run_length, bool started,
                                        const BackoffRule& rule = {});

}  // namespace velmora::app
