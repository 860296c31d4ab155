#include "node/commands/run_loop.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <thread>

#include "base/file_io.h"
#include "base/text.h"
#include "base/url.h"
#include "base/utf8.h"
#include "core/link_url.h"
#include "core/nodelog.h"
#include "core/proto/from_node.h"
#include "node/link/connect.h"
#include "node/runs/runner.h"
#include "platform/env.h"
#include "platform/instance_lock.h"
#include "platform/thread.h"

namespace velmora::node {
namespace {

using Clock = std::chrono::steady_clock;

// The process's stop token, made before the handlers are installed; the handler only
// requests it (an atomic exchange and a write(2), as the token has no children).
const StopToken* g_process_stop = nullptr;

void raise_stop_request(int) {
  const int saved_errno = errno;
  if (g_process_stop != nullptr) g_process_stop->request();
  errno = saved_errno;
}

// Sleeps until one of the two tokens is requested.
void wait_for_either(const StopToken& a, const StopToken& b) {
  while (!a.requested() && !b.requested()) {
    pollfd entries[2] = {{a.fd(), POLLIN, 0}, {b.fd(), POLLIN, 0}};
    // A token without a descriptor (-1, ignored by poll) is looked at every few ms.
    ::poll(entries, 2, a.fd() < 0 || b.fd() < 0 ? 5 : -1);
  }
}

// The stop as the loop and its watcher share it: the request, and the two events that end
// the watcher's wait or follow its actions.
struct LoopStop {
  StopToken requested;
  StopToken done;     // run_node returns; the watcher must end
  StopToken handled;  // the watcher has cancelled the runs and closed the link
};

// The host part of the server URL, for the session's messages about the server.
std::string server_host_of(const std::string& server) { return core::url_host(server); }

std::string delay_text(std::uint64_t delay_ms) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.1f", static_cast<double>(delay_ms) / 1000.0);
  return buffer;
}

const char* level_name(core::LogLevel level) {
  switch (level) {
    case core::LogLevel::quiet:
      return "Quiet";
    case core::LogLevel::verbose:
      return "Debug";
    case core::LogLevel::normal:
      break;
  }
  return "Info";
}

// The watcher body. It ends without acting when run_node returns without a stop, so that
// it never outlives the loop it serves.
void stop_watcher(std::shared_ptr<LoopStop> stop, std::shared_ptr<Node> node,
                  std::shared_ptr<ConnectionSlot> slot, std::function<void(Node&)> cancel_runs) {
  try {
    wait_for_either(stop->requested, stop->done);
    if (stop->requested.requested()) {
      cancel_runs(*node);
      std::shared_ptr<core::Transport> link;
      {
        MutexLock guard(slot->mutex);
        link = slot->link;
      }
      if (link) link->close();
    }
  } catch (...) {
    // An escaping exception would end the whole process.
  }
  stop->handled.request();
}

// Cancelled runs record their outcome before the process ends, so that after a restart
// they are reported as cancelled rather than as cut short by the restart. Every outcome
// recorded bumps the node's send signal, which is what this sleeps on.
void wait_for_cancelled_runs(Node& node) {
  const Clock::time_point until = Clock::now() + std::chrono::seconds(5);
  for (;;) {
    const std::uint32_t seen = node.send_signal().read();
    if (running_run_count(node) == 0) return;
    const Clock::time_point now = Clock::now();
    if (now >= until) return;
    node.send_signal().wait_change(seen, std::chrono::ceil<std::chrono::milliseconds>(until - now));
  }
}

void fill_default_hooks(RunLoopHooks& hooks) {
  if (!hooks.connect) {
    hooks.connect = [](const core::Settings& settings, TlsConfigPtr tls, std::string& address) {
      return connect_transport(settings, std::move(tls), &address);
    };
  }
  if (!hooks.session) hooks.session = run_node_session;
  if (!hooks.cancel_runs) hooks.cancel_runs = cancel_all_runs;
  if (!hooks.backoff_delay) {
    hooks.backoff_delay = [](std::uint32_t attempt) {
      return backoff_delay_ms(attempt, random_number());
    };
  }
}

}  // namespace

const StopToken& process_stop_request() {
  static const StopToken token;
  return token;
}

Status install_stop_request_handlers() {
  g_process_stop = &process_stop_request();  // made before any signal can arrive
  struct sigaction action {};
  action.sa_handler = raise_stop_request;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  // A closed terminal (an SSH login that ended) stops the daemon the same clean way, unless
  // whoever started it asked for the daemon to outlive the terminal (nohup ignores SIGHUP).
  struct sigaction hangup {};
  if (::sigaction(SIGHUP, nullptr, &hangup) != 0 || hangup.sa_handler != SIG_IGN)
    ::sigaction(SIGHUP, &action, nullptr);
  return {};
}

void stop_request_watcher(StopToken loop_stop) {
  try {
    const StopToken& process = process_stop_request();
    while (!process.wait_for(std::chrono::hours(24))) {
    }
    core::log_info("stopping");
  } catch (...) {
    // A watcher that cannot go on stops the daemon rather than leave it unstoppable.
    std::fputs("velmora-node: the stop watcher failed; stopping\n", stderr);
  }
  loop_stop.request();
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

namespace {

// Connects, runs a session and connects again after a pause until the stop is requested
// (success). A server that rejects the node ends it at once, with its runs cancelled: the
// rejection is returned.
Status serve_until_stopped(const core::Settings& settings, const std::shared_ptr<Node>& node,
                           const TlsConfigPtr& tls, ConnectionSlot& slot,
                           const StopToken& stop_request, RunLoopHooks& hooks) {
  std::uint32_t attempt = 0;
  while (!stop_request.requested()) {
    std::string address = url_for_logs(settings.server);
    std::shared_ptr<core::Transport> link = hooks.connect(settings, tls, address);
    {
      MutexLock guard(slot.mutex);
      slot.link = link;
    }
    // The watcher may have looked at the slot just before this link was put there; it
    // would then never close it and the session would outlive the stop.
    if (stop_request.requested()) break;
    core::log_info("connecting to " + address + " as '" + settings.node_id + "'");
    Clock::time_point began = Clock::now();
    Status ended = hooks.session(node, link);
    if (ended) {
      if (Clock::now() - began > hooks.long_session) {
        attempt = 0;
        core::log_warn("connection to the server ended");
      } else {
        ++attempt;
      }
    } else if (ended.error_kind() == core::kRejected) {
      hooks.cancel_runs(*node);
      link->interrupt();
      wait_for_cancelled_runs(*node);
      return ended;
    } else {
      // A link closed by the stop itself is no fault worth an ERROR line.
      if (!stop_request.requested()) core::log_error(ended.error());
      ++attempt;
    }
    link->interrupt();
    if (stop_request.requested()) break;
    std::uint64_t delay = hooks.backoff_delay(attempt);
    core::log_info("reconnecting in " + delay_text(delay) + " s");
    stop_request.wait_for(std::chrono::milliseconds(delay));
  }
  return {};
}

}  // namespace

Status run_node(const core::Settings& settings, const std::string& home, StopToken stop_request,
                RunLoopHooks hooks) {
  fill_default_hooks(hooks);
  Result<std::shared_ptr<Node>> made = make_node(settings, home);
  if (!made) return std::move(made).failure();
  std::shared_ptr<Node> node = std::move(*made);
  node->set_server_host(server_host_of(settings.server));
  Result<TlsConfigPtr> tls = tls_config_from_ca(settings.ca_file);
  if (!tls) return std::move(tls).failure();

  auto slot = std::make_shared<ConnectionSlot>();
  auto stop = std::make_shared<LoopStop>();
  stop->requested = stop_request;
  std::thread watcher = platform::start_thread(
      "stop watcher",
      [stop, node, slot, cancel = hooks.cancel_runs] { stop_watcher(stop, node, slot, cancel); });
  auto finish = [&](Status result) {
    stop->done.request();
    watcher.join();
    return result;
  };

  if (Status served = serve_until_stopped(settings, node, *tls, *slot, stop_request, hooks);
      !served)
    return finish(std::move(served));
  stop->handled.wait_for(hooks.stop_grace);
  wait_for_cancelled_runs(*node);
  return finish({});
}

std::string daemon_lock_path(const std::string& home) { return join_path(home, "daemon.lock"); }

namespace {

// What a second daemon on the home is told before it leaves: the holder's process id as
// the lock file names it, when it still does.
[[noreturn]] void leave_held_home(const std::string& home, const std::string& path,
                                  const std::string& error, bool held) {
  std::string holder = "unknown";
  if (Result<std::string> text = read_file(path)) {
    std::string_view pid = trim(*text);
    if (!pid.empty() && pid.find_first_not_of("0123456789") == std::string_view::npos)
      holder = std::string(pid);
  }
  const std::string line = held ? "error: another velmora-node is already running on the home " +
                                      home + " (pid " + holder +
                                      "); stop it before starting this one\n"
                                : "error: cannot lock the home " + home + ": " + error + "\n";
  (void)write_all(2, line);
  platform::exit_process(1);
}

bool held_by_another(const Result<platform::InstanceLock>& lock) {
  return !lock && lock.error().ends_with(" is held by another process");
}

// Names this process in the lock file, through a descriptor of its own: the lock belongs to
// the one it was taken on.
void name_holder(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    (void)!::ftruncate(fd, 0);
    (void)write_all(fd, std::to_string(::getpid()) + "\n");
    ::close(fd);
  }
}

// The home held for the daemon's life: its lock file, which the supervisor and the
// uninstaller look at and which names the holder's process id for a second daemon's
// message, and the home folder itself. A lock file can be deleted while the daemon runs, and
// a second daemon would then make a new one and lock it; the folder's lock cannot go that
// way. A file system without locks on folders keeps the file's lock alone. Ends the process
// (exit 1) when another daemon holds the home.
struct HeldHome {
  platform::InstanceLock file;
  std::optional<platform::InstanceLock> folder;
};

HeldHome hold_home(const std::string& home) {
  (void)create_directories(home, 0700);
  const std::string path = daemon_lock_path(home);
  Result<platform::InstanceLock> folder = platform::InstanceLock::acquire_folder(home);
  if (held_by_another(folder)) leave_held_home(home, path, folder.error(), true);
  Result<platform::InstanceLock> lock = platform::InstanceLock::acquire(path);
  if (!lock) leave_held_home(home, path, lock.error(), platform::instance_lock_held(path));
  name_holder(path);
  HeldHome held{std::move(*lock), std::nullopt};
  if (folder) held.folder = std::move(*folder);
  return held;
}

// Notices a lock file that was removed or replaced while the daemon runs, and makes it
// again, so that what looks at the file (the supervisor, the uninstaller, a second daemon's
// message) sees this daemon; says so once.
void keep_lock_file(HeldHome& held, const std::string& home, const StopToken& stop) {
  const std::string path = daemon_lock_path(home);
  bool told = false;
  while (!stop.wait_for(std::chrono::seconds(2))) {
    if (held.file.holds_path(path)) {
      told = false;
      continue;
    }
    Result<platform::InstanceLock> again = platform::InstanceLock::acquire(path);
    if (again) {
      name_holder(path);
      held.file = std::move(*again);
      core::log_warn("the lock file " + path +
                     " was removed while this daemon ran; it is made again");
      continue;
    }
    if (!told) {
      core::log_error("the lock file " + path + " was removed while this daemon ran and " +
                      "cannot be made again (" + again.error() +
                      "); a second velmora-node may not see that this one runs on the home");
      told = true;
    }
  }
}

// A daemon started by a supervisor ends with it: the end of the supervisor is a stop
// request, so that the runs are cancelled and their outcomes recorded, and a window that
// starts a new supervisor finds no daemon left over on the home.
void stop_with_supervisor() {
  std::optional<std::string> parent = platform::env_text(kParentPidVariable);
  if (!parent) return;
  ::unsetenv(kParentPidVariable);
  const long expected = std::strtol(parent->c_str(), nullptr, 10);
  if (expected <= 1) return;
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  // The supervisor may have ended before the request took hold.
  if (::getppid() != static_cast<pid_t>(expected)) ::kill(::getpid(), SIGTERM);
}

}  // namespace

Status run_daemon(const std::string& home, const Options& options) {
  Result<core::Settings> loaded = settings_with_options(home, options);
  if (!loaded) return fail(loaded.error());
  Result<core::Settings> settings = core::validate_settings(std::move(*loaded));
  if (!settings) return fail(settings.error());

  static HeldHome home_lock = hold_home(home);
  if (Status installed = install_stop_request_handlers(); !installed) {
    core::log_error(installed.error());
    platform::exit_process(1);
  }
  stop_with_supervisor();
  StopToken stop;
  platform::start_detached_thread("stop request", [stop] { stop_request_watcher(stop); });
  platform::start_detached_thread("home lock", [stop, home] {
    try {
      keep_lock_file(home_lock, home, stop);
    } catch (...) {
      // Only the lock file's repair ends; the home's folder stays locked.
    }
  });

  core::log_info("node '" + settings->node_id + "' starting \u00b7 " +
                 std::to_string(settings->slots) + " slot(s) \u00b7 data in " + home +
                 " \u00b7 log level " + level_name(core::log_level()) +
                 " (VELMORA_NODE_LOG=quiet|info|debug)");
  warn_if_unpinned(*settings);

  Status ran = run_node(*settings, home, stop);
  if (ran) platform::exit_process(0);
  core::log_error(ran.error());
  platform::exit_process(3);
}

}  // namespace velmora::node
