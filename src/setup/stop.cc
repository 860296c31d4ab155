#include <chrono>

#include "core/app_control.h"
#include "core/app_state.h"
#include "core/home.h"
#include "platform/stop.h"
#include "setup/setup.h"

namespace velmora::setup {

bool stop_running_node(const std::string& install_dir) {
  using namespace std::chrono_literals;
  // The same node home the daemon and the window use, so the stop file reaches the
  // supervisor that actually runs.
  const std::string home = core::resolve_node_home();
  const std::string app = install_dir + "/" + kAppProgram;
  const std::string node = install_dir + "/" + kNodeProgram;
  // A home that could not be found resolves to a relative folder: its files there are
  // someone else's, so only the kill below runs.
  const bool home_known = !home.empty() && home[0] == '/';
  const bool was_running = home_known && core::read_live_state(home).has_value();
  if (home_known) app::stop_supervisor(app::SupervisorStop{home, app, node, 5000ms, 200ms});
  // An open window, a supervisor of another node home, a daemon started by hand: only
  // processes of this user that run exactly our installed files.
  platform::kill_programs_at({app, node});
  if (home_known) core::remove_supervisor_files(home);
  return was_running;
}

}  // namespace velmora::setup
