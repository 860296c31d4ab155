// Remote control of the background supervisor for the desktop window and the installer:
// start one detached, or ask it to stop and make sure it and its daemon are gone. (The
// window's own defaults for a stop are in node-app/supervisor/control.h; both keep the
// names they have always been called by, in namespace app.)
#pragma once

#include <chrono>
#include <string>

#include "base/result.h"

namespace velmora::app {

// Starts `velmora-node-app --background` (this program) detached, unless a live
// supervisor already serves the node home (then nothing is done). A left-over stop file
// is removed first so that it cannot end the new supervisor. Errors: the system's text
// when this program's path is unknown, or "cannot start the background runner: {error}".
Status start_supervisor();

// The same with the supervisor program given (the installer starts the installed one).
Status start_supervisor_program(const std::string& app_program);

// What stop_supervisor may kill, and how long it waits.
struct SupervisorStop {
  std::string home;                      // the node home
  std::string app_program;               // the supervisor's program file
  std::string node_program;              // the daemon's program file
  std::chrono::milliseconds wait{6000};  // for the supervisor to end by itself
  std::chrono::milliseconds step{200};
};

// Asks the live supervisor to stop (the stop file; it ends its daemon, giving it time to
// end its runs) and waits for it. What survives the wait is killed with its whole process
// tree, but only a process that runs the expected program (or the daemon while it is
// still the supervisor's child). Both supervisor files are removed at the end. Nothing
// happens without a live supervisor.
void stop_supervisor(const SupervisorStop& stop);

}  // namespace velmora::app
