// The supervisor's state record, its liveness by lock, and the restart pause.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/app_state.h"
#include "node-app/supervisor/backoff.h"
#include "node-app/supervisor/supervisor.h"
#include "platform/instance_lock.h"
#include "support/env_guard.h"
#include "support/temp_dir.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using core::State;
using velmora::testing::TempDir;

// The fields come out without spaces in the order runner_pid, node_pid, started, restarts, the
// same order the four-number array form is read in.
TEST(StateRecord, WrittenCompactInFieldOrder) {
  EXPECT_EQ(core::state_json({4242, 4300, 1700000000, 2}),
            "{\"runner_pid\":4242,\"node_pid\":4300,\"started\":1700000000,\"restarts\":2}");
}

// Accepted: an object with keys in any order, missing keys read as zero, unknown keys with nested
// values skipped and blanks around it, or an array of exactly four numbers. runner_pid takes up to
// 4294967295 and started up to 18446744073709551615. One past a bound, a repeated key, a negative,
// a fraction, a string, trailing text or a wrong count gives no record rather than a partial one.
TEST(StateRecord, ReadByNameOrPosition) {
  struct Case {
    const char* text;
    std::optional<State> expected;
  } cases[] = {
      {"{\"runner_pid\":4242,\"node_pid\":4300,\"started\":1700000000,\"restarts\":2}",
       State{4242, 4300, 1700000000, 2}},
      {" {\"restarts\":2,\"runner_pid\":7} \n", State{7, 0, 0, 2}},
      {"{\"runner_pid\":7,\"future\":[1,{\"x\":-1.5}]}", State{7, 0, 0, 0}},
      {"[4242,4300,1700000000,2]", State{4242, 4300, 1700000000, 2}},
      {"{\"runner_pid\":4294967295,\"started\":18446744073709551615}",
       State{4294967295u, 0, 18446744073709551615ull, 0}},
      {"{}", State{}},
      // Unreadable: every one of these is no record at all.
      {"{\"runner_pid\":1,\"runner_pid\":2}", std::nullopt},
      {"{\"runner_pid\":4294967296}", std::nullopt},
      {"{\"node_pid\":-1}", std::nullopt},
      {"{\"restarts\":1.0}", std::nullopt},
      {"{\"started\":\"1\"}", std::nullopt},
      {"{\"runner_pid\":1} x", std::nullopt},
      {"[1,2,3]", std::nullopt},
      {"[1,2,3,4,5]", std::nullopt},
      {"", std::nullopt},
      {"42", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(core::parse_state(c.text), c.expected) << c.text;
}

TEST(StateRecord, LiveOnlyWhileTheSupervisorLockIsHeld) {
  TempDir home;
  EXPECT_FALSE(core::read_live_state(home.path()));
  core::write_state(home.path(), {1, 0, 5, 0});
  struct stat st;
  // write_state creates the app directory with owner-only permissions, 0700.
  ASSERT_EQ(::stat(core::app_dir(home.path()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The file exists, but nobody holds the lock, so it does not count as live.
  EXPECT_FALSE(core::read_live_state(home.path())) << "a file left by a killed supervisor";
  {
    // The lock lives only within this block.
    Result<platform::InstanceLock> lock =
        platform::InstanceLock::acquire(core::lock_path(home.path()));
    ASSERT_TRUE(lock) << lock.error();
    EXPECT_EQ(core::read_live_state(home.path()), (State{1, 0, 5, 0}));
    // Overwriting the file with a repeated key while the lock is held shows that it is parsed
    // again on each read.
    std::ofstream(core::state_path(home.path())) << "{\"runner_pid\":1,\"runner_pid\":1}";
    EXPECT_FALSE(core::read_live_state(home.path())) << "an unreadable file counts as absent";
  }
  core::write_stop_request(home.path());
  EXPECT_TRUE(core::stop_requested(home.path()));
  // remove_supervisor_files clears both the stop request and the state file.
  core::remove_supervisor_files(home.path());
  EXPECT_FALSE(core::stop_requested(home.path()));
  EXPECT_FALSE(std::filesystem::exists(core::state_path(home.path())));
}

// A run is short if it lasted at most 60,000 ms or the node never started. A short run doubles the
// pause up to 60 s (32 gives 60, not 64), and a longer run resets it to 2 s.
TEST(RestartDelay, DoublesAfterShortRunsAndResetsAfterLongOnes) {
  struct Case {
    int current;
    std::chrono::milliseconds ran;
    bool started;
    int expected;
  } cases[] = {
      {2, 0ms, true, 4},  // the first pause after a quick failure is 4 s
      {4, 1s, true, 8},       {8, 1s, true, 16},
      {16, 1s, true, 32},     {32, 1s, true, 60},       // capped
      {60, 1s, true, 60},     {60, 60000ms, true, 60},  // exactly a minute is still short
      {60, 60001ms, true, 2},                           // longer resets
      {32, 61s, true, 2},     {2, 61s, true, 2},
      {60, 3600s, false, 60},  // a failed start is short whatever the clock says
      {4, 0ms, false, 8},
  };
  for (const Case& c : cases) {
    // The current pause is given in seconds and the run time in milliseconds; the result is
    // compared in seconds.
    EXPECT_EQ(app::next_restart_delay(std::chrono::seconds(c.current), c.ran, c.started).count(),
              c.expected)
        << "current " << c.current << " ran " << c.ran.count() << " ms started " << c.started;
  }
}

TEST(NodeProgram, OverrideElseBesideElseTheBareName) {
  velmora::testing::EnvGuard env;
  env.set("VELMORA_NODE_PROGRAM", "/opt/test/velmora-node");
  EXPECT_EQ(app::node_exe_path(), "/opt/test/velmora-node");
  // An empty override counts as none, so the bare name is returned.
  env.set("VELMORA_NODE_PROGRAM", "");
  // No velmora-node lies beside this test program: the program search decides at start.
  EXPECT_EQ(app::node_exe_path(), "velmora-node");
}

}  // namespace
}  // namespace velmora
