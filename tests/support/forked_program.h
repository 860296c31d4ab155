// A part of a test run in a forked process that plays a whole program, for settings that stay
// with a process once made (the tree guard, a forced kind of confinement): the test runner
// itself never takes them on.
#pragma once

#include <errno.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

namespace velmora::testing {

// Runs `body` in a forked process. Its failures are reported there; its exit code tells the
// test whether there were any, and a failure here names `program` and how it ended.
inline void in_forked_program(const std::string& program, const std::function<void()>& body) {
  // What is buffered before the fork would be written twice.
  std::fflush(stdout);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0) << program << ": could not fork";
  if (pid == 0) {
    body();
    std::fflush(stdout);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  ASSERT_EQ(waited, pid) << program << ": the forked program could not be waited for";
  if (WIFEXITED(status)) {
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << program << ": the program ended with exit code " << WEXITSTATUS(status);
  } else {
    ADD_FAILURE() << program << ": the program ended by signal " << WTERMSIG(status);
  }
}

}  // namespace velmora::testing
