#include "platform/run_child.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <exception>
#include <span>
#include <utility>
#include <vector>

#include "base/file_io.h"
#include "platform/confinement.h"
#include "platform/thread.h"

namespace velmora::platform {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::size_t kReadSize = 65536;
// How long the reaping waits once everything has closed: the child has ended by then.
constexpr milliseconds kReapWait{10000};
// How often the child's end and the stop request are looked at where the system gives no
// descriptor to watch for them.
constexpr milliseconds kLookEvery{50};

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// One capture: keeps the head or a tail of at most `cap` bytes, counting all.
struct Capture {
  std::size_t cap;
  CaptureKeep keep;
  std::string bytes;
  std::uint64_t total = 0;

  void add(std::string_view chunk) {
    total += chunk.size();
    if (keep == CaptureKeep::kHead) {
      const std::size_t room = cap - std::min(cap, bytes.size());
      bytes.append(chunk.substr(0, std::min(room, chunk.size())));
      return;
    }
    if (chunk.size() >= cap) {
      bytes.assign(chunk.substr(chunk.size() - cap));
      return;
    }
    bytes.append(chunk);
    // Trimmed in batches so that a long run of small chunks does not move the tail each time.
    if (bytes.size() > cap && bytes.size() - cap >= std::max<std::size_t>(cap, 4096)) trim();
  }
  void trim() {
    if (bytes.size() > cap) bytes.erase(0, bytes.size() - cap);
  }
};

// One output pipe and where its bytes go.
struct Pipe {
  int fd = -1;
  Capture* capture = nullptr;
  const std::function<void(std::string_view)>* on_chunk = nullptr;
  bool ended = false;  // read to its end

  // Reads what is there; closes the end at end of data or on an error. True when data came.
  bool read_some(std::span<char> buffer) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return false;
    if (n <= 0) {
      ended = n == 0;
      close_fd(fd);
      return false;
    }
    const std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
    if (on_chunk != nullptr && *on_chunk) (*on_chunk)(chunk);
    capture->add(chunk);
    return true;
  }
};

// Where the run stands; each phase has its own end time.
enum class Phase {
  kRunning,     // the child has not ended: deadline and stop apply
  kStopping,    // asked to end (SIGTERM): the pipes are read for the grace period
  kCollecting,  // the child ended; the pipes are read for the collector wait
  kDraining,    // after a kill: the pipes are read for the drain time
};

class ChildRun {
 public:
  ChildRun(Child& child, const RunChildOptions& options)
      : child_(child),
        options_(options),
        output_{options.capture_cap, options.keep, {}, 0},
        errors_{options.error_capture_cap, CaptureKeep::kHead, {}, 0} {}

  Result<RunChildResult> run() {
    if (options_.close_stdin) close_fd(child_.stdin_fd);
    setup_pipes();
    exit_fd_ = open_exit_watch(child_.pid);
    Status looped = guarded_loop();
    close_fd(exit_fd_);
    note_stream_ends();
    give_up_pipes();
    if (!looped) {
      kill_whole_tree(options_.reap);
      return fail(looped.error());
    }
    finish();
    return std::move(result_);
  }

 private:
  void setup_pipes() {
    if (child_.stdout_fd >= 0) {
      pipes_.push_back(Pipe{child_.stdout_fd, &output_, &options_.on_chunk});
    }
    if (child_.stderr_fd >= 0) {
      pipes_.push_back(options_.merge_stderr
                           ? Pipe{child_.stderr_fd, &output_, &options_.on_chunk}
                           : Pipe{child_.stderr_fd, &errors_, &options_.on_error_chunk});
    }
    // The pipes are ours now: the caller's copies must not be closed a second time.
    child_.stdout_fd = child_.stderr_fd = -1;
  }

  // A stream counts as ended when every pipe feeding it was read to its end.
  void note_stream_ends() {
    bool out_seen = false, err_seen = false, out_ended = true, err_ended = true;
    for (const Pipe& pipe : pipes_) {
      const bool to_output = pipe.capture == &output_;
      (to_output ? out_seen : err_seen) = true;
      (to_output ? out_ended : err_ended) &= pipe.ended;
    }
    result_.output_ended = out_seen && out_ended;
    result_.error_output_ended = err_seen && err_ended;
  }

  void give_up_pipes() {
    for (Pipe& pipe : pipes_) {
      if (pipe.fd < 0) continue;
      result_.output_abandoned = true;
      if (options_.on_abandon) {
        options_.on_abandon(std::exchange(pipe.fd, -1));
      } else {
        close_fd(pipe.fd);
      }
    }
  }

  bool pipes_open() const {
    return std::any_of(pipes_.begin(), pipes_.end(), [](const Pipe& p) { return p.fd >= 0; });
  }

  bool stop_requested() const { return options_.stop && options_.stop->requested(); }

  // Without a descriptor the token can only be asked by time.
  bool polls_stop() const { return options_.stop && options_.stop->fd() < 0; }

  // One SIGTERM: to the process group the child leads (so that a shell's children hear it
  // too, and the child itself once), else to the child alone. A second SIGTERM commonly
  // means "stop now" to a program that heard the first.
  void ask_to_end() {
    if (::getpgid(child_.pid) == child_.pid && ::killpg(child_.pid, SIGTERM) == 0) return;
    ::kill(child_.pid, SIGTERM);
  }

  std::optional<ExitStatus> kill_whole_tree(bool reap) {
    return options_.tree_in_group ? kill_process_group(child_.pid, reap)
                                  : kill_process_tree(child_.pid, reap);
  }

  void kill_tree() {
    if (killed_) return;
    status_ = kill_whole_tree(options_.reap);
    killed_ = true;
    reaped_ = options_.reap;
  }

  // Moves on once the phase has run out or the run was stopped; false when the run is
  // over. A stop or a collector wait that ends in a kill leaves the pipes the drain time.
  bool step_phase(Clock::time_point now) {
    const bool stopped = result_.timed_out || result_.cancelled;
    if (phase_ == Phase::kRunning && options_.stop_grace && !exited_) {
      ask_to_end();
      enter(Phase::kStopping,
            saturating_deadline(now, static_cast<std::uint64_t>(
                                         std::max<std::int64_t>(options_.stop_grace->count(), 0))));
      return true;
    }
    const bool kill = phase_ == Phase::kRunning || phase_ == Phase::kStopping ||
                      (phase_ == Phase::kCollecting && (stopped || options_.kill_holders));
    if (!kill) return false;
    kill_tree();
    // Counted from the kill's end: finding and ending a tree can take longer than the drain
    // on a busy machine, and the pipes of the ended tree must still be read to their end.
    enter(Phase::kDraining, Clock::now() + options_.drain_after_kill);
    return true;
  }

  void enter(Phase phase, Clock::time_point until) {
    phase_ = phase;
    phase_end_ = until;
  }

  void note_exit(Clock::time_point now) {
    exited_ = true;
    close_fd(exit_fd_);
    if (phase_ != Phase::kRunning) return;
    if (options_.kill_leftovers) {
      kill_tree();
      enter(Phase::kDraining, Clock::now() + options_.drain_after_kill);
      return;
    }
    phase_ = Phase::kCollecting;
    phase_end_ = options_.collector_wait
                     ? saturating_deadline(now, static_cast<std::uint64_t>(std::max<std::int64_t>(
                                                    options_.collector_wait->count(), 0)))
                     : SteadyTime::max();
  }

  // The deadline in force in the current phase, if any.
  std::optional<SteadyTime> deadline() const {
    if (phase_ == Phase::kDraining || phase_ == Phase::kStopping) return std::nullopt;
    if (phase_ == Phase::kCollecting && !options_.deadline_after_exit) return std::nullopt;
    return options_.moving_deadline ? options_.moving_deadline() : options_.deadline;
  }

  // Checks the deadline and the stop request; true when one of them just fired. A child
  // that has ended meanwhile is noted first: it ended before its deadline was seen.
  bool check_stops(Clock::time_point now) {
    const std::optional<SteadyTime> until = deadline();
    const bool due = until && now >= *until;
    const bool cancel = phase_ == Phase::kRunning && stop_requested();
    if ((due || cancel) && !exited_ && child_has_ended(child_.pid)) {
      note_exit(now);
      return check_stops(now);
    }
    if (due) result_.timed_out = true;
    if (!due && cancel) result_.cancelled = true;
    return due || cancel;
  }

  Clock::time_point wake_at(Clock::time_point now) const {
    Clock::time_point at = phase_ == Phase::kRunning ? SteadyTime::max() : phase_end_;
    if (const std::optional<SteadyTime> until = deadline()) at = std::min(at, *until);
    const bool poll_exit_by_time = !exited_ && exit_fd_ < 0;
    if ((phase_ == Phase::kRunning && polls_stop()) || poll_exit_by_time) {
      at = std::min(at, now + kLookEvery);
    }
    if (idle_due_) at = std::min(at, *idle_due_);
    return at;
  }

  static int poll_timeout(Clock::time_point now, Clock::time_point at) {
    if (at == SteadyTime::max()) return -1;
    if (at <= now) return 0;
    // Rounded up so that a wake never comes before its time and spins.
    const auto left = std::chrono::ceil<milliseconds>(at - now).count();
    return static_cast<int>(std::min<std::int64_t>(left, 60000));
  }

  void note_chunk() {
    if (options_.on_idle && options_.idle_after) idle_due_ = Clock::now() + *options_.idle_after;
  }

  void call_idle_if_due(Clock::time_point now) {
    if (!idle_due_ || now < *idle_due_) return;
    idle_due_.reset();
    options_.on_idle();
  }

  // A callback that throws must not leave the child running with its pipes open.
  Status guarded_loop() {
    try {
      return loop();
    } catch (const std::exception& e) {
      return fail("cannot follow the child " + std::to_string(child_.pid) + ": " + e.what() + ".");
    } catch (...) {
      return fail("cannot follow the child " + std::to_string(child_.pid) + ": an unknown error.");
    }
  }

  Status loop() {
    std::array<char, kReadSize> storage;
    const std::span<char> buffer(storage.data(),
                                 std::clamp<std::size_t>(options_.read_size, 1, kReadSize));
    for (;;) {
      Clock::time_point now = Clock::now();
      call_idle_if_due(now);
      if (!exited_ && exit_fd_ < 0 && child_has_ended(child_.pid)) note_exit(now);
      if (killed_ && !exited_) note_exit(now);
      if (exited_ && !pipes_open()) return {};
      // Once the child heeded the request to end, what it left is killed without waiting
      // out the grace.
      if (phase_ == Phase::kStopping && exited_) phase_end_ = now;
      if (check_stops(now) || (phase_ != Phase::kRunning && now >= phase_end_)) {
        if (!step_phase(now)) return {};
        continue;
      }
      WaitSet set = wait_set();
      const int ready = ::poll(set.fds.data(), set.count, poll_timeout(now, wake_at(now)));
      if (ready < 0) {
        if (errno == EINTR) continue;
        return fail("cannot wait for the child " + std::to_string(child_.pid) + ": " +
                    system_error_text(errno) + ".");
      }
      if (ready > 0) handle_ready(set, buffer);
    }
  }

  // The descriptors one wait watches: the open pipes first, then the exit and stop ones. A
  // stop request only wakes the wait: check_stops acts on it at the top of the next turn.
  // Built on the stack: the loop turns once per chunk.
  struct WaitSet {
    std::array<pollfd, 4> fds{};
    std::array<Pipe*, 2> owners{};
    std::size_t pipes = 0;
    std::size_t count = 0;
    std::size_t exit_at = SIZE_MAX;

    std::size_t add(int fd) {
      fds[count] = pollfd{fd, POLLIN, 0};
      return count++;
    }
    bool ready(std::size_t at) const { return at < count && fds[at].revents != 0; }
  };

  WaitSet wait_set() {
    WaitSet set;
    for (Pipe& pipe : pipes_) {
      if (pipe.fd < 0) continue;
      set.owners[set.pipes++] = &pipe;
      set.add(pipe.fd);
    }
    if (!exited_ && exit_fd_ >= 0) set.exit_at = set.add(exit_fd_);
    if (phase_ == Phase::kRunning && options_.stop && options_.stop->fd() >= 0) {
      set.add(options_.stop->fd());
    }
    return set;
  }

  void handle_ready(const WaitSet& set, std::span<char> buffer) {
    for (std::size_t i = 0; i < set.pipes; ++i) {
      if (set.ready(i) && set.owners[i]->read_some(buffer)) note_chunk();
    }
    if (!exited_ && set.ready(set.exit_at)) note_exit(Clock::now());
  }

  void finish() {
    if (!reaped_ && options_.reap) status_ = wait_exit(child_.pid, kReapWait);
    result_.status = status_;
    output_.trim();
    result_.output = std::move(output_.bytes);
    result_.output_bytes = output_.total;
    result_.truncated = output_.total > result_.output.size();
    result_.error_output = std::move(errors_.bytes);
    result_.error_truncated = errors_.total > result_.error_output.size();
    // Read once the tree has ended, so that the count holds all it tried.
    result_.confinement = confinement_report(child_);
  }

  Child& child_;
  const RunChildOptions& options_;
  Capture output_;
  Capture errors_;
  std::vector<Pipe> pipes_;
  int exit_fd_ = -1;
  bool exited_ = false;
  bool killed_ = false;
  bool reaped_ = false;
  std::optional<ExitStatus> status_;
  Phase phase_ = Phase::kRunning;
  Clock::time_point phase_end_ = SteadyTime::max();
  std::optional<Clock::time_point> idle_due_;  // when on_idle is due; none while unarmed
  RunChildResult result_;
};

}  // namespace

Result<RunChildResult> run_child(Child& child, const RunChildOptions& options) {
  return ChildRun(child, options).run();
}

Result<RunChildResult> run_program(const ProcessSpec& spec, const RunChildOptions& options) {
  Result<Child> child = spawn_process(spec);
  if (!child) return fail(kNotStarted, std::move(child).error());
  if (!spec.confinement) return run_child(*child, options);
  RunChildOptions confined = options;
  confined.kill_leftovers = true;
  // By the kind that held for this very start, not the one in force by now.
  // One that leads sessions of its own may have left the group.
  confined.tree_in_group = child->confinement &&
                           child->confinement->kind != ConfinementKind::kNone &&
                           !spec.confinement->leads_sessions;
  return run_child(*child, confined);
}

void read_in_background(std::string_view name, int fd,
                        std::function<void(std::string_view chunk)> on_chunk,
                        std::function<void()> on_end) {
  start_detached_thread(name, [fd, on_chunk = std::move(on_chunk), on_end = std::move(on_end)] {
    // Closed however the body ends, so the holder then sees a closed pipe, not a full one.
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    std::array<char, kReadSize> buffer;
    for (;;) {
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (on_chunk) on_chunk(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
    if (on_end) on_end();
  });
}

}  // namespace velmora::platform
