// The background supervisor: keeps `velmora-node run` alive until asked to stop.
#pragma once

namespace velmora::app {

// Runs the supervisor until its stop file appears; the process exit code.
int run_supervisor();

}  // namespace velmora::app
