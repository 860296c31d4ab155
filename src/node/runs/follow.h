// Following a started worker to its end (the second half of a run, after the launch).
#pragma once

#include <chrono>

#include "core/proto/outcome.h"
#include "node/runs/runner.h"
#include "platform/process.h"

namespace velmora::node {

// Reads the worker's output until the worker has ended and both of its streams are
// closed, then reaps it and completes the outcome. `start` is when the time limit began.
proto::Outcome follow_worker(const RunContext& context, platform::Child child,
                             std::chrono::steady_clock::time_point start);

}  // namespace velmora::node
