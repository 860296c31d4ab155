// Named points of the daemon's work where a crash matters most (between a job's receipt
// and its launch, between a run's end and its outcome, during the clean-up of a confirmed run,
// while a restart closes a run). Whole-program tests name one in
// VELMORA_NODE_TEST_STOP_AT and the daemon kills itself there with SIGKILL, so that a crash
// meets that exact point instead of wherever a timer happened to fall. Without the variable
// a point costs one comparison.
#pragma once

#include <string_view>

namespace velmora::node {

inline constexpr std::string_view kStopAfterReceipt = "after-receipt";    // receipt on disk
inline constexpr std::string_view kStopAfterRemember = "after-remember";  // replay record too
inline constexpr std::string_view kStopBeforeLaunch = "before-launch";    // job thread at work
inline constexpr std::string_view kStopInCleanup = "in-cleanup";  // confirmed run moved away
// A run ended (its last event written) and its outcome not yet recorded.
inline constexpr std::string_view kStopBeforeOutcome = "before-outcome";
// A restart wrote a run's closing error line and not yet its outcome.
inline constexpr std::string_view kStopBeforeRestartOutcome = "before-restart-outcome";

// Ends the process at once (SIGKILL, no clean-up) when `name` is the point the environment
// names.
void stop_point(std::string_view name);

}  // namespace velmora::node
