// The stat line behind a process's identity, from fixtures and from live processes.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/file_io.h"
#include "platform/program_identity.h"

namespace velmora::platform {
namespace {

// A real line of `sleep 300` (fields 23 onwards shortened): state S, parent 1, start time
// 98765 ticks after boot.
constexpr const char* kSleepLine =
    "4242 (sleep) S 1 4242 4242 0 -1 4194560 97 0 0 0 0 0 0 0 20 0 1 0 98765 8876032 224 "
    "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n";

// Each case feeds one line to parse_process_stat and expects either a refusal (no state) or the
// state, parent and start time it reads. In the second case, "(a) (b c)" holds blanks and
// parentheses, yet the parse must find R, then parent 5, then start time 31 as the twentieth value
// after the command. The case cut before the start time stops at the nineteenth value, so it is
// refused.
TEST(ParseProcessStat, Lines) {
  struct Case {
    const char* name;
    std::string line;
    std::optional<char> state;  // nothing: the line is refused
    pid_t parent = 0;
    std::uint64_t start_time = 0;
  };
  const std::vector<Case> cases = {
      {"a sleeping process", kSleepLine, 'S', 1, 98765},
      {"a command with blanks and parentheses",
       "77 (a) (b c) R 5 77 77 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 31 0 0\n", 'R', 5, 31},
      {"a zombie still parses", "9 (z) Z 8 9 9 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 400 0 0\n", 'Z', 8,
       400},
      {"cut before the start time", "9 (z) S 8 9 9 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0\n",
       std::nullopt},
      {"a start time that is not a number",
       "9 (z) S 8 9 9 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 12x 0 0\n", std::nullopt},
      {"a parent that is not a number", "9 (z) S - 9 9 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 400 0 0\n",
       std::nullopt},
      {"a state of two letters", "9 (z) SS 8 9 9 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 400 0 0\n",
       std::nullopt},
      {"no closing parenthesis", "9 z S 8 9 9 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 400 0 0\n",
       std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    // The struct's defaults of 0 for parent and start time matter only for refused cases, which
    // skip the field checks below.
    const std::optional<ProcessStat> stat = parse_process_stat(c.line);
    ASSERT_EQ(stat.has_value(), c.state.has_value()) << c.name;
    if (!stat) continue;
    EXPECT_EQ(stat->state, *c.state) << c.name;
    EXPECT_EQ(stat->parent, c.parent) << c.name;
    EXPECT_EQ(stat->start_time, c.start_time) << c.name;
  }
}

// The identity of this process must agree with what its own stat file says, with the program path
// the process reports for itself, and its parent with getppid.
TEST(IdentifyProcess, ThisProcess) {
  const std::optional<ProcessIdentity> self = identify_process(::getpid());
  ASSERT_TRUE(self);
  EXPECT_EQ(self->pid, ::getpid());
  Result<std::string> line = read_file("/proc/self/stat");
  ASSERT_TRUE(line) << line.error();
  const std::optional<ProcessStat> stat = parse_process_stat(*line);
  ASSERT_TRUE(stat);
  EXPECT_EQ(self->start_time, stat->start_time);
  // The start time counts ticks after boot, so a running test process should never read 0 here.
  EXPECT_GT(self->start_time, 0u);
  Result<std::string> program = current_program_path();
  ASSERT_TRUE(program) << program.error();
  EXPECT_EQ(self->exe, *program);
  EXPECT_EQ(process_parent(::getpid()), ::getppid());
}

// Ids 0 and -1 name no process, so there is no identity; process_parent gives 0 for them.
TEST(IdentifyProcess, NobodyForABadIdOrAZombie) {
  EXPECT_FALSE(identify_process(0));
  EXPECT_FALSE(identify_process(-1));
  EXPECT_EQ(process_parent(-1), 0);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  // Not reaped yet: the child stays a zombie until waitid below reaps it.
  siginfo_t info{};
  // WNOWAIT waits for the exit but leaves the child unreaped, so it is still a zombie:
  // identify_process refuses it, while process_parent can still read its parent.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(identify_process(child));
  EXPECT_EQ(process_parent(child), ::getpid());
  // This reap clears the zombie before the test ends.
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
}

}  // namespace
}  // namespace velmora::platform
