/*
 * Fills a SupervisorStop with this program's node home, its own path and the daemon's path, and
 * stops the supervisor with them.
 */
#include "node-app/supervisor/control.h"

#include "core/home.h"
#include "node-app/supervisor/supervisor.h"
#include "platform/program_identity.h"

namespace velmora::app {

SupervisorStop default_supervisor_stop() {
  SupervisorStop stop;
  stop.home = core::resolve_node_home();
  Result<std::string> program = platform::current_program_path();
  // An own path that cannot be found is left empty.
  stop.app_program = program ? *program : std::string();
  stop.node_program = node_exe_path();
  return stop;
}

void stop_supervisor() { stop_supervisor(default_supervisor_stop()); }

}  // namespace velmora::app
