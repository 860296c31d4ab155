// The real `velmora-node-app --background`, copied beside a stub daemon into a temporary
// folder, started and stopped the way the window does it.
#include <dirent.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/file_io.h"
#include "core/app_state.h"
#include "core/app_update.h"
#include "node-app/supervisor/control.h"
#include "platform/instance_lock.h"
#include "platform/process.h"
#include "platform/program_identity.h"
#include "platform/stop.h"
#include "support/env_guard.h"
#include "support/patience.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace velmora::app {
namespace {

using namespace std::chrono_literals;
using velmora::testing::EnvGuard;
using velmora::testing::TempDir;

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool wait_until(const std::function<bool()>& condition, std::chrono::seconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::vector<pid_t> processes_running(const std::string& program) {
  std::vector<pid_t> found;
  DIR* dir = ::opendir("/proc");
  while (dirent* entry = dir ? ::readdir(dir) : nullptr) {
    pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid > 0 && platform::process_program(pid) == program) found.push_back(pid);
  }
  if (dir) ::closedir(dir);
  return found;
}

// A node home and a program folder holding a copy of the desktop program and the stub
// daemon; whatever of ours still runs at the end is killed with its tree.
class SupervisorHome {
 public:
  explicit SupervisorHome(const std::string& mode) {
    std::filesystem::create_directories(dir_.file("bin"));
    std::filesystem::copy_file(velmora::testing::program_path("velmora-node-app"), app());
    std::filesystem::copy_file(std::string(VELMORA_SOURCE_DIR) + "/tests/peers/stub_node.sh",
                               node());
    ::chmod(app().c_str(), 0755);
    ::chmod(node().c_str(), 0755);
    env_.set("VELMORA_NODE_HOME", home());
    env_.unset("VELMORA_NODE_PROGRAM");
    env_.set("VELMORA_STUB_NODE_MODE", mode);
    env_.set("VELMORA_STUB_NODE_CHILD", dir_.file("child"));
    std::filesystem::create_directories(home());
    enrol();
  }
  ~SupervisorHome() {
    for (pid_t pid : processes_running(app())) platform::kill_process_tree(pid, false);
  }

  std::string app() const { return dir_.file("bin/velmora-node-app"); }
  std::string node() const { return dir_.file("bin/velmora-node"); }
  std::string home() const { return dir_.file("home"); }
  std::string log() const { return read_text(core::log_path(home())); }
  bool log_has(const std::string& text) const {
    return wait_until([&] { return log().find(text) != std::string::npos; });
  }
  SupervisorStop stop() const { return {home(), app(), node(), 6000ms, 200ms}; }
  // The settings of a node connected to a server (the daemon runs only then).
  void enrol() const {
    std::ofstream(home() + "/config.json")
        << R"({"server":"https://velmora.test","credential":"c","node_id":"box-1"})";
  }
  EnvGuard& env() { return env_; }

 private:
  TempDir dir_;
  EnvGuard env_;
};

TEST(SupervisorRun, RestartsAFailingDaemonAndStopsCleanly) {
  SupervisorHome setup("exit2");
  setup.env().set("TZ", "VLM-13");
  // A stop request left from earlier must not end the new supervisor.
  core::write_stop_request(setup.home());
  // A stale record whose process id now belongs to someone alive (this test).
  core::write_state(setup.home(), {static_cast<std::uint32_t>(::getpid()), 0, 1, 0});
  const time_t before = ::time(nullptr);

  Status started = start_supervisor_program(setup.app());
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(setup.log_has("starting it again in 4 s")) << setup.log();
  const time_t after = ::time(nullptr);

  std::string log = setup.log();
  std::size_t start = log.find("APP    starting the node\n");
  std::size_t line = log.find("INFO   stub node run NO_COLOR=1\n");
  std::size_t error = log.find("error: stub failure\n");
  std::size_t ended = log.find("APP    the node ended (exit code: 2)\n");
  std::size_t again = log.find("APP    starting it again in 4 s\n");
  ASSERT_NE(start, std::string::npos) << log;
  EXPECT_LT(start, line) << log;
  EXPECT_NE(error, std::string::npos) << log;
  EXPECT_LT(line, ended) << log;
  EXPECT_LT(ended, again) << log;

  // APP lines in the supervisor's local time (thirteen hours east of UTC here).
  // The stamp is the "HH:MM:SS" in front of the line found above.
  ASSERT_GE(start, 10u) << log;
  const std::string stamp = log.substr(start - 10, 8);
  std::set<std::string> hours;
  for (time_t t = before; t <= after + 1; t += 60) {
    time_t local = t + 13 * 3600;
    tm parts{};
    ::gmtime_r(&local, &parts);
    char hour[3];
    std::snprintf(hour, sizeof hour, "%02d", parts.tm_hour);
    hours.insert(hour);
  }
  EXPECT_TRUE(hours.count(stamp.substr(0, 2))) << stamp;

  std::optional<core::State> live = core::read_live_state(setup.home());
  ASSERT_TRUE(live);
  EXPECT_TRUE(platform::process_is(static_cast<pid_t>(live->runner_pid), setup.app()));
  struct stat st;
  ASSERT_EQ(::stat(core::log_path(setup.home()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(core::app_dir(setup.home()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Starting again while one runs does nothing; a second supervisor leaves at once.
  ASSERT_TRUE(start_supervisor_program(setup.app()));
  velmora::testing::ProgramSpec second_spec;
  second_spec.argv = {setup.app(), "--background"};
  velmora::testing::ProgramRun second = velmora::testing::run_program(second_spec);
  EXPECT_EQ(second.exit_code, 0);
  EXPECT_EQ(processes_running(setup.app()).size(), 1u);

  stop_supervisor(setup.stop());
  EXPECT_FALSE(std::filesystem::exists(core::state_path(setup.home())));
  EXPECT_FALSE(std::filesystem::exists(core::stop_path(setup.home())));
  EXPECT_TRUE(wait_until([&] { return processes_running(setup.app()).empty(); }));
  EXPECT_TRUE(wait_until([&] { return processes_running(setup.node()).empty(); }));
  log = setup.log();
  EXPECT_EQ(log.substr(log.size() - 8), "stopped\n") << log;
}

TEST(SupervisorRun, StopLetsTheDaemonEndItsWork) {
  SupervisorHome setup("term");
  ASSERT_TRUE(start_supervisor_program(setup.app()));
  ASSERT_TRUE(setup.log_has("stub node ready")) << setup.log();
  stop_supervisor(setup.stop());
  std::string log = setup.log();
  std::size_t term = log.find("stub node got TERM\n");
  std::size_t stopped = log.find("APP    stopped\n");
  ASSERT_NE(term, std::string::npos) << "the daemon is asked first, not killed\n" << log;
  EXPECT_LT(term, stopped) << log;
  EXPECT_EQ(log.find("the node ended"), std::string::npos) << log;
  EXPECT_TRUE(processes_running(setup.app()).empty());
}

TEST(SupervisorRun, StopKillsADaemonThatWillNotEndWithWhatItStarted) {
  SupervisorHome setup("stubborn");
  ASSERT_TRUE(start_supervisor_program(setup.app()));
  ASSERT_TRUE(setup.log_has("stub node ready")) << setup.log();
  pid_t child = static_cast<pid_t>(std::stol(read_text(setup.home() + "/../child")));
  ASSERT_TRUE(platform::process_alive(child));
  stop_supervisor(setup.stop());
  EXPECT_TRUE(wait_until([&] { return !platform::process_alive(child); }))
      << "the daemon's own children go with it";
  EXPECT_NE(setup.log().find("APP    stopped\n"), std::string::npos) << setup.log();
  EXPECT_FALSE(std::filesystem::exists(core::state_path(setup.home())));
}

TEST(SupervisorRun, TermToTheSupervisorStopsItLikeTheStopFile) {
  // How a service manager or the installer stops it: the daemon still gets its chance.
  SupervisorHome setup("term");
  ASSERT_TRUE(start_supervisor_program(setup.app()));
  ASSERT_TRUE(setup.log_has("stub node ready")) << setup.log();
  std::optional<core::State> live = core::read_live_state(setup.home());
  ASSERT_TRUE(live);
  EXPECT_TRUE(platform::stop_process(static_cast<pid_t>(live->runner_pid), setup.app(), 30s));
  EXPECT_TRUE(wait_until([&] { return processes_running(setup.app()).empty(); }));
  std::string log = setup.log();
  EXPECT_NE(log.find("stub node got TERM\n"), std::string::npos) << log;
  EXPECT_NE(log.find("APP    stopped\n"), std::string::npos) << log;
  EXPECT_FALSE(std::filesystem::exists(core::state_path(setup.home())));
}

// Nothing planted where the lock goes lets a supervisor run unseen: it says why, in
// node.log and on standard error, and fails.
TEST(SupervisorRun, ALockThatCannotBeTakenIsSaidAndFails) {
  SupervisorHome setup("term");
  std::filesystem::create_directories(core::app_dir(setup.home()));
  std::filesystem::create_symlink(setup.home() + "/elsewhere", core::lock_path(setup.home()));
  velmora::testing::ProgramSpec spec;
  spec.argv = {setup.app(), "--background"};
  velmora::testing::ProgramRun ran = velmora::testing::run_program(spec);
  EXPECT_EQ(ran.exit_code, 1);
  const std::string why = "cannot start the background runner: its lock cannot be taken: " +
                          core::lock_path(setup.home()) + ": ";
  EXPECT_EQ(ran.err.rfind("velmora-node-app: " + why, 0), 0u) << ran.err;
  EXPECT_NE(setup.log().find("APP    " + why), std::string::npos) << setup.log();
  EXPECT_EQ(setup.log().find("starting the node"), std::string::npos) << setup.log();
  EXPECT_FALSE(std::filesystem::exists(setup.home() + "/elsewhere"));
}

// On a node that is not connected yet the daemon could only fail again and again: the
// supervisor says once what to do, starts nothing, and starts the daemon once the node
// is connected.
TEST(SupervisorRun, WaitsForTheConnectionBeforeStartingTheDaemon) {
  SupervisorHome setup("term");
  std::filesystem::remove(setup.home() + "/config.json");
  velmora::testing::ProgramSpec spec;
  spec.argv = {setup.app(), "--background"};
  std::optional<velmora::testing::ProgramRun> ran;
  std::thread supervisor([&] { ran = velmora::testing::run_program(spec); });
  ASSERT_TRUE(setup.log_has("the node is not connected to a Velmora server yet")) << setup.log();
  // Settings without a credential are not a connection either.
  { std::ofstream(setup.home() + "/config.json") << R"({"server":"https://velmora.test"})"; }
  std::optional<core::State> live;
  ASSERT_TRUE(wait_until([&] { return (live = core::read_live_state(setup.home())).has_value(); }));
  setup.enrol();
  ASSERT_TRUE(setup.log_has("stub node ready")) << setup.log();
  stop_supervisor(setup.stop());
  supervisor.join();
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->exit_code, 0);
  const std::string text =
      "the node is not connected to a Velmora server yet, so it is not started: open the "
      "Velmora Node window (velmora-node-app) and connect this computer with the one-time "
      "code from the Nodes page of your server, or run velmora-node login --server URL "
      "--enroll CODE; the node starts as soon as it is connected";
  EXPECT_EQ(ran->err, "velmora-node-app: " + text + "\n");
  const std::string log = setup.log();
  std::size_t said = log.find("APP    " + text + "\n");
  ASSERT_NE(said, std::string::npos) << log;
  const std::size_t after_said = said + std::string("APP    ").size() + text.size();
  EXPECT_EQ(log.find(text, after_said), std::string::npos) << "said once\n" << log;
  std::size_t connected = log.find("APP    the node is connected now\n");
  std::size_t started = log.find("APP    starting the node\n");
  ASSERT_NE(connected, std::string::npos) << log;
  EXPECT_LT(said, connected) << log;
  EXPECT_LT(connected, started) << log;
  EXPECT_EQ(log.find("starting the node", started + std::string("APP    starting").size()),
            std::string::npos)
      << log;
}

// A supervisor asked to stop holds its lock until it has ended. One started meanwhile (at
// login, by a person, or after a setup that was killed while it stopped the node) waits for
// it, then finishes the update that setup left and runs the node. One started beside a
// supervisor that runs on leaves at once, finishing no update under the running node, but
// clearing what a setup killed before it recorded anything staged. The test holds the lock
// in the other's place.
TEST(SupervisorRun, AStartWhileTheLastOneEndsTakesOver) {
  SupervisorHome setup("term");
  const std::string folder = parent_path(setup.app());
  { std::ofstream(folder + "/install.json") << "{}"; }
  { std::ofstream(folder + "/velmora-worker") << "old worker"; }
  { std::ofstream(folder + "/velmora-worker.new") << "new worker"; }
  core::create_app_dir(setup.home());
  const std::string lock_file = core::lock_path(setup.home());
  std::optional<platform::InstanceLock> other(platform::InstanceLock::acquire(lock_file).value());

  // The other runs on.
  core::write_state(setup.home(), {1, 0, 1, 0});
  velmora::testing::ProgramSpec beside;
  beside.argv = {setup.app(), "--background"};
  EXPECT_EQ(velmora::testing::run_program(beside).exit_code, 0);
  EXPECT_FALSE(std::filesystem::exists(folder + "/velmora-worker.new")) << "nothing recorded it";
  { std::ofstream(folder + "/velmora-worker.new") << "new worker"; }
  ASSERT_TRUE(write_update_record(setup.home(), {folder, true, false, {{"velmora-worker", true}}}));
  EXPECT_EQ(velmora::testing::run_program(beside).exit_code, 0);
  EXPECT_EQ(read_text(folder + "/velmora-worker"), "old worker");
  EXPECT_EQ(read_text(folder + "/velmora-worker.new"), "new worker");

  // The other was asked to stop: a start waits for its end (it has opened the lock file).
  core::write_stop_request(setup.home());
  const int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, lock_file.c_str(), IN_OPEN), 0);
  platform::ProcessSpec spec;
  spec.argv = {setup.app(), "--background"};
  Result<platform::Child> started = platform::spawn_process(spec);
  ASSERT_TRUE(started) << started.error();
  pollfd opened{watch, POLLIN, 0};
  EXPECT_EQ(::poll(&opened, 1, static_cast<int>(velmora::testing::kEventWait.count())), 1);
  ::close(watch);
  // It ends as a supervisor ends: its files go, then its lock.
  core::remove_supervisor_files(setup.home());
  other.reset();
  ASSERT_TRUE(setup.log_has("stub node ready")) << setup.log();
  EXPECT_EQ(read_text(folder + "/velmora-worker"), "new worker");
  EXPECT_FALSE(std::filesystem::exists(folder + "/velmora-worker.new"));
  EXPECT_FALSE(read_update_record(setup.home()));
  stop_supervisor(setup.stop());
  EXPECT_TRUE(platform::wait_exit(started->pid, 60s).has_value());
}

TEST(SupervisorRun, AStaleRecordStopsNothing) {
  TempDir dir;
  EnvGuard env;
  env.set("VELMORA_NODE_HOME", dir.path());
  platform::ProcessSpec spec;
  spec.argv = {"sleep", "300"};
  Result<platform::Child> bystander = platform::spawn_process(spec);
  ASSERT_TRUE(bystander);
  // The record names a live process, but no supervisor holds the lock.
  core::write_state(dir.path(), {static_cast<std::uint32_t>(bystander->pid),
                                 static_cast<std::uint32_t>(bystander->pid), 1, 0});
  stop_supervisor({dir.path(), "/usr/bin/sleep", "/usr/bin/sleep", 6000ms, 200ms});
  EXPECT_TRUE(platform::process_alive(bystander->pid));
  EXPECT_FALSE(std::filesystem::exists(core::stop_path(dir.path()))) << "no request for nobody";
  platform::kill_process_tree(bystander->pid);
}

}  // namespace
}  // namespace velmora::app
