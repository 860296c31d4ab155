#include "core/app_control.h"

#include <thread>

#include "core/app_state.h"
#include "core/home.h"
#include "platform/detached.h"
#include "platform/instance_lock.h"
#include "platform/process.h"
#include "platform/program_identity.h"

namespace velmora::app {
namespace {

// Waits until the supervisor has let go of its lock and its process is gone, or the time
// is up.
bool wait_for_supervisor_end(const SupervisorStop& stop, const core::State& state) {
  const auto deadline = std::chrono::steady_clock::now() + stop.wait;
  const std::string lock = core::lock_path(stop.home);
  const auto runner = static_cast<pid_t>(state.runner_pid);
  while (platform::instance_lock_held(lock) || platform::process_is(runner, stop.app_program)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(stop.step);
  }
  return true;
}

// The survivors of a stop that timed out: the supervisor's tree (its daemon and the
// daemon's runs with it), or a daemon left alone; each only when it runs our program.
void kill_survivors(const SupervisorStop& stop, const core::State& state) {
  const auto runner = static_cast<pid_t>(state.runner_pid);
  const auto node = static_cast<pid_t>(state.node_pid);
  const bool runner_is_ours = platform::process_is(runner, stop.app_program);
  if (node > 0 && (platform::process_is(node, stop.node_program) ||
                   (runner_is_ours && platform::process_parent(node) == runner))) {
    platform::kill_process_tree(node, false);
  }
  if (runner_is_ours) platform::kill_process_tree(runner, false);
}

}  // namespace

Status start_supervisor() {
  Result<std::string> program = platform::current_program_path();
  if (!program) return fail(program.error());
  return start_supervisor_program(*program);
}

Status start_supervisor_program(const std::string& app_program) {
  const std::string home = core::resolve_node_home();
  if (core::read_live_state(home)) return {};
  core::remove_stop_request(home);
  Status started = platform::start_detached({app_program, "--background"});
  if (!started) return fail("cannot start the background runner: " + started.error());
  return {};
}

void stop_supervisor(const SupervisorStop& stop) {
  std::optional<core::State> state = core::read_live_state(stop.home);
  if (!state) return;
  core::write_stop_request(stop.home);
  if (!wait_for_supervisor_end(stop, *state)) {
    // The daemon may have been started again meanwhile: the file holds the latest one.
    kill_survivors(stop, core::read_state_file(stop.home).value_or(*state));
  }
  core::remove_supervisor_files(stop.home);
}

}  // namespace velmora::app
