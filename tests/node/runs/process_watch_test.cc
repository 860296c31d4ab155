// The process-layer pieces a run relies on: noticing a worker's end without reaping it, and
// a tree kill that leaves the reaping to the worker's owner.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include "platform/process.h"
#include "support/patience.h"
#include "support/process_watch.h"

namespace velmora::platform {
namespace {

Child start(const std::string& command) {
  ProcessSpec spec;
  spec.argv = {"/bin/sh", "-c", command};
  spec.stdin_mode = Stream::kNull;
  spec.stdout_mode = Stream::kNull;
  Result<Child> child = spawn_process(spec);
  EXPECT_TRUE(child.has_value());
  return child.value_or(Child{});
}

TEST(ProcessWatch, EndIsSeenWithoutReapingTheChild) {
  Child child = start("exit 3");
  int watch = open_exit_watch(child.pid);
  if (watch >= 0) {
    pollfd p{watch, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, static_cast<int>(velmora::testing::kEventWait.count())), 1);
    ::close(watch);
  } else {
    velmora::testing::wait_until([&] { return child_has_ended(child.pid); },
                                 velmora::testing::kEventWait);
  }
  EXPECT_TRUE(child_has_ended(child.pid));
  EXPECT_TRUE(child_has_ended(child.pid));  // asking again does not consume the status
  std::optional<ExitStatus> status = wait_exit(child.pid, velmora::testing::kEventWait);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->describe(), "3");
  EXPECT_FALSE(child_has_ended(child.pid));  // reaped: no longer our child
}

TEST(ProcessWatch, KillWithoutReapingLeavesTheStatusToTheOwner) {
  Child child = start("sleep 60 & sleep 60");
  EXPECT_FALSE(child_has_ended(child.pid));
  std::vector<pid_t> below;
  velmora::testing::wait_until(
      [&] {
        below = process_descendants(child.pid);
        return !below.empty();
      },
      velmora::testing::kEventWait);
  EXPECT_FALSE(kill_process_tree(child.pid, /*reap=*/false).has_value());
  for (pid_t p : below) EXPECT_FALSE(process_alive(p));
  std::optional<ExitStatus> status = wait_exit(child.pid, velmora::testing::kEventWait);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->describe(), "signal 9");
}

}  // namespace
}  // namespace velmora::platform
