#include "platform/run_child.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora::platform {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kLong{60000};  // a bound no healthy test gets near

// Every signal this process sends through kill or killpg, as (target, signal) with a group
// as its negative id: the link routes both calls through the wrappers below (kit.cmake).
std::mutex sent_mutex;
std::vector<std::pair<pid_t, int>> sent_signals;

void note_sent(pid_t target, int signal) {
  std::lock_guard<std::mutex> guard(sent_mutex);
  sent_signals.emplace_back(target, signal);
}

std::vector<pid_t> sigterm_targets(pid_t pid) {
  std::lock_guard<std::mutex> guard(sent_mutex);
  std::vector<pid_t> targets;
  for (const auto& [target, signal] : sent_signals) {
    if (signal == SIGTERM && (target == pid || target == -pid)) targets.push_back(target);
  }
  return targets;
}

Child start(const std::string& script, bool stderr_pipe = true, Stream stdin_mode = Stream::kNull) {
  ProcessSpec spec;
  spec.argv = {"/bin/sh", "-c", script};
  spec.stdin_mode = stdin_mode;
  spec.stdout_mode = Stream::kPipe;
  spec.stderr_mode = stderr_pipe ? Stream::kPipe : Stream::kNull;
  Result<Child> child = spawn_process(spec);
  EXPECT_TRUE(child) << (child ? "" : child.error());
  return child ? *child : Child{};
}

// Blocks until the child's first output is in its pipe, where it stays for the run to read.
// A deadline armed after this comes once the child has got going, however long a busy
// machine took to start the shell; a short deadline armed before it may come first.
bool wait_for_first_output(const Child& child) {
  pollfd ready{child.stdout_fd, POLLIN, 0};
  return ::poll(&ready, 1, static_cast<int>(kLong.count())) == 1;
}

RunChildOptions bounded() {
  RunChildOptions options;
  options.deadline = std::chrono::steady_clock::now() + kLong;
  return options;
}

TEST(RunChild, ReportsHowTheChildEnded) {
  struct Case {
    std::string script;
    bool signaled;
    int code;
    std::string output;
  };
  const Case cases[] = {
      {"echo hi", false, 0, "hi\n"},
      {"printf x; exit 3", false, 3, "x"},
      {"kill -TERM $$", true, SIGTERM, ""},
      {"exec 1>&-; exit 4", false, 4, ""},  // output closed before the end
  };
  for (const Case& c : cases) {
    Child child = start(c.script);
    Result<RunChildResult> run = run_child(child, bounded());
    ASSERT_TRUE(run) << run.error();
    ASSERT_TRUE(run->status) << c.script;
    EXPECT_EQ(run->status->signaled, c.signaled) << c.script;
    EXPECT_EQ(c.signaled ? run->status->signal : run->status->code, c.code) << c.script;
    EXPECT_EQ(run->output, c.output) << c.script;
    EXPECT_FALSE(run->timed_out || run->cancelled || run->truncated || run->output_abandoned);
    EXPECT_TRUE(run->output_ended && run->error_output_ended) << c.script;
    EXPECT_EQ(child.stdout_fd, -1);
  }
}

TEST(RunChild, KeepsStandardErrorApartOrMerged) {
  Child apart = start("echo out; echo err >&2");
  Result<RunChildResult> a = run_child(apart, bounded());
  ASSERT_TRUE(a);
  EXPECT_EQ(a->output, "out\n");
  EXPECT_EQ(a->error_output, "err\n");

  RunChildOptions merged = bounded();
  merged.merge_stderr = true;
  std::string chunks;
  merged.on_chunk = [&](std::string_view chunk) { chunks += chunk; };
  // Each write waits until the previous one was read, so the order is fixed.
  Child both = start("echo out; sleep 0; echo err >&2");
  Result<RunChildResult> b = run_child(both, merged);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->output.size(), 8u);
  EXPECT_NE(b->output.find("out\n"), std::string::npos);
  EXPECT_NE(b->output.find("err\n"), std::string::npos);
  EXPECT_EQ(chunks, b->output);
  EXPECT_TRUE(b->error_output.empty());
}

TEST(RunChild, CapsTheCaptureButReadsEverything) {
  // 200000 bytes: far more than a pipe holds, so a child whose output were not drained
  // past the cap would block and never end.
  const std::string script =
      "i=0; while [ $i -lt 2000 ]; do printf '%099d\\n' $i; i=$((i+1)); done";
  struct Case {
    CaptureKeep keep;
    std::size_t cap;
    std::size_t read_size = 65536;
  };
  for (const Case c : {Case{CaptureKeep::kHead, 1000}, Case{CaptureKeep::kTail, 1000},
                       Case{CaptureKeep::kTail, 150000}, Case{CaptureKeep::kHead, 0},
                       Case{CaptureKeep::kTail, 1000, 4096}}) {
    RunChildOptions options = bounded();
    options.capture_cap = c.cap;
    options.keep = c.keep;
    options.read_size = c.read_size;
    std::string chunks;
    std::size_t largest = 0;
    options.on_chunk = [&](std::string_view chunk) {
      chunks += chunk;
      largest = std::max(largest, chunk.size());
    };
    Child child = start(script);
    Result<RunChildResult> run = run_child(child, options);
    ASSERT_TRUE(run) << run.error();
    ASSERT_TRUE(run->status);
    EXPECT_EQ(run->status->code, 0);
    ASSERT_EQ(chunks.size(), 200000u);  // every chunk, in order, before the cap
    EXPECT_EQ(chunks.substr(0, 100), std::string(99, '0') + "\n");
    EXPECT_EQ(run->output_bytes, 200000u);
    EXPECT_TRUE(run->truncated);
    const std::string expected = c.keep == CaptureKeep::kHead
                                     ? chunks.substr(0, c.cap)
                                     : chunks.substr(chunks.size() - c.cap);
    EXPECT_EQ(run->output, expected);
    EXPECT_LE(largest, c.read_size);
  }
}

TEST(RunChild, DeadlineKillsTheWholeTree) {
  struct Case {
    const char* name;
    bool moving;  // the deadline is moved by the chunk callback instead of fixed
    bool reap;
  };
  for (const Case c : {Case{"fixed", false, true}, Case{"moved, left unreaped", true, false}}) {
    // The grandchild holds the pipe too: the kill must reach it or the drain would wait.
    // It is started before the first line, so it is there once that line is.
    Child child = start("sleep 60 & echo started; wait");
    RunChildOptions options;
    SteadyTime moved = std::chrono::steady_clock::now() + kLong;
    if (c.moving) {
      // Moved to "now" by the first chunk: the deadline follows the child's first line.
      options.moving_deadline = [&]() -> std::optional<SteadyTime> { return moved; };
    } else {
      // Armed once the first line is there; it only has to come before the holder's own
      // end a minute away.
      ASSERT_TRUE(wait_for_first_output(child)) << c.name;
      options.deadline = std::chrono::steady_clock::now() + milliseconds(300);
    }
    options.reap = c.reap;
    std::string seen;
    options.on_chunk = [&](std::string_view chunk) {
      seen += chunk;
      moved = std::chrono::steady_clock::now();
    };
    Result<RunChildResult> run = run_child(child, options);
    ASSERT_TRUE(run) << run.error();
    EXPECT_TRUE(run->timed_out) << c.name;
    EXPECT_FALSE(run->cancelled);
    EXPECT_EQ(run->output, "started\n");
    EXPECT_FALSE(run->output_abandoned);
    std::optional<ExitStatus> status = run->status;
    if (!c.reap) {
      // Left to us: only its parent can still reap it.
      EXPECT_FALSE(status) << c.name;
      status = wait_exit(child.pid, kLong);
    }
    ASSERT_TRUE(status) << c.name;
    EXPECT_TRUE(status->signaled) << c.name;
  }
}

TEST(RunChild, DeadlineCanStopAtTheChildsOwnEnd) {
  struct Case {
    std::string script;
    bool deadline_after_exit;
    bool timed_out;
  };
  const Case cases[] = {
      {"echo done", false, false},             // ended before its deadline was seen
      {"sleep 60 & echo done", true, true},    // the holder is still there at the deadline
      {"sleep 60 & echo done", false, false},  // the holder ends with the collector wait
  };
  for (const Case& c : cases) {
    Child child = start(c.script);
    // The child has ended before its run starts, and its deadline is already past then.
    const int exit_fd = open_exit_watch(child.pid);
    if (exit_fd < 0) {
      kill_process_tree(child.pid);
      GTEST_SKIP() << "this kernel offers no exit descriptor to wait for the child's end";
    }
    pollfd ended{exit_fd, POLLIN, 0};
    EXPECT_EQ(::poll(&ended, 1, static_cast<int>(kLong.count())), 1);
    ::close(exit_fd);
    RunChildOptions options;
    options.deadline = std::chrono::steady_clock::now();
    options.deadline_after_exit = c.deadline_after_exit;
    options.collector_wait = milliseconds(100);
    Result<RunChildResult> run = run_child(child, options);
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->timed_out, c.timed_out) << c.script;
    ASSERT_TRUE(run->status);
    EXPECT_EQ(run->status->code, 0);
    EXPECT_EQ(run->output, "done\n");
    EXPECT_FALSE(run->output_abandoned);
  }
}

TEST(RunChild, IdleCallbackComesOncePerSilenceAfterOutput) {
  // Each write of the child waits for the idle call that the previous one caused, so a
  // second call for the same silence would show as a call with the same text seen.
  RunChildOptions options = bounded();
  options.close_stdin = false;
  options.idle_after = milliseconds(20);
  std::string seen;
  std::vector<std::string> seen_at_idle;
  Child child = start("printf a; read x; printf b; read x; printf c", true, Stream::kPipe);
  options.on_chunk = [&](std::string_view chunk) { seen += chunk; };
  options.on_idle = [&] {
    seen_at_idle.push_back(seen);
    (void)!::write(child.stdin_fd, "\n", 1);
  };
  Result<RunChildResult> run = run_child(child, options);
  ::close(child.stdin_fd);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->output, "abc");
  ASSERT_GE(seen_at_idle.size(), 2u);
  EXPECT_EQ(seen_at_idle[0], "a");
  EXPECT_EQ(seen_at_idle[1], "ab");
  EXPECT_LE(seen_at_idle.size(), 3u);  // a silence after "c" before the pipe closed

  // A child that says nothing causes no call at all.
  RunChildOptions quiet;
  quiet.deadline = std::chrono::steady_clock::now() + milliseconds(300);
  quiet.idle_after = milliseconds(1);
  int calls = 0;
  quiet.on_idle = [&] { ++calls; };
  Child silent = start("exec sleep 60");
  Result<RunChildResult> q = run_child(silent, quiet);
  ASSERT_TRUE(q) << q.error();
  EXPECT_TRUE(q->timed_out);
  EXPECT_EQ(calls, 0);
}

TEST(RunChild, StopTokenStopsTheRun) {
  // With a grace the child is asked to end first: one that heeds it ends in its own way,
  // one that ignores it is killed once the grace has passed.
  struct Case {
    const char* script;
    std::optional<milliseconds> grace;
    bool signaled;
    int code;
    std::string output;
  };
  const Case cases[] = {
      {"echo running; exec sleep 60", std::nullopt, true, SIGKILL, "running\n"},
      {"trap 'echo bye; exit 7' TERM; echo running; sleep 60 & wait", milliseconds(60000), false, 7,
       "running\nbye\n"},
      {"trap '' TERM; echo running; exec sleep 60", milliseconds(100), true, SIGKILL, "running\n"},
  };
  for (const Case& c : cases) {
    StopToken stop;
    RunChildOptions options = bounded();
    options.stop = stop;
    options.stop_grace = c.grace;
    // Requested once the child said it runs: an event, not a guess at timing.
    options.on_chunk = [&](std::string_view chunk) {
      if (chunk.find("running") != std::string_view::npos) stop.request();
    };
    Child child = start(c.script);
    Result<RunChildResult> run = run_child(child, options);
    ASSERT_TRUE(run) << run.error();
    EXPECT_TRUE(run->cancelled) << c.script;
    EXPECT_FALSE(run->timed_out) << c.script;
    ASSERT_TRUE(run->status) << c.script;
    EXPECT_EQ(run->status->signaled, c.signaled) << c.script;
    EXPECT_EQ(c.signaled ? run->status->signal : run->status->code, c.code) << c.script;
    EXPECT_EQ(run->output, c.output) << c.script;
    EXPECT_FALSE(run->output_abandoned) << c.script;
  }

  // A token requested before the run starts stops it at once.
  StopToken early;
  early.request();
  RunChildOptions options = bounded();
  options.stop = early;
  Child child = start("exec sleep 60");
  Result<RunChildResult> run = run_child(child, options);
  ASSERT_TRUE(run) << run.error();
  EXPECT_TRUE(run->cancelled);
  ASSERT_TRUE(run->status);
  EXPECT_TRUE(run->status->signaled);
}

TEST(RunChild, GracefulStopSendsOneSigtermToTheChildAndItsGroup) {
  // The shell leads its group; it counts the SIGTERMs it hears and reports them once its
  // background member, which hears the group's SIGTERM too, has ended (that member says it
  // runs only once the shell's trap no longer applies to it). A second SIGTERM commonly
  // means "stop now", so the count must be one.
  StopToken stop;
  RunChildOptions options = bounded();
  options.stop = stop;
  options.stop_grace = kLong;
  options.on_chunk = [&](std::string_view chunk) {
    if (chunk.find("running") != std::string_view::npos) stop.request();
  };
  Child child = start(
      "n=0; trap 'n=$((n+1))' TERM; (trap - TERM; echo running; exec sleep 60) & "
      "wait; wait; echo \"terms $n\"");
  Result<RunChildResult> run = run_child(child, options);
  ASSERT_TRUE(run) << run.error();
  EXPECT_TRUE(run->cancelled);
  EXPECT_EQ(run->output, "running\nterms 1\n");
  // Two SIGTERMs sent at once reach the shell as one, so the sender's side is counted too.
  EXPECT_EQ(sigterm_targets(child.pid), std::vector<pid_t>{-child.pid});
  ASSERT_TRUE(run->status);
  EXPECT_FALSE(run->status->signaled);
  EXPECT_EQ(run->status->code, 0);
}

TEST(RunChild, RunProgramTellsAProgramThatDidNotStartFromOneThatFailed) {
  // Callers word the two apart: a program that did not start is named with the system's
  // reason; one that ran and failed has its own status.
  ProcessSpec missing;
  missing.argv = {"/nonexistent/velmora-test-program"};
  Result<RunChildResult> not_started = run_program(missing, bounded());
  ASSERT_FALSE(not_started);
  EXPECT_TRUE(not_started.error_kind() == kNotStarted);
  EXPECT_EQ(not_started.error(), "No such file or directory");

  ProcessSpec failing;
  failing.argv = {"/bin/sh", "-c", "echo out; exit 3"};
  failing.stdout_mode = Stream::kPipe;
  Result<RunChildResult> ran = run_program(failing, bounded());
  ASSERT_TRUE(ran) << ran.error();
  ASSERT_TRUE(ran->status);
  EXPECT_EQ(ran->status->code, 3);
  EXPECT_EQ(ran->output, "out\n");
}

TEST(RunChild, HolderOrHungChildEndsWithinTheLimit) {
  // A child that answers and leaves a helper holding its pipe keeps its answer (the helper
  // is killed after the collector wait); one that never answers is ended at the deadline,
  // also when it ignores the request to end. Every run here would wait a minute otherwise.
  struct Case {
    const char* script;
    std::optional<milliseconds> grace;
    bool timed_out;
    std::string output;
  };
  const Case cases[] = {
      {"sleep 60 & echo yes", std::nullopt, false, "yes\n"},
      {"(trap '' TERM; exec sleep 60) & echo yes", milliseconds(100), false, "yes\n"},
      {"exec sleep 60", std::nullopt, true, ""},
      {"trap '' TERM; sleep 60 & echo started; wait", milliseconds(100), true, "started\n"},
  };
  for (const Case& c : cases) {
    Child child = start(c.script);
    // A child that answers before it hangs is given its short deadline once the answer is
    // there (its trap and holder are set by then); the silent one can only be given it at
    // once. The short deadline only has to come before the child's own end a minute away.
    if (c.timed_out && !c.output.empty()) {
      ASSERT_TRUE(wait_for_first_output(child)) << c.script;
    }
    RunChildOptions options;
    options.deadline = std::chrono::steady_clock::now() + (c.timed_out ? milliseconds(300) : kLong);
    options.collector_wait = milliseconds(100);
    options.stop_grace = c.grace;
    Result<RunChildResult> run = run_child(child, options);
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->timed_out, c.timed_out) << c.script;
    EXPECT_EQ(run->output, c.output) << c.script;
    EXPECT_FALSE(run->output_abandoned) << c.script;
    EXPECT_TRUE(run->output_ended) << c.script;
    ASSERT_TRUE(run->status) << c.script;
    if (c.timed_out) {
      EXPECT_TRUE(run->status->signaled) << c.script;
    } else {
      EXPECT_EQ(run->status->code, 0) << c.script;
    }
    EXPECT_FALSE(process_alive(child.pid)) << c.script;
  }
}

TEST(RunChild, BackgroundHolderIsKilledOrLeftAfterTheCollectorWait) {
  for (const bool kill_holders : {true, false}) {
    RunChildOptions options = bounded();
    options.collector_wait = milliseconds(100);
    options.kill_holders = kill_holders;
    options.drain_after_kill = milliseconds(5000);
    Child child = start("sleep 60 & echo done; exit 2");
    const pid_t group = child.pid;
    Result<RunChildResult> run = run_child(child, options);
    ::kill(-group, SIGKILL);  // what the run left behind on purpose
    ASSERT_TRUE(run) << run.error();
    ASSERT_TRUE(run->status);
    EXPECT_FALSE(run->status->signaled);
    EXPECT_EQ(run->status->code, 2);  // the child's own end, not the kill's
    EXPECT_EQ(run->output, "done\n");
    EXPECT_FALSE(run->timed_out);
    EXPECT_EQ(run->output_abandoned, !kill_holders);
    EXPECT_EQ(run->output_ended, kill_holders);
  }
}

TEST(RunChild, HolderPastTheDeadlineIsATimeOut) {
  Child child = start("sleep 60 & echo done");
  // The deadline is armed once the child has said its word and ended, so that it finds the
  // holder alone, however slowly a busy machine ran the shell; it only has to come before
  // the holder's own end a minute away.
  const int exit_fd = open_exit_watch(child.pid);
  if (exit_fd < 0) {
    kill_process_tree(child.pid);
    GTEST_SKIP() << "this kernel offers no exit descriptor to wait for the child's end";
  }
  pollfd ended{exit_fd, POLLIN, 0};
  const int ready = ::poll(&ended, 1, static_cast<int>(kLong.count()));
  ::close(exit_fd);
  ASSERT_EQ(ready, 1);
  RunChildOptions options;
  options.deadline = std::chrono::steady_clock::now() + milliseconds(300);
  Result<RunChildResult> run = run_child(child, options);
  ASSERT_TRUE(run) << run.error();
  EXPECT_TRUE(run->timed_out);
  ASSERT_TRUE(run->status);
  EXPECT_EQ(run->status->code, 0);
  EXPECT_EQ(run->output, "done\n");
  EXPECT_FALSE(run->output_abandoned);
}

TEST(RunChild, GivenUpPipeGoesToTheCallerAndItsHolderWritesOn) {
  RunChildOptions options = bounded();
  options.collector_wait = milliseconds(100);
  options.kill_holders = false;
  options.close_stdin = false;
  std::vector<int> handed;
  options.on_abandon = [&](int fd) { handed.push_back(fd); };
  // The holder keeps standard output only, and writes once told to through the input (a
  // background job's own input would be /dev/null).
  Child child = start("exec 3<&0; (read x <&3; echo late) 2>/dev/null & echo done; exit 2", true,
                      Stream::kPipe);
  const pid_t group = child.pid;
  Result<RunChildResult> run = run_child(child, options);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->output, "done\n");
  EXPECT_TRUE(run->output_abandoned);
  EXPECT_FALSE(run->output_ended);
  EXPECT_TRUE(run->error_output_ended);
  ASSERT_EQ(handed.size(), 1u);

  std::mutex mutex;
  std::condition_variable changed;
  std::string late;
  bool ended = false;
  read_in_background(
      "test holder", handed[0],
      [&](std::string_view chunk) {
        std::lock_guard lock(mutex);
        late += chunk;
      },
      [&] {
        std::lock_guard lock(mutex);
        ended = true;
        changed.notify_all();
      });
  EXPECT_EQ(::write(child.stdin_fd, "\n", 1), 1);
  std::unique_lock lock(mutex);
  const bool finished = changed.wait_for(lock, kLong, [&] { return ended; });
  lock.unlock();
  ::close(child.stdin_fd);
  ::kill(-group, SIGKILL);  // only after a failure is anything left
  ASSERT_TRUE(finished);
  EXPECT_EQ(late, "late\n");
}

TEST(RunChild, InputIsClosedUnlessTheCallerKeepsIt) {
  Child closed = start("cat; echo end", true, Stream::kPipe);
  Result<RunChildResult> a = run_child(closed, bounded());
  ASSERT_TRUE(a);
  EXPECT_EQ(a->output, "end\n");
  EXPECT_EQ(closed.stdin_fd, -1);

  Child kept = start("read line; echo \"got $line\"", true, Stream::kPipe);
  ASSERT_EQ(::write(kept.stdin_fd, "yes\n", 4), 4);
  RunChildOptions options = bounded();
  options.close_stdin = false;
  Result<RunChildResult> b = run_child(kept, options);
  ASSERT_NE(kept.stdin_fd, -1);
  ::close(kept.stdin_fd);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->output, "got yes\n");
}

TEST(RunChild, CallbackThatThrowsEndsTheRunAndTheChild) {
  RunChildOptions options = bounded();
  options.on_chunk = [](std::string_view) { throw std::runtime_error("no room"); };
  Child child = start("echo running; exec sleep 60");
  Result<RunChildResult> run = run_child(child, options);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), "cannot follow the child " + std::to_string(child.pid) + ": no room.");
  EXPECT_FALSE(process_alive(child.pid));
}

TEST(RunChild, ChildWithoutPipesIsWaitedFor) {
  ProcessSpec spec;
  spec.argv = {"/bin/sh", "-c", "exit 5"};
  spec.stdin_mode = spec.stdout_mode = spec.stderr_mode = Stream::kNull;
  Result<Child> child = spawn_process(spec);
  ASSERT_TRUE(child);
  Result<RunChildResult> run = run_child(*child, bounded());
  ASSERT_TRUE(run);
  ASSERT_TRUE(run->status);
  EXPECT_EQ(run->status->code, 5);
}

}  // namespace
}  // namespace velmora::platform

extern "C" {
int __real_kill(pid_t pid, int signal);
int __real_killpg(pid_t group, int signal);

int __wrap_kill(pid_t pid, int signal) {
  velmora::platform::note_sent(pid, signal);
  return __real_kill(pid, signal);
}

int __wrap_killpg(pid_t group, int signal) {
  velmora::platform::note_sent(-group, signal);
  return __real_killpg(group, signal);
}
}
