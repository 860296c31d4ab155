// `velmora-node run`: the node's life. The daemon holds its home for its whole life (one
// daemon per home). The shared node state is built once; then one session per connection,
// reconnecting with a jittered exponential back-off, until a stop is requested (SIGTERM,
// SIGINT or SIGHUP, or the end of the supervisor that started it: exit 0) or the server
// rejects the node (exit 3).
//
// Threads: the loop runs on the calling thread; `stop_watcher` runs beside it for the
// whole of run_node and turns a requested stop into two actions, cancel every run, then
// close the current link, so that the session returns and the loop can end. Every wait
// here blocks until its event (a stop, the loop's end, a run's outcome) or its deadline;
// an idle daemon is woken only by its link.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/mutex.h"
#include "base/result.h"
#include "base/stop_token.h"
#include "core/settings.h"
#include "core/transport.h"
#include "node/commands/options.h"
#include "node/link/tls.h"
#include "node/session/session.h"
#include "node/state/state.h"

namespace velmora::node {

// The process's own stop, requested by SIGTERM, SIGINT and SIGHUP once the handlers are
// installed; never taken back. It has no children, so that the handler may request it.
const StopToken& process_stop_request();

// Handlers that request process_stop_request.
Status install_stop_request_handlers();

// Thread body: sleeps until the process's stop was requested, then logs "stopping" and
// requests `loop_stop` (which may have children: the handler could not request it).
void stop_request_watcher(StopToken loop_stop);

// The current link, shared between the loop (which replaces it) and the stop watcher
// (which closes it). The mutex is held only to replace or copy the pointer.
struct ConnectionSlot {
  Mutex mutex;
  std::shared_ptr<core::Transport> link VELMORA_GUARDED_BY(mutex);
};

// Opens the node state of `home` for validated settings.
Result<std::shared_ptr<Node>> make_node(const core::Settings& settings, const std::string& home);

// What run_node does at each step; tests replace the network and the waits.
struct RunLoopHooks {
  // Sets `address` (which starts as the configured server) to the address of the link in
  // use.
  std::function<std::shared_ptr<core::Transport>(const core::Settings&, TlsConfigPtr,
                                                 std::string& address)>
      connect;
  std::function<Status(std::shared_ptr<Node>, std::shared_ptr<core::Transport>)> session;
  std::function<void(Node&)> cancel_runs;
  // The delay before the next connection after `attempt` short or failed ones.
  std::function<std::uint64_t(std::uint32_t attempt)> backoff_delay;
  std::chrono::milliseconds long_session{2000};  // longer sessions reset the back-off
  // The longest wait for the stop's own actions (runs cancelled, link closed) before the
  // loop waits for the cancelled runs to record their outcomes.
  std::chrono::milliseconds stop_grace{300};
};

// Runs sessions until `stop_flag` is raised (success) or an error ends the loop: the node
// state or the CA file cannot be prepared, or the server rejected the node (its runs are
// cancelled first; the error keeps the kind core::kRejected).
Status run_node(const core::Settings& settings, const std::string& home, StopToken stop,
                RunLoopHooks hooks = {});

// The lock file that makes one daemon per home; it holds the running daemon's process id.
std::string daemon_lock_path(const std::string& home);

// The environment variable in which a supervisor gives its daemon its own process id: the
// daemon then stops (as on SIGTERM) when that process ends.
inline constexpr const char* kParentPidVariable = "VELMORA_NODE_SUPERVISOR_PID";

// The `run` command. Returns only the errors of its settings (the entry prints them and
// exits 2); otherwise it ends the process: 0 when stopped, 1 when another daemon holds the
// home, 3 when the loop failed.
Status run_daemon(const std::string& home, const Options& options);

}  // namespace velmora::node
