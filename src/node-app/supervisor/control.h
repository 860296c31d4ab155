// Stopping the background supervisor from this program (the window): the shared controls
// in core/app_control.h with this program's defaults.
#pragma once

#include "core/app_control.h"

namespace velmora::app {

// For this program: the node home, this program, node_exe_path().
SupervisorStop default_supervisor_stop();

// stop_supervisor(default_supervisor_stop()).
void stop_supervisor();

}  // namespace velmora::app
