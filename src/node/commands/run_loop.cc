#include "node/commands/run_loop.h"

#include <signal.h>

#include <cstdio>
#include <thread>

#include "base/url.h"
#include "core/link_url.h"
#include "core/nodelog.h"
#include "core/proto/from_node.h"
#include "node/link/connect.h"
#include "node/runs/runner.h"
#include "platform/env.h"
#include "platform/thread.h"

namespace velmora::node {
namespace {

using Clock = std::chrono::steady_clock;

void raise_stop_request(int) {
  // Only a lock-free atomic store: nothing else is safe inside a signal handler.
  process_stop_request().store(true);
}

// The host part of the server URL, for the session's messages about the server.
std::string server_host_of(const std::string& server) { return core::url_host(server); }

std::string delay_text(std::uint64_t delay_ms) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.1f", static_cast<double>(delay_ms) / 1000.0);
  return buffer;
}

const char* level_name(core::LogLevel level) {
  switch (level) {
    case core::LogLevel::quiet: return "Quiet";
    case core::LogLevel::verbose: return "Debug";
    case core::LogLevel::normal: break;
  }
  return "Info";
}

// Waits until `until` has passed or one of the flags is raised, checking every `tick`.
void wait_unless(const std::atomic<bool>& flag, Clock::time_point until,
                 std::chrono::milliseconds tick) {
  while (!flag.load() && Clock::now() < until) {
    std::this_thread::sleep_for(std::min<Clock::duration>(tick, until - Clock::now()));
  }
}

// The watcher body. `done` ends it when run_node returns without a stop, so that it
// never outlives the loop it serves.
void stop_watcher(StopFlag stop_flag, std::shared_ptr<std::atomic<bool>> done,
                  std::shared_ptr<Node> node, std::shared_ptr<ConnectionSlot> slot,
                  std::function<void(Node&)> cancel_runs, std::chrono::milliseconds tick) {
  try {
    while (!stop_flag->load()) {
      if (done->load()) return;
      std::this_thread::sleep_for(tick);
    }
    cancel_runs(*node);
    std::shared_ptr<core::Transport> link;
    {
      std::lock_guard<std::mutex> guard(slot->mutex);
      link = slot->link;
    }
    if (link) link->close();
  } catch (...) {
    // An escaping exception would end the whole process.
  }
}

// Cancelled runs record their outcome before the process ends, so that after a restart
// they are reported as cancelled rather than as cut short by the restart.
void wait_for_cancelled_runs(Node& node) {
  const Clock::time_point until = Clock::now() + std::chrono::seconds(5);
  while (running_run_count(node) > 0 && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void fill_default_hooks(RunLoopHooks& hooks) {
  if (!hooks.connect) hooks.connect = connect_transport;
  if (!hooks.session) hooks.session = run_node_session;
  if (!hooks.cancel_runs) hooks.cancel_runs = cancel_all_runs;
  if (!hooks.backoff_delay) {
    hooks.backoff_delay = [](std::uint32_t attempt) {
      return backoff_delay_ms(attempt, random_number());
    };
  }
}

}  // namespace

std::atomic<bool>& process_stop_request() {
  static std::atomic<bool> requested{false};
  static_assert(std::atomic<bool>::is_always_lock_free);
  return requested;
}

void install_stop_request_handlers() {
  (void)process_stop_request();  // made before any signal can arrive
  struct sigaction action {};
  action.sa_handler = raise_stop_request;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
}

void stop_request_watcher(StopFlag stop_flag, std::chrono::milliseconds tick) {
  try {
    while (!process_stop_request().load()) std::this_thread::sleep_for(tick);
    core::log_info("stopping");
  } catch (...) {
    // A watcher that cannot go on stops the daemon rather than leave it unstoppable.
    std::fputs("velmora-node: the stop watcher failed; stopping\n", stderr);
  }
  stop_flag->store(true);
}

Result<std::shared_ptr<Node>> make_node(const core::Settings& settings, const std::string& home) {
  NodeConfig config;
  config.node_id = settings.node_id;
  config.credential = settings.credential;
  config.labels = settings.labels;
  config.slots = settings.slots;
  config.agent_version = proto::kAgentVersion;
  if (!settings.server_key.empty()) config.server_key = settings.server_key;
  return open_node(std::move(config), Store{home});
}

std::optional<std::string> run_node(const core::Settings& settings, const std::string& home,
                                    StopFlag stop_flag, RunLoopHooks hooks) {
  fill_default_hooks(hooks);
  Result<std::shared_ptr<Node>> made = make_node(settings, home);
  if (!made) return made.error();
  std::shared_ptr<Node> node = std::move(*made);
  node->set_server_host(server_host_of(settings.server));
  Result<TlsConfigPtr> tls = tls_config_from_ca(settings.ca_file);
  if (!tls) return tls.error();

  auto slot = std::make_shared<ConnectionSlot>();
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread watcher = platform::start_thread(
      "stop watcher", [stop_flag, done, node, slot, cancel = hooks.cancel_runs, tick = hooks.tick] {
        stop_watcher(stop_flag, done, node, slot, cancel, tick);
      });
  auto finish = [&](std::optional<std::string> result) {
    done->store(true);
    watcher.join();
    return result;
  };

  std::uint32_t attempt = 0;
  while (!stop_flag->load()) {
    std::shared_ptr<core::Transport> link = hooks.connect(settings, *tls);
    {
      std::lock_guard<std::mutex> guard(slot->mutex);
      slot->link = link;
    }
    // The watcher may have looked at the slot just before this link was put there; it
    // would then never close it and the session would outlive the stop.
    if (stop_flag->load()) break;
    core::log_info("connecting to " + url_for_logs(settings.server) + " as '" +
                   settings.node_id + "'");
    Clock::time_point began = Clock::now();
    std::optional<SessionError> error = hooks.session(node, link);
    if (!error) {
      if (Clock::now() - began > hooks.long_session) {
        attempt = 0;
        core::log_warn("connection to the server ended");
      } else {
        ++attempt;
      }
    } else if (error->rejected) {
      hooks.cancel_runs(*node);
      link->interrupt();
      wait_for_cancelled_runs(*node);
      return finish(error->message);
    } else {
      // A link closed by the stop itself is no fault worth an ERROR line.
      if (!stop_flag->load()) core::log_error(error->message);
      ++attempt;
    }
    link->interrupt();
    if (stop_flag->load()) break;
    std::uint64_t delay = hooks.backoff_delay(attempt);
    core::log_info("reconnecting in " + delay_text(delay) + " s");
    wait_unless(*stop_flag, Clock::now() + std::chrono::milliseconds(delay), hooks.tick);
  }
  std::this_thread::sleep_for(hooks.stop_grace);
  wait_for_cancelled_runs(*node);
  return finish(std::nullopt);
}

Status run_daemon(const std::string& home, const Options& options) {
  Result<core::Settings> loaded = settings_with_options(home, options);
  if (!loaded) return fail(loaded.error());
  Result<core::Settings> settings = core::validate_settings(std::move(*loaded));
  if (!settings) return fail(settings.error());

  auto stop_flag = std::make_shared<std::atomic<bool>>(false);
  install_stop_request_handlers();
  platform::start_detached_thread("stop request", [stop_flag] {
    stop_request_watcher(stop_flag, std::chrono::milliseconds(100));
  });

  core::log_info("node '" + settings->node_id + "' starting \u00b7 " +
                 std::to_string(settings->slots) + " slot(s) \u00b7 data in " + home +
                 " \u00b7 log level " + level_name(core::log_level()) +
                 " (VELMORA_NODE_LOG=quiet|info|debug)");
  warn_if_unpinned(*settings);

  std::optional<std::string> error = run_node(*settings, home, stop_flag);
  if (!error) platform::exit_process(0);
  core::log_error(*error);
  platform::exit_process(3);
}

}  // namespace velmora::node
