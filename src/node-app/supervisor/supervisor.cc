#include "node-app/supervisor/supervisor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>

#include "core/app_state.h"
#include "core/home.h"
#include "node-app/supervisor/backoff.h"
#include "node-app/supervisor/node_log_writer.h"
#include "platform/env.h"
#include "platform/instance_lock.h"
#include "platform/process.h"
#include "platform/program_identity.h"

namespace velmora::app {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kNodeProgramName = "velmora-node";
// Reads left after the daemon ended: a grandchild still writing must not hold us forever.
constexpr int kMaxDrainReads = 256;

std::atomic<bool>& signal_stop() {
  static std::atomic<bool> requested{false};
  static_assert(std::atomic<bool>::is_always_lock_free);
  return requested;
}

void raise_signal_stop(int) { signal_stop().store(true); }

// SIGTERM (a service manager's stop, the installer) and SIGINT end the supervisor as the
// stop file does. Without SA_RESTART a waiting poll returns at once.
void install_stop_signals() {
  (void)signal_stop();
  struct sigaction action {};
  action.sa_handler = raise_signal_stop;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
}

std::uint64_t unix_seconds() {
  std::time_t now = std::time(nullptr);
  return now > 0 ? static_cast<std::uint64_t>(now) : 0;
}

bool is_regular_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

int poll_timeout(Clock::time_point until, milliseconds interval) {
  auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now());
  return static_cast<int>(std::clamp<milliseconds::rep>(left.count(), 0, interval.count()));
}

std::string ended_text(const platform::ExitStatus& status) {
  if (status.signaled) return "the node ended (" + status.describe() + ")";
  return "the node ended (exit code: " + status.describe() + ")";
}

class Supervisor {
 public:
  explicit Supervisor(const SupervisorOptions& options)
      : options_(options), log_(core::log_path(options.home), options.rotate_above) {}
  int run();

 private:
  enum class Watch { ended, stop, timeout };
  struct Daemon {
    platform::Child child;
    int exit_fd = -1;
    platform::ExitStatus status;
    bool status_known = true;
  };

  bool stop_wanted() const {
    return signal_stop().load() || core::stop_requested(options_.home);
  }
  int finish();
  bool run_daemon_once(bool& started);
  void end_daemon(Daemon& daemon);
  Watch watch(Daemon& daemon, bool stop_checks, Clock::time_point until);
  void relay_once(Daemon& daemon);
  void drain(Daemon& daemon);
  bool pause(std::chrono::seconds delay);

  const SupervisorOptions& options_;
  NodeLogWriter log_;
  core::State state_;
};

int Supervisor::finish() {
  log_.app_line("stopped");
  core::remove_supervisor_files(options_.home);
  return 0;
}

int Supervisor::run() {
  state_.runner_pid = static_cast<std::uint32_t>(::getpid());
  state_.started = unix_seconds();
  core::write_state(options_.home, state_);
  const BackoffRule rule{options_.first_delay, options_.max_delay, options_.long_run};
  std::chrono::seconds delay = options_.first_delay;
  for (;;) {
    log_.rotate_if_needed();
    log_.app_line("starting the node");
    const Clock::time_point started_at = Clock::now();
    bool started = false;
    if (!run_daemon_once(started)) return finish();
    state_.node_pid = 0;
    ++state_.restarts;
    core::write_state(options_.home, state_);
    auto ran = std::chrono::duration_cast<milliseconds>(Clock::now() - started_at);
    delay = next_restart_delay(delay, ran, started, rule);
    log_.app_line("starting it again in " + std::to_string(delay.count()) + " s");
    if (!pause(delay) || stop_wanted()) return finish();
  }
}

// One daemon run; false when a stop request ended it.
bool Supervisor::run_daemon_once(bool& started) {
  platform::ProcessSpec spec;
  spec.argv = {options_.node_program, "run"};
  // The daemon stops (as on SIGTERM: runs cancelled, outcomes recorded) when this process
  // ends, so a killed supervisor leaves no daemon behind on the home.
  spec.set_environment = {{"NO_COLOR", "1"},
                          {"VELMORA_NODE_SUPERVISOR_PID", std::to_string(::getpid())}};
  spec.stdin_mode = platform::Stream::kNull;
  spec.stdout_mode = platform::Stream::kPipe;
  spec.merge_stderr = true;
  Result<platform::Child> child = platform::spawn_process(spec);
  if (!child) {
    Result<std::string> shown = platform::find_program_on_path(options_.node_program);
    log_.app_line("cannot start " + (shown ? *shown : options_.node_program) + ": " +
                  child.error());
    return true;
  }
  started = true;
  state_.node_pid = static_cast<std::uint32_t>(child->pid);
  core::write_state(options_.home, state_);
  Daemon daemon{*child, platform::open_exit_watch(child->pid), {}, true};
  Watch outcome = watch(daemon, true, Clock::time_point::max());
  if (outcome == Watch::stop) end_daemon(daemon);
  drain(daemon);
  if (daemon.exit_fd >= 0) ::close(daemon.exit_fd);
  if (outcome == Watch::stop) return false;
  if (daemon.status_known) log_.app_line(ended_text(daemon.status));
  return true;
}

// SIGTERM lets the daemon cancel its runs and record their outcomes; what is still alive
// after the grace period is killed with everything it started.
void Supervisor::end_daemon(Daemon& daemon) {
  ::kill(daemon.child.pid, SIGTERM);
  if (watch(daemon, false, Clock::now() + options_.stop_grace) == Watch::ended) {
    platform::kill_process_tree(daemon.child.pid, false);  // leftovers of its group
    return;
  }
  platform::kill_process_tree(daemon.child.pid);
}

Supervisor::Watch Supervisor::watch(Daemon& daemon, bool stop_checks, Clock::time_point until) {
  for (;;) {
    if (stop_checks && stop_wanted()) return Watch::stop;
    pollfd fds[2];
    nfds_t count = 0;
    if (daemon.child.stdout_fd >= 0) fds[count++] = {daemon.child.stdout_fd, POLLIN, 0};
    if (daemon.exit_fd >= 0) fds[count++] = {daemon.exit_fd, POLLIN, 0};
    int ready = ::poll(fds, count, poll_timeout(until, options_.poll_interval));
    if (ready < 0 && errno != EINTR) return Watch::timeout;
    if (ready > 0 && daemon.child.stdout_fd >= 0 && fds[0].revents != 0) relay_once(daemon);
    Result<std::optional<platform::ExitStatus>> ended = platform::poll_exit(daemon.child.pid);
    if (!ended) {
      // The child cannot be waited for: it counts as ended, with nothing known of how.
      daemon.status_known = false;
      return Watch::ended;
    }
    if (ended->has_value()) {
      daemon.status = **ended;
      return Watch::ended;
    }
    if (Clock::now() >= until) return Watch::timeout;
  }
}

void Supervisor::relay_once(Daemon& daemon) {
  char buffer[65536];
  ssize_t n = ::read(daemon.child.stdout_fd, buffer, sizeof buffer);
  if (n > 0) {
    log_.relay(std::string_view(buffer, static_cast<std::size_t>(n)));
  } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
    ::close(daemon.child.stdout_fd);
    daemon.child.stdout_fd = -1;
  }
}

// What the daemon wrote before it ended; a descendant that keeps the pipe open is not
// waited for.
void Supervisor::drain(Daemon& daemon) {
  if (daemon.child.stdout_fd >= 0) {
    ::fcntl(daemon.child.stdout_fd, F_SETFL, O_NONBLOCK);
    for (int i = 0; i < kMaxDrainReads && daemon.child.stdout_fd >= 0; ++i) {
      pollfd fd{daemon.child.stdout_fd, POLLIN, 0};
      if (::poll(&fd, 1, 0) <= 0) break;
      relay_once(daemon);
    }
    if (daemon.child.stdout_fd >= 0) ::close(daemon.child.stdout_fd);
    daemon.child.stdout_fd = -1;
  }
  log_.flush_partial();
}

// The pause before the next start; false when a stop request came during it.
bool Supervisor::pause(std::chrono::seconds delay) {
  const Clock::time_point until = Clock::now() + delay;
  while (Clock::now() < until) {
    if (stop_wanted()) return false;
    ::poll(nullptr, 0, poll_timeout(until, options_.poll_interval));
  }
  return true;
}

}  // namespace

std::string node_exe_path() {
  if (std::optional<std::string> configured = platform::env_text("VELMORA_NODE_PROGRAM");
      configured && !configured->empty()) {
    return *configured;
  }
  if (Result<std::string> self = platform::current_program_path()) {
    std::string beside = self->substr(0, self->rfind('/') + 1) + kNodeProgramName;
    if (is_regular_file(beside)) return beside;
  }
  return kNodeProgramName;
}

std::string node_home() { return core::resolve_node_home(); }

SupervisorOptions default_supervisor_options() {
  SupervisorOptions options;
  options.home = node_home();
  options.node_program = node_exe_path();
  return options;
}

int run_supervisor(const SupervisorOptions& options) {
  ::tzset();
  platform::ignore_sigpipe();
  install_stop_signals();
  core::create_app_dir(options.home);
  // A second supervisor of the same home leaves at once: two daemons must never share one
  // credential and one runs folder.
  Result<platform::InstanceLock> lock = platform::InstanceLock::acquire(core::lock_path(options.home));
  if (!lock) return 0;
  core::remove_stop_request(options.home);
  try {
    return Supervisor(options).run();
  } catch (...) {
    return 1;
  }
}

int run_supervisor() { return run_supervisor(default_supervisor_options()); }

}  // namespace velmora::app
