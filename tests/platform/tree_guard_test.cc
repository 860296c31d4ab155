// A guarded program's leftovers end with it: a forked test process runs a program under
// the guard that leaves a busy loop behind (plainly, in a session of its own, forked twice)
// and then ends; the guard must end as the program did, with nothing of the loop left.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "base/file_io.h"
#include "platform/process.h"
#include "platform/subreaper.h"
#include "platform/tree_guard.h"
#include "support/process_watch.h"
#include "support/temp_dir.h"

namespace velmora::platform {
namespace {

constexpr std::chrono::seconds kPatience{20};

enum class End { kExit3, kWaitForSignal };

struct Case {
  const char* name;
  std::string leave;  // a shell line that leaves the loop and writes its pid to $1
  End end;
};

// Forks a process that runs under the guard, leaves the loop and ends as asked; returns
// the guard's pid.
pid_t start_guarded(const Case& c, const std::string& pid_file) {
  pid_t guard = ::fork();
  if (guard != 0) return guard;
  if (!run_under_tree_guard()) ::_exit(99);
  ProcessSpec spec;
  spec.argv = {"/bin/sh", "-c", c.leave, "sh", pid_file};
  spec.stdin_mode = Stream::kNull;
  spec.stdout_mode = Stream::kNull;
  spec.stderr_mode = Stream::kNull;
  Result<Child> shell = spawn_process(spec);
  if (!shell) ::_exit(98);
  wait_exit(shell->pid, std::chrono::seconds(20));
  // A loop forked twice may write its pid after the shell has ended.
  testing::wait_until([&] { return testing::read_pid_file(pid_file).has_value(); }, kPatience);
  if (c.end == End::kExit3) ::_exit(3);
  for (;;) ::pause();
}

TEST(TreeGuard, WhatTheProgramLeftEndsWithItAndTheGuardEndsAsItDid) {
  const std::string loop = "while :; do :; done";
  const Case cases[] = {
      {"plain, exit", loop + " & echo $! > \"$1\"", End::kExit3},
      {"own session, exit", "setsid sh -c '" + loop + "' & echo $! > \"$1\"", End::kExit3},
      {"forked twice, exit", "( sh -c '" + loop + " & echo $! > \"$0\"' \"$1\" & )", End::kExit3},
      {"plain, SIGTERM to the guard", loop + " & echo $! > \"$1\"", End::kWaitForSignal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir("velmora-guard");
    const std::string pid_file = dir.file("loop.pid");
    pid_t guard = start_guarded(c, pid_file);
    ASSERT_GT(guard, 0);
    std::optional<pid_t> loop_pid;
    testing::wait_until([&] { return (loop_pid = testing::read_pid_file(pid_file)).has_value(); },
                        kPatience);
    if (c.end == End::kWaitForSignal && loop_pid) {
      EXPECT_FALSE(testing::process_gone(*loop_pid));  // the program and its loop still run
      ::kill(guard, SIGTERM);
    }
    std::optional<ExitStatus> status = wait_exit(guard, std::chrono::seconds(30));
    if (!status) kill_process_tree(guard);
    ASSERT_TRUE(loop_pid) << "the program left no loop";
    bool ended = testing::process_gone(*loop_pid);
    if (!ended) ::kill(*loop_pid, SIGKILL);
    EXPECT_TRUE(ended) << "the loop outlived the guarded program";
    ASSERT_TRUE(status);
    if (c.end == End::kExit3) {
      EXPECT_EQ(status->describe(), "3");
    } else {
      EXPECT_EQ(status->describe(), "signal " + std::to_string(SIGTERM));
    }
  }
}

// A program leaves out its guard only when its own parent says it ends the program's tree;
// the same variable inherited from a reaper further up names another process. Whatever it
// held, nothing the program starts inherits it.
TEST(TreeReaper, OnlyTheParentNamedInTheVariableIsTrusted) {
  if (::getppid() == 1) GTEST_SKIP() << "this test's parent is init";
  const std::string parent = std::to_string(::getppid());
  struct Row {
    const char* name;
    std::optional<std::string> value;  // unset when empty
    bool trusted;
  };
  const Row rows[] = {
      {"unset", std::nullopt, false},
      {"the parent", parent, true},
      {"a reaper further up", std::to_string(::getpid()), false},
      {"the parent with more after it", parent + "0", false},
      {"the parent with text after it", parent + "x", false},
      {"empty", "", false},
      {"init", "1", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.value) {
      ::setenv(kTreeReaperVariable, row.value->c_str(), 1);
    } else {
      ::unsetenv(kTreeReaperVariable);
    }
    EXPECT_EQ(parent_is_tree_reaper(), row.trusted);
    EXPECT_EQ(::getenv(kTreeReaperVariable), nullptr) << "the variable would be passed on";
  }
}

}  // namespace
}  // namespace velmora::platform
