// Following a started worker: its output lines turned into events, approvals answered, the
// tail of its standard error, the time limit, and the outcome once it has ended.
#include "node/runs/follow.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/file_io.h"
#include "base/text.h"
#include "base/utf8.h"
#include "node/runs/run_process.h"
#include "node/runs/worker_files.h"
#include "platform/thread.h"

namespace velmora::node {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::size_t kReadBuffer = 8 * 1024;
constexpr std::size_t kLogLineChars = 500;
constexpr std::size_t kStderrKeepAbove = 4000;
constexpr std::size_t kStderrKeep = 3000;
constexpr std::size_t kStderrQuoteChars = 800;
constexpr const char* kEmptyAnswerError =
    "the agent finished without writing an answer (empty reply from the model)";

std::string trimmed(std::string_view text) { return std::string(trim(text)); }

// Splits bytes into lines ("\n" ends a line, a "\r" before it is dropped). Bytes that are
// not UTF-8 are decoded lossily, so one bad byte never ends the reading of a stream.
class LineSplitter {
 public:
  // keep_tail > 0 bounds an unfinished line to its last bytes (only the end matters).
  // max_line > 0 keeps at most that many bytes of one line (the rest is dropped).
  explicit LineSplitter(std::size_t keep_tail = 0, std::size_t max_line = 0)
      : keep_tail_(keep_tail), max_line_(max_line) {}

  template <class F>
  void feed(const char* data, std::size_t size, F&& on_line) {
    std::size_t from = 0;
    for (std::size_t i = 0; i < size; ++i) {
      if (data[i] != '\n') continue;
      keep(data + from, i - from);
      from = i + 1;
      on_line(take());
    }
    keep(data + from, size - from);
    if (keep_tail_ > 0 && pending_.size() > 2 * keep_tail_)
      pending_.erase(0, pending_.size() - keep_tail_);
  }

  template <class F>
  void finish(F&& on_line) {
    if (!pending_.empty()) on_line(take());
  }

  // Whether the line last handed out was cut at max_line.
  bool last_line_cut() const { return last_cut_; }

 private:
  void keep(const char* data, std::size_t size) {
    if (max_line_ > 0 && pending_.size() + size > max_line_) {
      pending_.append(data, max_line_ - std::min(max_line_, pending_.size()));
      cut_ = true;
      return;
    }
    pending_.append(data, size);
  }

  std::string take() {
    last_cut_ = cut_;
    cut_ = false;
    std::string line = std::move(pending_);
    pending_.clear();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!is_valid_utf8(line)) line = utf8_lossy(line);
    return line;
  }

  std::size_t keep_tail_;
  std::size_t max_line_;
  bool cut_ = false;
  bool last_cut_ = false;
  std::string pending_;
};

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// What the pump, the collector and the watchdog share for one worker.
struct WorkerWatch {
  std::mutex stderr_mutex;
  std::string stderr_tail;  // guarded by stderr_mutex

  std::mutex stop_mutex;
  std::condition_variable stop_changed;
  std::atomic<bool> stop{false};  // ends the watchdog: the worker has ended
  std::atomic<bool> timed_out{false};
  std::atomic<bool> waiting{false};  // an approval wait is under way
  std::atomic<bool> abandon_stderr{false};

  void stop_watchdog() {
    {
      std::lock_guard<std::mutex> lock(stop_mutex);
      stop.store(true);
    }
    stop_changed.notify_all();
  }
};

void add_stderr_line(WorkerWatch& watch, const std::string& line) {
  std::lock_guard<std::mutex> lock(watch.stderr_mutex);
  std::string& tail = watch.stderr_tail;
  tail += line;
  tail += '\n';
  if (tail.size() > kStderrKeepAbove) tail = std::string(tail_at_char_boundary(tail, kStderrKeep));
}

// Keeps the end of the worker's standard error; tells the pump through `done_fd` when the
// stream has ended (or was given up).
void stderr_tail(WorkerWatch& watch, int fd, int done_fd) {
  try {
    LineSplitter lines(kReadBuffer);
    char buffer[kReadBuffer];
    auto keep = [&](std::string line) { add_stderr_line(watch, line); };
    for (;;) {
      if (watch.abandon_stderr.load()) break;
      pollfd p{fd, POLLIN, 0};
      int ready = ::poll(&p, 1, 100);
      if (ready < 0 && errno != EINTR) break;
      if (ready <= 0) continue;
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) break;
      lines.feed(buffer, static_cast<std::size_t>(n), keep);
    }
    lines.finish(keep);
  } catch (...) {
    // Only the tail is lost; the run's outcome does not depend on it.
  }
  ::close(fd);
  char done = 1;
  ssize_t ignored = ::write(done_fd, &done, 1);
  (void)ignored;
}

bool over_limit(milliseconds effective, std::uint64_t limit_secs) {
  if (limit_secs > static_cast<std::uint64_t>(LLONG_MAX) / 1000) return false;
  return effective.count() > static_cast<long long>(limit_secs * 1000);
}

void timeout_watchdog(WorkerWatch& watch, RunHandle& handle, Clock::time_point start,
                      std::uint64_t limit_secs) {
  try {
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(watch.stop_mutex);
        if (watch.stop_changed.wait_for(lock, milliseconds(100), [&] { return watch.stop.load(); }))
          return;
      }
      // Time does not run while the run waits for a person's answer.
      if (watch.waiting.load() || approval_pending(handle)) continue;
      const std::uint64_t waited = handle.waited_ms.load();
      const auto elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
      const auto elapsed_ms = static_cast<std::uint64_t>(elapsed.count());
      const milliseconds effective(elapsed_ms > waited ? elapsed_ms - waited : 0);
      if (over_limit(effective, limit_secs)) {
        watch.timed_out.store(true);
        kill_worker_tree(handle);
        return;
      }
    }
  } catch (...) {
    // A watchdog that cannot run leaves the run to end by itself or by a cancel.
  }
}

struct PumpState {
  bool ok = false;
  std::string output;
  std::string error;
  std::string session;
  std::uint64_t steps = 0;
  bool error_sent = false;
};

std::uint64_t steps_of(const Json& line) {
  const Json& steps = json_member(line, "steps");
  if (steps.is_number_unsigned()) return steps.get<std::uint64_t>();
  if (steps.is_number_integer()) {
    auto value = steps.get<std::int64_t>();
    return value < 0 ? 0 : static_cast<std::uint64_t>(value);
  }
  return 0;
}

void write_reply(int stdin_fd, const std::string& reply) {
  if (stdin_fd < 0) return;
  // A worker that no longer reads takes its end of input as "no".
  (void)write_all(stdin_fd, to_json_text(Json{{"reply", reply}}) + "\n");
}

// One line of the worker's standard output.
void handle_worker_line(const std::string& line, bool cut, const RunContext& context,
                        WorkerWatch& watch, int stdin_fd, PumpState& state) {
  EventLog& log = *context.log;
  if (cut) {
    log.append(Json{{"type", "log"},
                    {"text", truncate_chars(line, kLogLineChars) +
                                 " [the node cut this line: it was longer than its limit of " +
                                 std::to_string(kMaxWorkerLine) + " bytes]"}});
    return;
  }
  std::optional<Json> parsed = parse_json(line);
  if (!parsed) {
    log.append(Json{{"type", "log"}, {"text", truncate_chars(line, kLogLineChars)}});
    return;
  }
  Json& value = *parsed;
  std::string type;
  if (value.is_object()) {
    auto it = value.find("type");
    if (it != value.end() && it->is_string()) type = it->get<std::string>();
  }
  if (type == "ask") {
    std::string reply =
        handle_approval_request(log, *context.handle, value, context.spec, &watch.waiting);
    write_reply(stdin_fd, reply);
  } else if (type == "done") {
    state.output = std::string(json_str(value, "output"));
    state.steps = steps_of(value);
    if (trim(state.output).empty()) {
      state.error = kEmptyAnswerError;
      state.error_sent = true;
      log.append(error_event(state.error));
    } else {
      state.ok = true;
      log.append(Json{{"type", "done"}, {"steps", state.steps}});
    }
  } else if (type == "error") {
    const Json& message = json_member(value, "message");
    state.error = explain_model_error(message.is_string() ? message.get<std::string>()
                                                          : std::string("worker error"));
    state.steps = steps_of(value);
    state.error_sent = true;
    log.append(error_event(state.error));
  } else if (type == "session") {
    state.session = std::string(json_str(value, "id"));
    log.append(std::move(value));
  } else {
    log.append(std::move(value));
  }
}

std::string exit_status_text(const std::optional<platform::ExitStatus>& status) {
  if (!status) return "";
  if (status->signaled) return "signal " + std::to_string(status->signal);
  return "exit code: " + std::to_string(status->code);
}

// The descriptors and threads that watch one worker besides its standard output: the
// stderr collector (which tells through `done_pipe` when its stream has ended), the exit
// watch and the time-limit watchdog.
struct WorkerWatchers {
  int done_pipe[2] = {-1, -1};
  int exit_fd = -1;
  std::thread collector;
  std::thread watchdog;
  bool collector_done = true;
};

void start_watchers(WorkerWatchers& watchers, WorkerWatch& watch, const RunContext& context,
                    platform::Child& child, Clock::time_point start) {
  if (::pipe2(watchers.done_pipe, O_CLOEXEC) != 0)
    watchers.done_pipe[0] = watchers.done_pipe[1] = -1;
  watchers.exit_fd = platform::open_exit_watch(child.pid);
  if (child.stderr_fd >= 0 && watchers.done_pipe[0] >= 0) {
    watchers.collector_done = false;
    watchers.collector =
        platform::start_thread("worker stderr", [&watch, fd = child.stderr_fd,
                                                 done_fd = watchers.done_pipe[1]] {
          stderr_tail(watch, fd, done_fd);
        });
  } else {
    close_fd(child.stderr_fd);
  }
  watchers.watchdog = platform::start_thread(
      "run watchdog", [&watch, handle = context.handle, start, limit = context.spec.timeout_secs] {
        timeout_watchdog(watch, *handle, start, limit);
      });
}

// The worker's standard output, read and handed on line by line.
class OutputPump {
 public:
  OutputPump(const RunContext& context, platform::Child& child, WorkerWatch& watch,
             PumpState& state)
      : context_(context), child_(child), watch_(watch), state_(state), lines_(0, kMaxWorkerLine) {}

  bool open() const { return child_.stdout_fd >= 0; }
  int fd() const { return child_.stdout_fd; }

  // Each line goes to handle_worker_line with whether it was cut.
  void on_line(std::string line) {
    handle_worker_line(line, lines_.last_line_cut(), context_, watch_, child_.stdin_fd, state_);
  }

  void read_some() {
    char buffer[kReadBuffer];
    ssize_t n = ::read(child_.stdout_fd, buffer, sizeof buffer);
    if (n > 0) {
      lines_.feed(buffer, static_cast<std::size_t>(n), [this](std::string line) { on_line(std::move(line)); });
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      end();
    }
  }

  // Hands on the unfinished last line and closes the worker's input and output.
  void end() {
    lines_.finish([this](std::string line) { on_line(std::move(line)); });
    close_fd(child_.stdout_fd);
    close_fd(child_.stdin_fd);
  }

 private:
  const RunContext& context_;
  platform::Child& child_;
  WorkerWatch& watch_;
  PumpState& state_;
  LineSplitter lines_;
};

// Reads until the worker has ended and both of its streams are closed. Streams that a
// left-over descendant keeps open get a short grace after the worker's end; then what is
// left of the worker's tree is killed, and a stream that still stays open is given up.
void pump_until_closed(OutputPump& pump, WorkerWatchers& watchers, WorkerWatch& watch,
                       RunHandle& handle, pid_t pid) {
  const milliseconds grace = run_timings().stderr_close_grace;
  bool exited = false;
  bool remnants_killed = false;
  Clock::time_point exited_at{}, killed_at{};
  while (pump.open() || !exited || !watchers.collector_done) {
    const auto now = Clock::now();
    if (exited && (pump.open() || !watchers.collector_done)) {
      if (!remnants_killed && now >= exited_at + grace) {
        kill_worker_tree(handle);
        remnants_killed = true;
        killed_at = now;
      } else if (remnants_killed && now >= killed_at + grace) {
        // Something outside the worker's tree holds the pipes; stop listening to it.
        if (pump.open()) pump.end();
        watch.abandon_stderr.store(true);
      }
    }
    pollfd fds[3];
    nfds_t count = 0;
    int out_at = -1, exit_at = -1, done_at = -1;
    if (pump.open()) {
      out_at = static_cast<int>(count);
      fds[count++] = {pump.fd(), POLLIN, 0};
    }
    if (!exited && watchers.exit_fd >= 0) {
      exit_at = static_cast<int>(count);
      fds[count++] = {watchers.exit_fd, POLLIN, 0};
    }
    if (!watchers.collector_done) {
      done_at = static_cast<int>(count);
      fds[count++] = {watchers.done_pipe[0], POLLIN, 0};
    }
    int ready = ::poll(fds, count, 100);
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0 && out_at >= 0 && fds[out_at].revents != 0) pump.read_some();
    if (ready > 0 && done_at >= 0 && fds[done_at].revents != 0) watchers.collector_done = true;
    if (!exited && ((exit_at >= 0 && fds[exit_at].revents != 0) ||
                    (watchers.exit_fd < 0 && platform::child_has_ended(pid)))) {
      exited = true;
      exited_at = Clock::now();
      watch.stop_watchdog();
    }
  }
}

// Ends what is left of the worker and its watchers, then reaps the worker.
std::optional<platform::ExitStatus> end_worker(OutputPump& pump, WorkerWatchers& watchers,
                                               WorkerWatch& watch, RunHandle& handle,
                                               platform::Child& child) {
  if (pump.open()) pump.end();
  close_fd(child.stdin_fd);
  // Whatever the worker left behind in its group or session ends with the run (under the
  // shepherd its whole tree has ended already).
  kill_worker_tree(handle);
  watch.stop_watchdog();
  watch.abandon_stderr.store(true);
  watchers.watchdog.join();
  if (watchers.collector.joinable()) watchers.collector.join();
  close_fd(watchers.exit_fd);
  close_fd(watchers.done_pipe[0]);
  close_fd(watchers.done_pipe[1]);
  {
    // From here on no kill may use this id: once reaped it can belong to anyone.
    std::lock_guard<std::mutex> lock(handle.kill_mutex);
    handle.pid.store(0);
  }
  return platform::wait_exit(child.pid, milliseconds(10000));
}

// The run's outcome from what the worker said, the flags and its exit status.
proto::Outcome outcome_of(const RunContext& context, WorkerWatch& watch, PumpState& state,
                          const std::optional<platform::ExitStatus>& status) {
  proto::Outcome outcome;
  outcome.cancelled = context.handle->cancelled.load();
  outcome.timed_out = watch.timed_out.load();
  outcome.ok = state.ok;
  outcome.error = state.error;
  if (outcome.cancelled) {
    outcome.ok = false;
    outcome.error = "cancelled";
  } else if (outcome.timed_out) {
    outcome.ok = false;
    outcome.error = "timed out after " + std::to_string(context.spec.timeout_secs) + "s";
  } else if (!outcome.ok && outcome.error.empty()) {
    std::string tail;
    {
      std::lock_guard<std::mutex> lock(watch.stderr_mutex);
      tail = trimmed(watch.stderr_tail);
    }
    outcome.error = "worker exited unexpectedly (" + exit_status_text(status) + ")" +
                    (tail.empty() ? "" : ": " + truncate_chars(tail, kStderrQuoteChars));
  }
  if (!outcome.ok && !outcome.error.empty() && !state.error_sent)
    context.log->append(error_event(outcome.error));
  // Secrets a peer echoed back never reach the console or the server through the result.
  outcome.output = redact_texts(std::move(state.output), context.log->secrets());
  outcome.error = redact_texts(std::move(outcome.error), context.log->secrets());
  outcome.session = std::move(state.session);
  outcome.steps = state.steps;
  return outcome;
}

}  // namespace

proto::Outcome follow_worker(const RunContext& context, platform::Child child,
                             Clock::time_point start) {
  WorkerWatch watch;
  PumpState state;
  WorkerWatchers watchers;
  start_watchers(watchers, watch, context, child, start);
  OutputPump pump(context, child, watch, state);
  pump_until_closed(pump, watchers, watch, *context.handle, child.pid);
  std::optional<platform::ExitStatus> status =
      end_worker(pump, watchers, watch, *context.handle, child);
  return outcome_of(context, watch, state, status);
}

}  // namespace velmora::node
