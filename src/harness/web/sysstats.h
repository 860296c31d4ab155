// A snapshot of the machine and of this worker for the log panel's meters: load, processor
// share since the previous call by anyone, memory, swap, resident size, temperature,
// uptime, and whether the agent is busy. A source that cannot be read only makes its own
// values null.
#pragma once

#include <cstdint>

#include "base/json.h"
#include "harness/web/server_state.h"

namespace velmora::harness {

// The percentage of `busy` in `total`, one decimal, rounded half away from zero.
double busy_percent(std::uint64_t busy, std::uint64_t total);

// GET /api/sys, read below the server's proc and sys roots.
Json machine_stats_json(WebServer& server);

}  // namespace velmora::harness
