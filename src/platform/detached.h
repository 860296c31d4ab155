// Starting a program that outlives us: it is not our child (a double fork hands it to
// the system), leads a session of its own (no terminal hang-up reaches it), has its three
// standard streams on /dev/null and inherits no other descriptor.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace velmora::platform {

// Starts argv[0] (searched on PATH when it holds no "/") with the rest as its arguments
// and this process's environment, and returns once the program has been executed or has
// failed to. The error is the system's error text ("No such file or directory").
Status start_detached(const std::vector<std::string>& argv);

}  // namespace velmora::platform
