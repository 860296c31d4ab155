/*
 * Tests of the process layer. They cover how spawn_process handles streams, environment edits, the
 * working folder, failure texts, sessions, descriptors and signal dispositions, and how wait_exit,
 * poll_exit, kill_process_tree and process_descendants treat live children. The run helper spawns
 * a child with pipes, drains stdout on this thread and stderr on another, and only then waits up
 * to 30 s for the exit. Children that would outlive a test, such as long sleeps, are ended with
 * kill_process_tree, whose returned status the tests check. The last tests check the counter of
 * starts made in the starter's memory and the clamping of saturating_deadline.
 */
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/file_io.h"
#include "platform/child_side.h"
#include "platform/deadline.h"
#include "platform/process.h"

namespace velmora::platform {
namespace {

using namespace std::chrono_literals;

// Reads until end of file or an error, retrying reads cut by a signal, and closes the descriptor
// itself, so callers must not close it again.
std::string read_all(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

struct Ran {
  std::string out;
  std::string err;
  // Left default-constructed when the wait fails or the spawn itself fails.
  ExitStatus status;
};

// Runs the process with stdout (and stderr unless merged) on pipes, to its end.
Ran run(ProcessSpec spec) {
  spec.stdout_mode = Stream::kPipe;
  if (!spec.merge_stderr) spec.stderr_mode = Stream::kPipe;
  Result<Child> child = spawn_process(spec);
  EXPECT_TRUE(child) << (child ? "" : child.error());
  if (!child) return {};
  Ran ran;
  // stderr is drained on its own thread: if the child filled the stderr pipe while this thread
  // blocked on stdout, both sides would stall. The check skips reading when there is no stderr
  // pipe, as when stderr is merged.
  std::thread err_reader([&] {
    if (child->stderr_fd >= 0) ran.err = read_all(child->stderr_fd);
  });
  ran.out = read_all(child->stdout_fd);
  err_reader.join();
  // The wait comes only after both pipes reach end of file, so the child cannot block on a full
  // pipe while being waited for.
  std::optional<ExitStatus> status = wait_exit(child->pid, 30s);
  EXPECT_TRUE(status.has_value());
  if (status) ran.status = *status;
  return ran;
}

ProcessSpec sh(const std::string& script) {
  ProcessSpec spec;
  spec.argv = {"sh", "-c", script};
  return spec;
}

TEST(SpawnProcess, StreamsEnvironmentAndFolder) {
  ProcessSpec separate = sh("echo out; echo err >&2; exit 4");
  Ran a = run(separate);
  EXPECT_EQ(a.out, "out\n");
  EXPECT_EQ(a.err, "err\n");
  EXPECT_EQ(a.status.describe(), "4");

  ProcessSpec merged = sh("echo 1; echo 2 >&2; echo 3");
  merged.merge_stderr = true;
  EXPECT_EQ(run(merged).out, "1\n2\n3\n");

  ::setenv("VELMORA_PROCESS_TEST_A", "from-parent", 1);
  ::setenv("VELMORA_PROCESS_TEST_B", "dropped", 1);
  ProcessSpec added = sh("echo \"$VELMORA_PROCESS_TEST_A|${VELMORA_PROCESS_TEST_B:-gone}|$EXTRA\"");
  added.remove_environment = {"VELMORA_PROCESS_TEST_B"};
  added.set_environment = {{"EXTRA", "x y"}};
  EXPECT_EQ(run(added).out, "from-parent|gone|x y\n");

  ProcessSpec cleared;
  cleared.argv = {"/usr/bin/env"};
  // With clear_environment nothing is inherited, so env prints only the one variable that is set.
  cleared.clear_environment = true;
  cleared.set_environment = {{"ONLY", "1"}};
  EXPECT_EQ(run(cleared).out, "ONLY=1\n");

  ProcessSpec folder = sh("pwd");
  folder.working_dir = "/tmp";
  EXPECT_EQ(run(folder).out, "/tmp\n");

  ProcessSpec null_in = sh("cat; echo end");
  // With a null stdin, cat sees end of file at once and the output is only "end".
  null_in.stdin_mode = Stream::kNull;
  EXPECT_EQ(run(null_in).out, "end\n");
}

TEST(SpawnProcess, StdinPipeFeedsTheChild) {
  ProcessSpec spec;
  spec.argv = {"cat"};
  spec.stdin_mode = Stream::kPipe;
  spec.stdout_mode = Stream::kPipe;
  Result<Child> child = spawn_process(spec);
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE(write_all(child->stdin_fd, "fed\n"));
  ::close(child->stdin_fd);
  EXPECT_EQ(read_all(child->stdout_fd), "fed\n");
  std::optional<ExitStatus> status = wait_exit(child->pid, 30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->describe(), "0");
}

TEST(SpawnProcess, FailuresCarryTheSystemText) {
  struct Case {
    ProcessSpec spec;
    std::string error;
  };
  ProcessSpec missing;
  missing.argv = {"velmora-no-such-program-xyz"};
  ProcessSpec missing_path;
  missing_path.argv = {"/nonexistent/prog"};
  ProcessSpec bad_folder = sh("true");
  bad_folder.working_dir = "/nonexistent-folder-xyz";
  ProcessSpec empty;
  // Each failure carries the system's error text; an empty argv gives "Invalid argument".
  for (const Case& c :
       {Case{missing, "No such file or directory"}, Case{missing_path, "No such file or directory"},
        Case{bad_folder, "No such file or directory"}, Case{empty, "Invalid argument"}}) {
    Result<Child> child = spawn_process(c.spec);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error(), c.error);
  }
}

TEST(SpawnProcess, ChildLeadsItsOwnSessionAndGetsNoStrayDescriptors) {
  // A descriptor opened without close-on-exec, as a careless library might.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // In sh -c, $$ is the shell's pid. Field 6 of /proc/$$/stat is the session id, which the cut
  // reads by spaces and which works because "sh" holds no blank. The output is three lines: leaked
  // or clean, then the session id, then the pid.
  ProcessSpec spec = sh("test -e /proc/$$/fd/" + std::to_string(fds[0]) +
                        " && echo leaked || echo clean; cut -d' ' -f6 /proc/$$/stat; echo $$");
  Ran ran = run(spec);
  ::close(fds[0]);
  ::close(fds[1]);
  std::size_t first = ran.out.find('\n');
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(ran.out.substr(0, first), "clean");
  std::string rest = ran.out.substr(first + 1);
  std::size_t second = rest.find('\n');
  ASSERT_NE(second, std::string::npos);
  // The last argument drops rest's final newline: for rest "123\n123\n" (size 8, second 3),
  // substr(4, 3) gives "123".
  EXPECT_EQ(rest.substr(0, second), rest.substr(second + 1, rest.size() - second - 2))
      << "session id equals the child's pid";

  // SIGPIPE is ignored here; the child must get the default back.
  ::signal(SIGPIPE, SIG_IGN);
  ProcessSpec pipe_spec = sh("grep SigIgn /proc/self/status");
  // A SigIgn mask of all zeros means the child ignores no signal, so SIGPIPE went back to default
  // despite this process ignoring it.
  EXPECT_NE(run(pipe_spec).out.find("0000000000000000"), std::string::npos);
}

TEST(WaitExit, TimesOutThenReportsTheSignal) {
  ProcessSpec spec;
  spec.argv = {"sleep", "100"};
  Result<Child> child = spawn_process(spec);
  ASSERT_TRUE(child) << child.error();
  // A 20 ms wait on a 100 s sleep times out; poll_exit then reports "still running" as an empty
  // optional inside a successful result.
  EXPECT_FALSE(wait_exit(child->pid, 20ms).has_value());
  Result<std::optional<ExitStatus>> polled = poll_exit(child->pid);
  ASSERT_TRUE(polled);
  EXPECT_FALSE(polled->has_value());
  std::optional<ExitStatus> killed = kill_process_tree(child->pid);
  ASSERT_TRUE(killed);
  EXPECT_TRUE(killed->signaled);
  EXPECT_EQ(killed->describe(), "signal 9");
}

TEST(KillProcessTree, KillsGrandchildrenAlsoThoseInANewSession) {
  // One sleep is moved into a new session by setsid; the test checks that kill_process_tree
  // reaches it all the same.
  ProcessSpec spec = sh("sleep 100 & setsid sleep 100 & sleep 100");
  spec.stdin_mode = Stream::kNull;
  spec.stdout_mode = Stream::kNull;
  Result<Child> child = spawn_process(spec);
  ASSERT_TRUE(child) << child.error();
  std::vector<pid_t> tree;
  // /proc/<pid>/cmdline starts with argv[0] and a NUL, so rfind at position 0 is a prefix test for
  // "sleep". The loop polls every 10 ms until all three sleeps show.
  for (int i = 0; i < 1000; ++i) {  // bounded: about 10 s at most
    tree = process_descendants(child->pid);
    int sleeping = 0;
    for (pid_t p : tree) {
      Result<std::string> exe = read_file("/proc/" + std::to_string(p) + "/cmdline");
      if (exe && exe->rfind(std::string("sleep") + '\0', 0) == 0) ++sleeping;
    }
    if (sleeping == 3) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(tree.size(), 3u);
  std::optional<ExitStatus> status = kill_process_tree(child->pid);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->signaled);
  // Every pid recorded before the kill must be gone afterwards, the one in its own session
  // included.
  for (pid_t p : tree) EXPECT_FALSE(process_alive(p)) << p;
  EXPECT_FALSE(process_alive(child->pid));
}

// The optimised build starts children in the starter's memory (a fork would copy its page
// tables at every start); only the sanitizer builds fork. Which build this is comes from the
// build's own options, not from the macros the start path reads, so a start that fell back
// to a fork fails here. A failed start (a missing folder) starts the same way.
TEST(SpawnProcess, StartsChildrenInTheStartersMemoryUnlessSanitized) {
#ifdef VELMORA_TEST_SANITIZED
  // Sanitized builds fork, so the counter of starts in the starter's memory should not move.
  const std::uint64_t per_start = 0;
#else
  // Otherwise each call to spawn_process, successful or not, should add exactly one.
  const std::uint64_t per_start = 1;
#endif
  struct Row {
    const char* name;
    std::string working_dir;
    bool starts;
  };
  const Row rows[] = {
      {"a program that runs", "", true},
      {"a folder that is missing", "/nonexistent-velmora-folder", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::uint64_t before = shared_memory_starts();
    ProcessSpec spec;
    spec.argv = {"/bin/true"};
    spec.working_dir = row.working_dir;
    Result<Child> child = spawn_process(spec);
    // Only the missing-folder row fails to start, yet the counter check below runs for both rows.
    ASSERT_EQ(static_cast<bool>(child), row.starts);
    if (child) {
      EXPECT_TRUE(wait_exit(child->pid, 60s));
    }
    EXPECT_EQ(shared_memory_starts() - before, per_start);
  }
}

TEST(SaturatingDeadline, NeverWraps) {
  const SteadyTime now = std::chrono::steady_clock::now();
  // The second argument is in milliseconds. UINT64_MAX milliseconds cannot be added to now without
  // overflow, so the result clamps to SteadyTime::max(); half of it must still land after now
  // rather than wrap before it.
  EXPECT_EQ(saturating_deadline(now, 1500), now + 1500ms);
  EXPECT_EQ(saturating_deadline(now, 0), now);
  EXPECT_EQ(saturating_deadline(now, UINT64_MAX), SteadyTime::max());
  EXPECT_GT(saturating_deadline(now, UINT64_MAX / 2), now);
}

}  // namespace
}  // namespace velmora::platform
