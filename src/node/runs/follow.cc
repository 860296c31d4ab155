// Following a started worker: its output lines turned into events, approvals answered, the
// tail of its standard error, the time limit, and the outcome once it has ended.
#include "node/runs/follow.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <optional>
#include <thread>

#include "base/file_io.h"
#include "base/mutex.h"
#include "base/text.h"
#include "base/utf8.h"
#include "core/nodelog.h"
#include "node/process/run_process.h"
#include "node/record/answer.h"
#include "node/runs/event_line.h"
#include "node/runs/worker_files.h"
#include "node/state/state.h"
#include "platform/deadline.h"
#include "platform/run_child.h"

namespace velmora::node {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::size_t kReadBuffer = 8 * 1024;
// A worker that writes again within this time writes steadily; the pump then pauses this
// long after each piece smaller than kSmallPiece, so that the next read takes what
// gathered meanwhile. Short enough that an event still reaches the server within a few
// milliseconds (half the pause, as a rule); each pause costs a wake-up and a message, the
// main part of what a steady run costs the daemon.
constexpr std::chrono::milliseconds kSteadyPause{5};
constexpr std::size_t kSmallPiece = 16 * 1024;
// The longest a steady stream keeps the pump reading on its own between two turns of the
// follower's loop, and the most it reads after one pause.
constexpr std::chrono::milliseconds kHoldAtMost{50};
constexpr std::size_t kGatherRead = 64 * 1024;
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

// What following one worker keeps besides its output lines.
struct WorkerWatch {
  Mutex stderr_mutex;
  std::string stderr_tail VELMORA_GUARDED_BY(stderr_mutex);

  std::atomic<bool> timed_out{false};
  std::atomic<bool> waiting{false};  // an approval wait is under way
};

void add_stderr_line(WorkerWatch& watch, const std::string& line) {
  MutexLock lock(watch.stderr_mutex);
  std::string& tail = watch.stderr_tail;
  tail += line;
  tail += '\n';
  if (tail.size() > kStderrKeepAbove) tail = std::string(tail_at_char_boundary(tail, kStderrKeep));
}

// When the time limit runs out: `start` plus the limit plus the time spent waiting for a
// person's answer, which the limit does not count. Answers are waited for inside the line
// callback, on the thread that asks this, so no wait is under way when it is asked and
// waited_ms already holds every finished one. Nothing for a limit beyond the clock's reach.
std::optional<platform::SteadyTime> limit_end(const RunHandle& handle, Clock::time_point start,
                                              std::uint64_t limit_secs) {
  if (limit_secs > static_cast<std::uint64_t>(LLONG_MAX) / 1000) return std::nullopt;
  const std::uint64_t waited = handle.waited_ms.load();
  const std::uint64_t limit_ms = limit_secs * 1000;
  // One millisecond past the limit: a run is over it only once it has worked longer.
  if (waited > UINT64_MAX - limit_ms - 1) return std::nullopt;
  return platform::saturating_deadline(start, limit_ms + waited + 1);
}

struct PumpState {
  bool ok = false;
  std::string output;
  std::string error;
  std::string session;
  std::uint64_t steps = 0;
  // The run's end (a `done` or an `error` event) is in its log: it has no other.
  bool ended = false;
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

void write_reply(int stdin_fd, const ApprovalAnswer& answer) {
  if (stdin_fd < 0) return;
  // A worker that no longer reads takes its end of input as "no".
  (void)write_all(stdin_fd, approval_reply_line(answer));
}

proto::Outcome outcome_of(const RunContext& context, WorkerWatch& watch, PumpState& state,
                          const std::optional<platform::ExitStatus>& status);

// The outcome the run's end will write from a `done`, kept before the event: a node stopped
// between the event and the outcome then finishes the run from it at its restart. Once the
// `done` is out, a cancel or the time limit no longer changes that end.
void keep_answer_of(const RunContext& context, WorkerWatch& watch, const PumpState& state) {
  if (context.run_dir.empty()) return;
  PumpState ended = state;
  if (Status kept = keep_answer(context.run_dir, outcome_of(context, watch, ended, std::nullopt));
      !kept) {
    core::log_warn("run " + core::short_run_id(context.run_id) +
                   "  could not keep its answer for a restart: " + kept.error());
  }
}

// A `done` or `error` line: the run's end, unless it has one already.
void handle_end_line(const std::string& type, const Json& value, const std::string& line,
                     const RunContext& context, WorkerWatch& watch, PumpState& state) {
  EventLog& log = *context.log;
  if (state.ended) {
    // A run ends once: what a worker says after its end is not another end.
    core::log_warn("run " + core::short_run_id(context.run_id) + "  ignored a second " + type +
                   " line from its worker: " + truncate_chars(line, kLogLineChars));
    return;
  }
  if (type == "done" && context.handle->cancel.requested()) {
    // A cancel answers a waiting question before it kills the worker, and a worker quick
    // enough can still finish on that answer. The server cancelled the run before this
    // `done`, so the cancel stays the run's end: the answer is no outcome, no `done` event
    // goes out and none is kept for a restart. The steps the worker took still count.
    state.steps = steps_of(value);
    core::log_warn("run " + core::short_run_id(context.run_id) +
                   "  ignored the done line its worker wrote after the run was cancelled");
    return;
  }
  state.ended = true;
  state.steps = steps_of(value);
  if (type == "error") {
    const Json& message = json_member(value, "message");
    state.error = explain_model_error(message.is_string() ? message.get<std::string>()
                                                          : std::string("worker error"));
    log.append(error_event(state.error));
    return;
  }
  state.output = std::string(json_str(value, "output"));
  if (trim(state.output).empty()) {
    state.error = kEmptyAnswerError;
    log.append(error_event(state.error));
    return;
  }
  state.ok = true;
  keep_answer_of(context, watch, state);
  log.append(Json{{"type", "done"}, {"steps", state.steps}});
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
  // An ordinary event written in the node's own form is numbered in its bytes; the kinds
  // this pump acts on, and anything else, are read into a value.
  if (std::optional<EventLine> read = read_event_line(line)) {
    const std::string_view type = read->type;
    if (type != "ask" && type != "done" && type != "error" && type != "session" &&
        log.append_line(line, *read))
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
    write_reply(stdin_fd,
                handle_approval_request(log, *context.handle, value, context.spec, &watch.waiting));
  } else if (type == "done" || type == "error") {
    handle_end_line(type, value, line, context, watch, state);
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

// The worker's standard output, read and handed on line by line.
class OutputPump {
 public:
  OutputPump(const RunContext& context, platform::Child& child, WorkerWatch& watch,
             PumpState& state)
      : context_(context),
        child_(child),
        watch_(watch),
        state_(state),
        lines_(0, kMaxWorkerLine),
        stdout_fd_(child.stdout_fd),
        nonblocking_(make_nonblocking(stdout_fd_)) {}

  // Each line goes to handle_worker_line with whether it was cut.
  void on_line(std::string line) {
    handle_worker_line(line, lines_.last_line_cut(), context_, watch_, child_.stdin_fd, state_);
  }

  // The lines of one read reach the event file in one write. A piece after a quiet spell
  // is handed on at once; while the worker writes steadily in small pieces, the pump pauses
  // kSteadyPause after each and then reads what gathered meanwhile straight from the pipe,
  // so that a stream of events costs one wake-up, one read, one write and one message per
  // pause instead of one per line. A full pipe goes back to the follower's loop, which
  // reads on without a pause; so does a pause that gathered nothing (the worker went
  // quiet, or its output ended: the loop sees the end itself). Every kHoldAtMost a steady
  // stream goes back to that loop too, right after a pause, so that the loop sees the time
  // limit and the standard error and its own read takes what the pause gathered (the
  // piece it hands back then counts as steady).
  void feed(std::string_view chunk) {
    hand_on(chunk);
    const Clock::time_point now = Clock::now();
    const bool steady = now - last_piece_ < kSteadyPause;
    last_piece_ = now;
    if (!steady) return;
    const Clock::time_point hold_until = now + kHoldAtMost;
    std::size_t size = chunk.size();
    while (size < kSmallPiece && !context_.handle->cancel.requested()) {
      std::this_thread::sleep_for(kSteadyPause);
      last_piece_ = Clock::now();
      if (last_piece_ >= hold_until) return;
      const std::optional<std::size_t> gathered = read_gathered();
      if (!gathered) return;
      size = *gathered;
      hand_on(std::string_view(gathered_.data(), size));
    }
  }

  // Hands on the unfinished last line and closes the worker's input.
  void end() {
    lines_.finish([this](std::string line) { on_line(std::move(line)); });
    close_fd(child_.stdin_fd);
  }

 private:
  void hand_on(std::string_view chunk) {
    std::optional<EventLog::Group> group(std::in_place, *context_.log);
    lines_.feed(chunk.data(), chunk.size(), [this](std::string line) { on_line(std::move(line)); });
    // The group's write makes its events sendable. After a small piece this thread, which
    // then waits for nothing, sends them itself when the link is free instead of waking
    // the sender; a large one means more is waiting in the pipe, which this thread reads
    // on while the sender sends.
    std::optional<SendSignal::Gather> gather;
    if (chunk.size() < kSmallPiece) gather.emplace();
    group.reset();
  }

  // What the worker wrote during a pause, read without waiting; nothing when it wrote
  // nothing, or its output ended or failed (the follower's loop then sees that itself).
  std::optional<std::size_t> read_gathered() {
    if (stdout_fd_ < 0 || !nonblocking_) return std::nullopt;
    if (gathered_.empty()) gathered_.resize(kGatherRead);
    for (;;) {
      const ssize_t n = ::read(stdout_fd_, gathered_.data(), gathered_.size());
      if (n > 0) return static_cast<std::size_t>(n);
      if (n < 0 && errno == EINTR) continue;
      return std::nullopt;
    }
  }

  // The follower's loop reads the pipe only after poll says it holds data, so the pipe
  // not blocking changes nothing for it; the pump's own read after a pause then never
  // waits.
  static bool make_nonblocking(int fd) {
    if (fd < 0) return false;
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 &&
           (flags & O_NONBLOCK ? true : ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0);
  }

  const RunContext& context_;
  platform::Child& child_;
  WorkerWatch& watch_;
  PumpState& state_;
  LineSplitter lines_;
  // The follower's loop owns the pipe once it runs; it is open whenever that loop hands
  // the pump a piece, which is the only time the pump reads it.
  const int stdout_fd_;
  const bool nonblocking_;
  std::string gathered_;
  Clock::time_point last_piece_ = Clock::now() - kSteadyPause;
};

// The end of the worker's standard error, kept line by line.
class StderrTail {
 public:
  explicit StderrTail(WorkerWatch& watch) : watch_(watch), lines_(kReadBuffer) {}

  void feed(std::string_view chunk) {
    lines_.feed(chunk.data(), chunk.size(),
                [this](std::string line) { add_stderr_line(watch_, line); });
  }
  void end() {
    lines_.finish([this](std::string line) { add_stderr_line(watch_, line); });
  }

 private:
  WorkerWatch& watch_;
  LineSplitter lines_;
};

// Reads both streams until the worker has ended and they are closed, waking only for data,
// the worker's end or its time limit; a cancel reaches it as the worker's end. Streams that
// a left-over descendant keeps open get a short grace after the worker's end; then what is
// left of the worker's tree is killed, and a stream that still stays open is given up. The
// worker stays unreaped, so a cancel can still reach its tree by its id.
void pump_until_closed(OutputPump& pump, StderrTail& errors, WorkerWatch& watch,
                       const RunContext& context, platform::Child& child, Clock::time_point start) {
  platform::RunChildOptions run;
  run.moving_deadline = [&handle = *context.handle, start, limit = context.spec.timeout_secs] {
    return limit_end(handle, start, limit);
  };
  run.deadline_after_exit = false;
  run.capture_cap = run.error_capture_cap = 0;  // the callbacks take every byte
  run.on_chunk = [&pump](std::string_view chunk) { pump.feed(chunk); };
  run.on_error_chunk = [&errors](std::string_view chunk) { errors.feed(chunk); };
  run.collector_wait = run.drain_after_kill = run_timings().stderr_close_grace;
  run.close_stdin = false;
  run.reap = false;
  // A run that cannot wait any more ends here like a worker that has ended: the tree is
  // killed and the worker reaped below.
  Result<platform::RunChildResult> ran = platform::run_child(child, run);
  if (ran && ran->timed_out) watch.timed_out.store(true);
}

// Ends what is left of the worker, then reaps it.
std::optional<platform::ExitStatus> end_worker(OutputPump& pump, StderrTail& errors,
                                               RunHandle& handle, platform::Child& child) {
  pump.end();
  errors.end();
  // Whatever the worker left behind in its group or session ends with the run (under the
  // shepherd its whole tree has ended already).
  kill_worker_tree(handle);
  {
    // From here on no kill may use this id: once reaped it can belong to anyone.
    MutexLock lock(handle.kill_mutex);
    handle.pid.store(0);
  }
  return platform::wait_exit(child.pid, milliseconds(10000));
}

// The run's outcome from what the worker said, the flags and its exit status.
proto::Outcome outcome_of(const RunContext& context, WorkerWatch& watch, PumpState& state,
                          const std::optional<platform::ExitStatus>& status) {
  proto::Outcome outcome;
  // A worker that said `done` before any cancel has finished the run, and its event is the
  // run's end: a cancel or the time limit that came after it, while the worker was still
  // exiting, is too late to change the outcome. (A `done` read after a cancel never set ok.)
  outcome.cancelled = !state.ok && context.handle->cancel.requested();
  outcome.timed_out = !state.ok && watch.timed_out.load();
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
      MutexLock lock(watch.stderr_mutex);
      tail = trimmed(watch.stderr_tail);
    }
    outcome.error = "worker exited unexpectedly (" + exit_status_text(status) + ")" +
                    (tail.empty() ? "" : ": " + truncate_chars(tail, kStderrQuoteChars));
  }
  if (!outcome.ok && !outcome.error.empty() && !state.ended) {
    state.ended = true;
    context.log->append(error_event(outcome.error));
  }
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
  OutputPump pump(context, child, watch, state);
  StderrTail errors(watch);
  pump_until_closed(pump, errors, watch, context, child, start);
  std::optional<platform::ExitStatus> status = end_worker(pump, errors, *context.handle, child);
  return outcome_of(context, watch, state, status);
}

}  // namespace velmora::node
