// The real velmora-node-setup, carrying this build's programs, run in a temporary home
// whose desktop tools are recording stubs: install, update over a running node,
// uninstall, and the questions that nobody is there to answer.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "base/file_io.h"
#include "base/json.h"
#include "core/app_state.h"
#include "layer/desktop_tools.h"
#include "node-app/supervisor/control.h"
#include "node-app/supervisor/startup.h"
#include "platform/process.h"
#include "platform/program_identity.h"
#include "platform/stop.h"
#include "setup/setup.h"
#include "support/run_program.h"

namespace velmora::setup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velmora::testing::ProgramRun;
using velmora::testing::StubDesktop;

const char* const kPrograms[] = {"velmora-node", "velmora-worker", "velmora-node-app"};

std::string text_of(const std::string& path) { return read_file(path).value_or("(missing)"); }

bool wait_until(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A temporary home with stub desktop tools, no display and no terminal, so that every
// question reaches standard error and counts as no. Whatever still runs from the home
// at the end is stopped or killed.
class SetupProgram : public ::testing::Test {
 protected:
  SetupProgram() {
    env_.unset("XDG_DATA_HOME");
    env_.unset("DISPLAY");
    env_.unset("WAYLAND_DISPLAY");
    env_.unset("VELMORA_NODE_HOME");
    env_.unset("VELMORA_NODE_PROGRAM");
    fs::create_directories(node_home());
    { std::ofstream(node_home() + "/config.json") << "{\"node_id\":\"n1\"}"; }
  }
  ~SetupProgram() override {
    // A supervisor left by a failed test ends with its daemon's whole tree.
    app::stop_supervisor({node_home(), dir() + "/velmora-node-app", dir() + "/velmora-node", 6000ms, 200ms});
    std::vector<std::string> ours;
    for (const char* name : kPrograms) ours.push_back(dir() + "/" + name);
    ours.push_back(desktop_.state() + "/velmora-node");
    ours.push_back(desktop_.state() + "/stub-node");
    platform::kill_programs_at(ours);
  }

  ProgramRun run(std::vector<std::string> args, const std::string& program = "") {
    args.insert(args.begin(), program.empty() ? setup_program() : program);
    velmora::testing::ProgramSpec spec;
    spec.argv = args;
    spec.limit = 180s;
    return velmora::testing::run_program(spec);
  }
  static std::string setup_program() {
    return velmora::testing::program_path("velmora-node-setup");
  }
  std::string home() const { return desktop_.home(); }
  std::string dir() const { return home() + "/.local/share/velmora-node"; }
  std::string node_home() const { return home() + "/.velmora-node"; }
  std::string launcher() const { return home() + "/.local/share/applications/velmora-node.desktop"; }
  std::string autostart() const { return desktop_.config() + "/autostart/velmora-node.desktop"; }

  void expect_installed() {
    for (const char* name : kPrograms) {
      const std::string path = dir() + "/" + name;
      EXPECT_TRUE(text_of(path) ==
                  text_of(velmora::testing::build_path(std::string("src/setup/payload/") + name)))
          << path << " differs from the payload";
      struct stat info {};
      EXPECT_EQ(::stat(path.c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 07777, 0755u) << path;
      EXPECT_EQ(fs::read_symlink(home() + "/.local/bin/" + name).string(), path);
    }
    // The run shepherd lives beside the daemon, which looks for it there; it gets no link.
    const std::string shepherd = dir() + "/velmora-run-shepherd";
    EXPECT_TRUE(text_of(shepherd) ==
                text_of(velmora::testing::build_path("src/setup/payload/velmora-run-shepherd")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(home() + "/.local/bin/velmora-run-shepherd")));
    EXPECT_TRUE(text_of(dir() + "/uninstall") == text_of(setup_program()));
    std::optional<Json> receipt = parse_json(text_of(dir() + "/install.json"));
    ASSERT_TRUE(receipt);
    EXPECT_EQ((*receipt)["DisplayVersion"], "0.2.3");
    EXPECT_EQ((*receipt)["InstallLocation"], dir());
    velmora::testing::ProgramSpec validate;
    validate.argv = {"/usr/bin/desktop-file-validate", launcher()};
    ProgramRun valid = velmora::testing::run_program(validate);
    EXPECT_EQ(valid.exit_code, 0) << valid.out << valid.err;
    EXPECT_EQ(text_of(node_home() + "/config.json"), "{\"node_id\":\"n1\"}");
  }

  void expect_removed() {
    EXPECT_FALSE(fs::exists(dir()));
    EXPECT_FALSE(fs::exists(launcher()));
    for (const char* name : kPrograms) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(home() + "/.local/bin/" + name))) << name;
    }
    EXPECT_EQ(text_of(node_home() + "/config.json"), "{\"node_id\":\"n1\"}");
  }

  StubDesktop desktop_;
  velmora::testing::EnvGuard env_;
};

// One install and uninstall per option form; each case runs on its own, since an
// install of the sanitized payload takes a while on a loaded machine.
struct OptionForms {
  std::vector<std::string> install, uninstall;
};

// Shown in the test's name: the options themselves.
void PrintTo(const OptionForms& forms, std::ostream* out) {
  for (const std::string& arg : forms.install) *out << arg << ' ';
  *out << "then";
  for (const std::string& arg : forms.uninstall) *out << ' ' << arg;
}

class SetupOptionForms : public SetupProgram,
                         public ::testing::WithParamInterface<OptionForms> {};

TEST_P(SetupOptionForms, SilentInstallAndUninstall) {
  const OptionForms& forms = GetParam();
  ProgramRun installed = run(forms.install);
  ASSERT_EQ(installed.exit_code, 0) << installed.err;
  EXPECT_EQ(installed.err, "");
  expect_installed();
  ProgramRun removed = run(forms.uninstall);
  EXPECT_EQ(removed.exit_code, 0) << removed.err;
  EXPECT_EQ(removed.err, "");
  expect_removed();
}

INSTANTIATE_TEST_SUITE_P(Forms, SetupOptionForms,
                         ::testing::Values(OptionForms{{"--silent"}, {"--uninstall", "--silent"}},
                                           OptionForms{{"/S"}, {"/Uninstall", "/s"}},
                                           OptionForms{{"/Quiet"}, {"/SILENT", "--UNINSTALL"}}),
                         [](const ::testing::TestParamInfo<OptionForms>& info) {
                           return "Form" + std::to_string(info.index);
                         });

TEST_F(SetupProgram, UninstallProgramInTheInstallFolderUninstalls) {
  ASSERT_EQ(run({"--silent"}).exit_code, 0);
  { std::ofstream(dir() + "/notes.txt") << "mine"; }
  // Nobody there to say yes: the question counts as no and everything stays.
  ProgramRun declined = run({}, dir() + "/uninstall");
  EXPECT_EQ(declined.exit_code, 0);
  EXPECT_NE(declined.err.find("Remove Velmora Node from this computer?"), std::string::npos)
      << declined.err;
  expect_installed();

  ProgramRun removed = run({"/s"}, dir() + "/uninstall");
  EXPECT_EQ(removed.exit_code, 0) << removed.err;
  EXPECT_EQ(text_of(dir() + "/notes.txt"), "mine");
  EXPECT_FALSE(fs::exists(dir() + "/uninstall"));
  EXPECT_FALSE(fs::exists(dir() + "/velmora-node"));
  fs::remove(dir() + "/notes.txt");
  ASSERT_EQ(run({"--silent"}).exit_code, 0);
  ASSERT_EQ(run({"--uninstall", "--silent"}, dir() + "/uninstall").exit_code, 0);
  expect_removed();
}

TEST_F(SetupProgram, DeclinedInstallChangesNothing) {
  ProgramRun declined = run({});
  EXPECT_EQ(declined.exit_code, 0);
  EXPECT_NE(declined.err.find("Install Velmora Node 0.2.3 for your user account?"),
            std::string::npos)
      << declined.err;
  EXPECT_FALSE(fs::exists(dir()));
  EXPECT_FALSE(fs::exists(launcher()));
}

TEST_F(SetupProgram, FailedInstallEndsWithOneAndNamesTheFolder) {
  fs::create_directories(home() + "/.local");
  { std::ofstream(home() + "/.local/share") << "a file"; }
  ProgramRun failed = run({"--silent"});
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_NE(failed.err.find("Cannot create " + dir() + ": "), std::string::npos) << failed.err;
}

// A supervisor with its daemon, and a daemon started by hand from the install folder,
// run while the setup runs again. Our processes end; a same-named program elsewhere
// does not; the supervisor comes back only while start at login or at boot is on.
TEST_F(SetupProgram, UpdateOverARunningNode) {
  ASSERT_EQ(run({"--silent"}).exit_code, 0);
  const std::string app = dir() + "/velmora-node-app";
  const std::string stub = desktop_.state() + "/stub-node";
  fs::copy_file(std::string(VELMORA_SOURCE_DIR) + "/tests/peers/stub_node.sh", stub);
  fs::permissions(stub, fs::perms(0755));
  env_.set("VELMORA_NODE_PROGRAM", stub);
  env_.set("VELMORA_STUB_NODE_MODE", "term");
  ASSERT_TRUE(app::set_run_value_for({app, "--background"}, true));

  ASSERT_TRUE(app::start_supervisor_program(app));
  std::optional<core::State> before;
  ASSERT_TRUE(wait_until([&] {
    before = core::read_live_state(node_home());
    return before && before->node_pid != 0;
  }));
  // A daemon started by hand from the install folder, and a stranger of the same name.
  fs::copy_file("/bin/sleep", dir() + "/velmora-node", fs::copy_options::overwrite_existing);
  fs::copy_file("/bin/sleep", desktop_.state() + "/velmora-node");
  platform::ProcessSpec hand_spec;
  hand_spec.argv = {dir() + "/velmora-node", "300"};
  platform::ProcessSpec stranger_spec;
  stranger_spec.argv = {desktop_.state() + "/velmora-node", "300"};
  Result<platform::Child> by_hand = platform::spawn_process(hand_spec);
  Result<platform::Child> stranger = platform::spawn_process(stranger_spec);
  ASSERT_TRUE(by_hand && stranger);
  ASSERT_TRUE(wait_until([&] { return platform::process_is(by_hand->pid, dir() + "/velmora-node"); }));

  ProgramRun updated = run({"--silent"});
  ASSERT_EQ(updated.exit_code, 0) << updated.err;
  expect_installed();
  std::optional<platform::ExitStatus> hand_end = platform::wait_exit(by_hand->pid, 30s);
  ASSERT_TRUE(hand_end);
  EXPECT_TRUE(hand_end->signaled && hand_end->signal == SIGKILL) << hand_end->describe();
  EXPECT_FALSE(platform::process_alive(static_cast<pid_t>(before->node_pid)));
  EXPECT_FALSE(platform::process_is(static_cast<pid_t>(before->runner_pid), app));
  EXPECT_TRUE(platform::process_alive(stranger->pid));
  platform::kill_process_tree(stranger->pid);

  // Start at login was on: a new supervisor runs the installed program.
  std::optional<core::State> after;
  ASSERT_TRUE(wait_until([&] {
    after = core::read_live_state(node_home());
    return after && after->runner_pid != before->runner_pid;
  }));
  EXPECT_TRUE(platform::process_is(static_cast<pid_t>(after->runner_pid), app));

  // With start at login off (and no boot entry) an update leaves the node stopped.
  ASSERT_TRUE(app::set_run_value_for({}, false));
  ASSERT_EQ(run({"--silent"}).exit_code, 0);
  EXPECT_FALSE(core::read_live_state(node_home()));
  EXPECT_FALSE(platform::process_alive(static_cast<pid_t>(after->runner_pid)) &&
               platform::process_is(static_cast<pid_t>(after->runner_pid), app));
  EXPECT_EQ(text_of(node_home() + "/config.json"), "{\"node_id\":\"n1\"}");
}

}  // namespace
}  // namespace velmora::setup
