/*
 * Exercises run_child, which takes a Child started by spawn_process and gathers what it writes
 * until it ends, returning its exit status, the captured output and flags for a time-out, a
 * cancel, a capped capture and output left unread. Each test starts `/bin/sh -c` with a script
 * through start and hands run_child options built by bounded or set by hand. The cases cover how
 * the child ended, standard error kept apart or merged, a capped capture that still reads every
 * byte, a deadline or a cancel that kills the whole process tree, and background processes that
 * keep the pipe open after the child has exited. They also check that run_child closes the Child's
 * pipe ends it used and sets them to -1, and that stdin stays open when the caller keeps it.
 */
#include "platform/run_child.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

namespace velmora::platform {
namespace {

using std::chrono::milliseconds;

// Used as the deadline, so a run that hangs fails after a minute instead of blocking the test run
// forever.
constexpr milliseconds kLong{60000};  // a bound no healthy test gets near

// Standard output is always piped, standard error is piped or sent to /dev/null, and stdin is
// chosen by the caller. If spawning fails, the failure is recorded and a default Child is
// returned, so the caller's assertions fail instead of crashing.
Child start(const std::string& script, bool stderr_pipe = true,
            Stream stdin_mode = Stream::kNull) {
  ProcessSpec spec;
  spec.argv = {"/bin/sh", "-c", script};
  spec.stdin_mode = stdin_mode;
  spec.stdout_mode = Stream::kPipe;
  spec.stderr_mode = stderr_pipe ? Stream::kPipe : Stream::kNull;
  Result<Child> child = spawn_process(spec);
  EXPECT_TRUE(child) << (child ? "" : child.error());
  return child ? *child : Child{};
}

// Deadline of now + kLong. Only tests that need a short deadline set one themselves.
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
  // A signalled case is compared by its signal, the others by exit code. The last one closes its
  // output before exiting, so the end of the pipe comes before the exit and the code must still
  // come back as 4.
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
    // run_child closed the read end it drained and marked it -1 in the caller's Child.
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
  // "out\n" plus "err\n" is 8 bytes, and both are in the single output. on_chunk saw exactly the
  // same bytes, and nothing was kept apart in error_output.
  EXPECT_EQ(b->output.size(), 8u);
  EXPECT_NE(b->output.find("out\n"), std::string::npos);
  EXPECT_NE(b->output.find("err\n"), std::string::npos);
  EXPECT_EQ(chunks, b->output);
  EXPECT_TRUE(b->error_output.empty());
}

TEST(RunChild, CapsTheCaptureButReadsEverything) {
  // 200000 bytes: far more than a pipe holds, so a child whose output were not drained
  // past the cap would block and never end.
  const std::string script = "i=0; while [ $i -lt 2000 ]; do printf '%099d\\n' $i; i=$((i+1)); done";
  struct Case {
    CaptureKeep keep;
    std::size_t cap;
  };
  // All four caps are below 200000, so each run is truncated. A cap of 0 keeps nothing but must
  // still drain the pipe, or the child would block.
  for (const Case c : {Case{CaptureKeep::kHead, 1000}, Case{CaptureKeep::kTail, 1000},
                       Case{CaptureKeep::kTail, 150000}, Case{CaptureKeep::kHead, 0}}) {
    RunChildOptions options = bounded();
    options.capture_cap = c.cap;
    options.keep = c.keep;
    std::string chunks;
    options.on_chunk = [&](std::string_view chunk) { chunks += chunk; };
    Child child = start(script);
    Result<RunChildResult> run = run_child(child, options);
    ASSERT_TRUE(run) << run.error();
    ASSERT_TRUE(run->status);
    EXPECT_EQ(run->status->code, 0);
    // on_chunk gets every byte whatever the cap, so it serves as the reference for what the
    // capture kept.
    ASSERT_EQ(chunks.size(), 200000u);  // every chunk, in order, before the cap
    EXPECT_EQ(chunks.substr(0, 100), std::string(99, '0') + "\n");
    // output_bytes counts every byte read, not only the bytes kept.
    EXPECT_EQ(run->output_bytes, 200000u);
    EXPECT_TRUE(run->truncated);
    // kHead keeps the first cap bytes. kTail keeps the last: with a cap of 1000, that is bytes
    // 199000 to 199999, the final 10 lines.
    const std::string expected = c.keep == CaptureKeep::kHead
                                     ? chunks.substr(0, c.cap)
                                     : chunks.substr(chunks.size() - c.cap);
    EXPECT_EQ(run->output, expected);
  }
}

TEST(RunChild, DeadlineKillsTheWholeTree) {
  RunChildOptions options;
  // Only 300 ms, and no bounded(): the deadline itself must end this run.
  options.deadline = std::chrono::steady_clock::now() + milliseconds(300);
  std::string seen;
  options.on_chunk = [&](std::string_view chunk) { seen += chunk; };
  // The grandchild holds the pipe too: the kill must reach it or the drain would wait.
  Child child = start("sleep 60 & echo started; wait");
  Result<RunChildResult> run = run_child(child, options);
  ASSERT_TRUE(run) << run.error();
  EXPECT_TRUE(run->timed_out);
  EXPECT_FALSE(run->cancelled);
  ASSERT_TRUE(run->status);
  EXPECT_TRUE(run->status->signaled);
  // What was read before the kill is still returned.
  EXPECT_EQ(run->output, "started\n");
  EXPECT_FALSE(run->output_abandoned);
}

TEST(RunChild, CancelFlagFdAndFunctionStopTheRun) {
  // Way 0 cancels through an atomic flag, way 1 through a descriptor that becomes readable, and
  // way 2 through a callback.
  for (int way = 0; way < 3; ++way) {
    std::atomic<bool> flag{false};
    int cancel_pipe[2];
    ASSERT_EQ(::pipe2(cancel_pipe, O_CLOEXEC), 0);
    RunChildOptions options = bounded();
    if (way == 0) options.cancel = &flag;
    if (way == 1) options.cancel_fd = cancel_pipe[0];
    if (way == 2) options.cancelled = [&] { return flag.load(); };
    // Cancelled once the child said it runs: an event, not a guess at timing.
    options.on_chunk = [&](std::string_view) {
      flag.store(true);
      if (way == 1) (void)!::write(cancel_pipe[1], "x", 1);
    };
    // exec makes sleep the child itself, so within kLong only the cancel can end it. The result is
    // a kill, which the test checks as signaled.
    Child child = start("echo running; exec sleep 60");
    Result<RunChildResult> run = run_child(child, options);
    ::close(cancel_pipe[0]);
    ::close(cancel_pipe[1]);
    ASSERT_TRUE(run) << run.error();
    EXPECT_TRUE(run->cancelled) << way;
    EXPECT_FALSE(run->timed_out) << way;
    ASSERT_TRUE(run->status);
    EXPECT_TRUE(run->status->signaled) << way;
    EXPECT_EQ(run->output, "running\n");
  }
}

// The shell exits with 2, but its background sleep still holds stdout. After collector_wait,
// run_child either kills such holders and drains for up to drain_after_kill, or leaves them and
// marks the output abandoned.
TEST(RunChild, BackgroundHolderIsKilledOrLeftAfterTheCollectorWait) {
  for (const bool kill_holders : {true, false}) {
    RunChildOptions options = bounded();
    options.collector_wait = milliseconds(100);
    options.kill_holders = kill_holders;
    options.drain_after_kill = milliseconds(5000);
    Child child = start("sleep 60 & echo done; exit 2");
    // The child's pid is later used as a process group id, so that kill(-group) reaches the
    // background sleep however the run ended.
    const pid_t group = child.pid;
    Result<RunChildResult> run = run_child(child, options);
    ::kill(-group, SIGKILL);  // what the run left behind on purpose
    ASSERT_TRUE(run) << run.error();
    ASSERT_TRUE(run->status);
    EXPECT_FALSE(run->status->signaled);
    EXPECT_EQ(run->status->code, 2);  // the child's own end, not the kill's
    EXPECT_EQ(run->output, "done\n");
    EXPECT_FALSE(run->timed_out);
    // output_abandoned is set only when the holders were left running.
    EXPECT_EQ(run->output_abandoned, !kill_holders);
  }
}

TEST(RunChild, HolderPastTheDeadlineIsATimeOut) {
  RunChildOptions options;
  options.deadline = std::chrono::steady_clock::now() + milliseconds(300);
  // No collector_wait is set, so a holder still alive at the 300 ms deadline makes the run a
  // time-out, even though the shell itself exited with 0.
  Child child = start("sleep 60 & echo done");
  Result<RunChildResult> run = run_child(child, options);
  ASSERT_TRUE(run) << run.error();
  EXPECT_TRUE(run->timed_out);
  ASSERT_TRUE(run->status);
  EXPECT_EQ(run->status->code, 0);
  EXPECT_EQ(run->output, "done\n");
  EXPECT_FALSE(run->output_abandoned);
}

// cat reads until end of input, so the run ends only because run_child closes stdin by default. It
// then marks stdin_fd -1.
TEST(RunChild, InputIsClosedUnlessTheCallerKeepsIt) {
  Child closed = start("cat; echo end", true, Stream::kPipe);
  Result<RunChildResult> a = run_child(closed, bounded());
  ASSERT_TRUE(a);
  EXPECT_EQ(a->output, "end\n");
  EXPECT_EQ(closed.stdin_fd, -1);

  // read takes one line and the script ends without needing end of input. With close_stdin false,
  // run_child leaves stdin_fd open, and the test closes it itself.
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

// With no pipe to drain, run_child still waits for the exit and returns its code.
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
