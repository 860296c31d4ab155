#include "node-app/supervisor/supervisor.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string_view>
#include <thread>

#include "base/file_io.h"
#include "base/stop_token.h"
#include "core/app_state.h"
#include "core/app_update.h"
#include "core/home.h"
#include "core/settings.h"
#include "node-app/supervisor/backoff.h"
#include "node-app/supervisor/node_log_writer.h"
#include "platform/env.h"
#include "platform/instance_lock.h"
#include "platform/process.h"
#include "platform/program_identity.h"
#include "platform/run_child.h"
#include "platform/thread.h"

namespace velmora::app {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kNodeProgramName = "velmora-node";
// How long the daemon's output is still read after it ended: a grandchild still writing
// must not hold us forever.
constexpr milliseconds kReadAfterEnd{200};

// The one stop request of this process: SIGTERM, SIGINT and the stop file all end in it,
// and every wait of the supervisor watches it.
const StopToken& stop_token() {
  static const StopToken token;
  return token;
}

// Only an atomic exchange and a write(): safe in a signal handler.
void raise_signal_stop(int) {
  const int saved = errno;
  stop_token().request();
  errno = saved;
}

// SIGTERM (a service manager's stop, the installer) and SIGINT end the supervisor as the
// stop file does.
void install_stop_signals() {
  (void)stop_token();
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

// Waits up to `wait` for the stop request (or a signal); true when it came.
bool wait_for_stop(milliseconds wait) {
  pollfd entry{stop_token().fd(), POLLIN, 0};
  const auto left = std::max<milliseconds::rep>(wait.count(), 0);
  ::poll(&entry, 1, static_cast<int>(std::min<milliseconds::rep>(left, 60000)));
  return stop_token().requested();
}

std::string ended_text(const platform::ExitStatus& status) {
  if (status.signaled) return "the node ended (" + status.describe() + ")";
  return "the node ended (exit code: " + status.describe() + ")";
}

// The daemon cannot do anything before this computer is connected: it would only end at
// once, again and again. Connected means the settings name the server and hold the node's
// credential.
bool node_enrolled(const std::string& home) {
  const core::Settings settings = core::load_settings(home);
  return !settings.server.empty() && !settings.credential.empty();
}

// What a change of the settings file looks like without reading it.
struct FileMark {
  bool exists = false;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const FileMark&) const = default;
};

FileMark file_mark(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {};
  return {true, st.st_ino, st.st_size,
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

constexpr const char* kNotEnrolledText =
    "the node is not connected to a Velmora server yet, so it is not started: open the "
    "Velmora Node window (velmora-node-app) and connect this computer with the one-time "
    "code from the Nodes page of your server, or run velmora-node login --server URL "
    "--enroll CODE; the node starts as soon as it is connected";

class Supervisor {
 public:
  explicit Supervisor(const SupervisorOptions& options)
      : options_(options), log_(core::log_path(options.home), options.rotate_above) {}
  int run();

 private:
  bool stop_wanted() const { return stop_token().requested(); }
  int finish();
  int run_daemons();
  void watch_stop_file();
  bool run_daemon_once(bool& started);
  bool pause(std::chrono::seconds delay);
  bool wait_for_enrolment();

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
  // The stop file gives no descriptor to wait on: a helper looks at it every poll interval
  // and turns it into the stop request.
  std::thread watcher = platform::start_thread("stop file", [this] { watch_stop_file(); });
  struct Joined {
    std::thread& thread;
    ~Joined() {
      stop_token().request();  // the supervisor ends: so does the helper
      thread.join();
    }
  } joined{watcher};
  return run_daemons();
}

void Supervisor::watch_stop_file() {
  while (!stop_token().requested()) {
    if (core::stop_requested(options_.home)) {
      stop_token().request();
      return;
    }
    wait_for_stop(options_.poll_interval);
  }
}

int Supervisor::run_daemons() {
  state_.runner_pid = static_cast<std::uint32_t>(::getpid());
  state_.started = unix_seconds();
  core::write_state(options_.home, state_);
  const BackoffRule rule{options_.first_delay, options_.max_delay, options_.long_run};
  std::chrono::seconds delay = options_.first_delay;
  for (;;) {
    if (!wait_for_enrolment()) return finish();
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

// Returns at once on a connected node; otherwise says once why the node does not run and
// how to connect it, then looks at the settings file until the node is connected (true)
// or a stop request comes (false). The file is read again only when it changed.
bool Supervisor::wait_for_enrolment() {
  if (node_enrolled(options_.home)) return true;
  log_.app_line(kNotEnrolledText);
  std::fprintf(stderr, "velmora-node-app: %s\n", kNotEnrolledText);
  const std::string settings = core::config_path(options_.home);
  FileMark seen = file_mark(settings);
  for (;;) {
    if (wait_for_stop(options_.enrolment_poll)) return false;
    const FileMark now = file_mark(settings);
    if (now == seen) continue;
    seen = now;
    if (node_enrolled(options_.home)) {
      log_.app_line("the node is connected now");
      return true;
    }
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
  platform::RunChildOptions run;
  // A stop gives the daemon SIGTERM so that it can cancel its runs and record their
  // outcomes; what is still alive after the grace is killed with everything it started.
  run.stop = stop_token();
  run.stop_grace = options_.stop_grace;
  run.on_chunk = [this](std::string_view chunk) { log_.relay(chunk); };
  // A descendant that keeps the pipe open after the daemon ended is not waited for.
  run.collector_wait = kReadAfterEnd;
  run.kill_holders = false;
  Result<platform::RunChildResult> ran = platform::run_child(*child, run);
  log_.flush_partial();
  if (ran && ran->cancelled) return false;
  // A daemon that cannot be waited for counts as ended, with nothing known of how.
  if (ran && ran->status) log_.app_line(ended_text(*ran->status));
  return true;
}

// The pause before the next start; false when a stop request came during it.
bool Supervisor::pause(std::chrono::seconds delay) {
  const Clock::time_point until = Clock::now() + delay;
  for (;;) {
    const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now());
    if (wait_for_stop(left)) return false;
    if (left.count() <= 0) return true;
  }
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

namespace {

// The lock of a supervisor that was asked to stop is held until its daemon has ended its
// runs (at most a poll interval and the stop grace, on an idle machine).
constexpr milliseconds kEndingSupervisorWait{30000};

// Takes the supervisor lock. While its holder is on its way out (asked to stop, or its
// record already gone) this waits for it rather than leave: a start at login, a person, or
// the start after a setup that was killed while it stopped the node would otherwise leave
// nothing running, and that setup's update unfinished. A holder that runs on, or our own
// stop request, ends the wait with the lock still held by the other.
Result<platform::InstanceLock> take_supervisor_lock(const std::string& home) {
  const std::string path = core::lock_path(home);
  const auto give_up = Clock::now() + kEndingSupervisorWait;
  for (;;) {
    Result<platform::InstanceLock> lock = platform::InstanceLock::acquire(path);
    if (lock || !platform::instance_lock_held(path)) return lock;
    const bool ending = core::stop_requested(home) || !core::read_state_file(home);
    if (!ending || Clock::now() >= give_up || wait_for_stop(milliseconds(100))) return lock;
  }
}

}  // namespace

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
  // A second supervisor of the same home leaves at once and quietly: two daemons must
  // never share one credential and one runs folder, and starting one while one runs is
  // how the window, the start at login and the boot service all work.
  const std::string lock_file = core::lock_path(options.home);
  Result<platform::InstanceLock> lock = take_supervisor_lock(options.home);
  Result<std::string> self = platform::current_program_path();
  const std::string program_dir = self ? parent_path(*self) : "";
  if (!lock) {
    if (platform::instance_lock_held(lock_file)) {
      // The node runs on under the other supervisor; a setup killed before it recorded
      // anything still leaves nothing behind.
      remove_unrecorded_setup_leftovers(options.home, program_dir);
      return 0;
    }
    // Without the lock nobody could tell that this supervisor runs, nor stop it: it does
    // not run, and says why where a person looks.
    const std::string text =
        "cannot start the background runner: its lock cannot be taken: " + lock.error();
    NodeLogWriter(core::log_path(options.home), options.rotate_above).app_line(text);
    std::fprintf(stderr, "velmora-node-app: %s\n", text.c_str());
    return 1;
  }
  core::remove_stop_request(options.home);
  // An update that was cut off left its programs for this supervisor to put in place.
  (void)complete_interrupted_update(options.home, false, program_dir);
  try {
    return Supervisor(options).run();
  } catch (...) {
    return 1;
  }
}

int run_supervisor() { return run_supervisor(default_supervisor_options()); }

}  // namespace velmora::app
