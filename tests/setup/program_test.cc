// The real velmora-node-setup, carrying this build's programs, run in a temporary home
// whose desktop tools are recording stubs: install, update over a running node,
// uninstall, and the questions that nobody is there to answer.
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "base/file_io.h"
#include "base/json.h"
#include "base/version.h"
#include "core/app_control.h"
#include "core/app_startup.h"
#include "core/app_state.h"
#include "core/app_update.h"
#include "platform/desktop_tools.h"
#include "platform/process.h"
#include "platform/program_identity.h"
#include "platform/run_child.h"
#include "platform/stop.h"
#include "setup/setup.h"
#include "support/patience.h"
#include "support/run_program.h"

namespace velmora::setup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velmora::testing::ProgramRun;
using velmora::testing::StubDesktop;

const char* const kPrograms[] = {"velmora-node", "velmora-worker", "velmora-node-app"};
// A node connected to a server: its supervisor starts the daemon.
const char* const kConfig = R"({"server":"https://velmora.test","credential":"c","node_id":"n1"})";

std::string text_of(const std::string& path) { return read_file(path).value_or("(missing)"); }

mode_t mode_of(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

std::uintmax_t size_of(const std::string& path) {
  std::error_code error;
  std::uintmax_t size = fs::file_size(path, error);
  return error ? 0 : size;
}

bool wait_until(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = velmora::testing::kEventWait) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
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
    { std::ofstream(node_home() + "/config.json") << kConfig; }
  }
  ~SetupProgram() override {
    // A supervisor left by a failed test ends with its daemon's whole tree.
    app::stop_supervisor(
        {node_home(), dir() + "/velmora-node-app", dir() + "/velmora-node", 6000ms, 200ms});
    std::vector<std::string> ours;
    for (const char* name : kPrograms) ours.push_back(dir() + "/" + name);
    ours.push_back(desktop_.state() + "/velmora-node");
    ours.push_back(desktop_.state() + "/stub-node");
    platform::kill_programs_at(ours);
  }

  // The window's supervisor then runs the stub node (tests/peers/stub_node.sh), which
  // ends on SIGTERM, instead of the installed daemon.
  void use_stub_node(const std::string& mode = "term") {
    const std::string stub = desktop_.state() + "/stub-node";
    fs::copy_file(std::string(VELMORA_SOURCE_DIR) + "/tests/peers/stub_node.sh", stub);
    fs::permissions(stub, fs::perms(0755));
    env_.set("VELMORA_NODE_PROGRAM", stub);
    env_.set("VELMORA_STUB_NODE_MODE", mode);
    env_.set("VELMORA_STUB_NODE_GATE", gate());
  }
  // The stub node in mode "hold" ends on SIGTERM only once this file exists.
  std::string gate() const { return desktop_.state() + "/gate"; }
  std::size_t log_count(const std::string& text) const {
    const std::string log = read_file(node_home() + "/node.log").value_or("");
    std::size_t count = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
      ++count;
    }
    return count;
  }
  // Waits until a supervisor other than `not_this` runs the installed program with its
  // daemon started; its record.
  std::optional<core::State> wait_for_node(std::uint32_t not_this = 0) {
    std::optional<core::State> live;
    const bool up = wait_until([&] {
      live = core::read_live_state(node_home());
      return live && live->runner_pid != not_this && live->node_pid != 0 &&
             platform::process_is(static_cast<pid_t>(live->runner_pid),
                                  dir() + "/velmora-node-app");
    });
    return up ? live : std::nullopt;
  }

  // An update started beside the test: the setup is caught while it waits for the node to
  // stop (the stub holds its stop until the gate opens), and `act` is done to it there.
  struct Caught {
    pid_t pid = -1;
    std::thread runner;
    std::optional<platform::RunChildResult> result;
    // A test that failed before the setup ended: it is killed (it is our child, not yet
    // reaped while the runner waits for it).
    ~Caught() {
      if (!runner.joinable()) return;
      if (pid > 0) ::kill(pid, SIGKILL);
      runner.join();
    }
  };
  // Starts the setup, silent, beside the test; its runner thread waits for its end and keeps
  // the result in `caught`.
  void start_update(Caught& caught) {
    platform::ProcessSpec spec;
    spec.argv = {setup_program(), "--silent"};
    spec.stdin_mode = platform::Stream::kNull;
    spec.stdout_mode = platform::Stream::kPipe;
    spec.stderr_mode = platform::Stream::kPipe;
    Result<platform::Child> child = platform::spawn_process(spec);
    ASSERT_TRUE(child) << child.error();
    caught.pid = child->pid;
    caught.runner = std::thread([&caught, child = *child]() mutable {
      platform::RunChildOptions options;
      options.deadline = std::chrono::steady_clock::now() + 180s;
      Result<platform::RunChildResult> ran = platform::run_child(child, options);
      if (ran) caught.result = std::move(*ran);
    });
  }
  // An update over the running node, caught once it has asked the node to stop.
  void update_caught_stopping(Caught& caught) {
    fs::remove(gate());
    const std::size_t terms = log_count("stub node got TERM");
    ASSERT_NO_FATAL_FAILURE(start_update(caught));
    // The setup writes the whole payload before it stops the node: as long as a setup run.
    ASSERT_TRUE(wait_until([&] { return log_count("stub node got TERM") > terms; }, 180s))
        << text_of(node_home() + "/node.log");
    std::optional<app::UpdateRecord> record = app::read_update_record(node_home());
    ASSERT_TRUE(record) << "recorded before the node is stopped";
    EXPECT_TRUE(record->node_was_running);
    EXPECT_EQ(record->install_dir, dir());
  }

  ProgramRun run(std::vector<std::string> args, const std::string& program = "") {
    args.insert(args.begin(), program.empty() ? setup_program() : program);
    velmora::testing::ProgramSpec spec;
    spec.argv = args;
    spec.limit = 180s;
    return velmora::testing::run_program(spec);
  }
  // The same with folder modes applying even to root: the capabilities that pass over
  // them are taken out of the program's bounding set. Nothing when that cannot be done.
  std::optional<ProgramRun> run_with_folder_modes(std::vector<std::string> args) {
    if (::geteuid() != 0) return run(std::move(args));
    const char* setpriv = "/usr/bin/setpriv";
    if (::access(setpriv, X_OK) != 0) return std::nullopt;
    args.insert(args.begin(), {setpriv, "--bounding-set=-dac_override,-dac_read_search,-fowner",
                               setup_program()});
    velmora::testing::ProgramSpec spec;
    spec.argv = args;
    spec.limit = 180s;
    ProgramRun ran = velmora::testing::run_program(spec);
    if (ran.err.find("setpriv:") != std::string::npos) return std::nullopt;
    return ran;
  }
  // A person answers the question through a (stub) dialog: yes or no.
  void answer_dialogs(bool yes) {
    env_.set("DISPLAY", ":97");
    desktop_.mark("zenity-exit", yes ? "0" : "1");
  }
  static std::string setup_program() {
    return velmora::testing::program_path("velmora-node-setup");
  }
  // What the setup writes as the install folder's uninstall program.
  static std::string uninstall_program() {
    return velmora::testing::build_path("src/setup/payload/uninstall");
  }
  std::string home() const { return desktop_.home(); }
  std::string dir() const { return home() + "/.local/share/velmora-node"; }
  std::string node_home() const { return home() + "/.velmora-node"; }
  std::string launcher() const {
    return home() + "/.local/share/applications/velmora-node.desktop";
  }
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
    EXPECT_TRUE(text_of(dir() + "/uninstall") == text_of(uninstall_program()));
    EXPECT_EQ(mode_of(dir() + "/uninstall"), 0755u);
    EXPECT_FALSE(fs::exists(dir() + "/uninstall.new")) << "the staged uninstaller stayed";
    std::optional<Json> receipt = parse_json(text_of(dir() + "/install.json"));
    ASSERT_TRUE(receipt);
    EXPECT_EQ((*receipt)["DisplayVersion"], kVersion);
    EXPECT_EQ((*receipt)["InstallLocation"], dir());
    velmora::testing::ProgramSpec validate;
    validate.argv = {"/usr/bin/desktop-file-validate", launcher()};
    ProgramRun valid = velmora::testing::run_program(validate);
    EXPECT_EQ(valid.exit_code, 0) << valid.out << valid.err;
    EXPECT_EQ(text_of(node_home() + "/config.json"), kConfig);
  }

  void expect_removed() {
    EXPECT_FALSE(fs::exists(dir()));
    EXPECT_FALSE(fs::exists(launcher()));
    for (const char* name : kPrograms) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(home() + "/.local/bin/" + name))) << name;
    }
    EXPECT_EQ(text_of(node_home() + "/config.json"), kConfig);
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

class SetupOptionForms : public SetupProgram, public ::testing::WithParamInterface<OptionForms> {};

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
  // Asked, the person says no: everything stays.
  answer_dialogs(false);
  ProgramRun declined = run({}, dir() + "/uninstall");
  EXPECT_EQ(declined.exit_code, 0) << declined.err;
  EXPECT_TRUE(desktop_.calls().find("zenity [--question] [--no-markup] [--title] [Velmora Node "
                                    "setup] [--text] [Remove Velmora Node from this computer?") !=
              std::string::npos)
      << desktop_.calls();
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

// The uninstall program is the setup's code without the payload: the setup holds it and
// every carried program side by side, so a copy of the whole setup would not fit. It
// installs nothing, also under another name, and still removes everything.
TEST_F(SetupProgram, InstalledUninstallerCarriesNoPayloadAndRemovesEverything) {
  ASSERT_EQ(run({"--silent"}).exit_code, 0);
  const std::string uninstaller = dir() + "/uninstall";
  std::uintmax_t carried = 0;
  for (const char* name :
       {"velmora-node", "velmora-worker", "velmora-node-app", "velmora-run-shepherd"}) {
    const std::uintmax_t size = size_of(dir() + "/" + name);
    ASSERT_GT(size, 0u) << name;
    carried += size;
  }
  ASSERT_GT(size_of(uninstaller), 0u);
  EXPECT_LE(size_of(uninstaller) + carried, size_of(setup_program()));
  EXPECT_LT(size_of(uninstaller), carried);

  const std::string renamed = desktop_.state() + "/velmora-node-setup";
  fs::copy_file(uninstaller, renamed);
  fs::permissions(renamed, fs::perms(0755));
  fs::remove(dir() + "/velmora-worker");
  ProgramRun refused = run({"--silent"}, renamed);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err,
            "velmora-node-setup: Cannot install: this program carries no programs to install, "
            "it only uninstalls (run it with --uninstall).\n");
  EXPECT_FALSE(fs::exists(dir() + "/velmora-worker"));
  fs::remove(renamed);

  ProgramRun removed = run({"--silent"}, uninstaller);
  EXPECT_EQ(removed.exit_code, 0) << removed.err;
  EXPECT_EQ(removed.err, "");
  expect_removed();
}

TEST_F(SetupProgram, DeclinedInstallChangesNothing) {
  answer_dialogs(false);
  ProgramRun declined = run({});
  EXPECT_EQ(declined.exit_code, 0) << declined.err;
  const std::string question =
      std::string("[Install Velmora Node ") + kVersion + " for your user account?";
  EXPECT_NE(desktop_.calls().find(question), std::string::npos) << desktop_.calls();
  EXPECT_FALSE(fs::exists(dir()));
  EXPECT_FALSE(fs::exists(launcher()));
}

// Without a terminal and a display nobody can answer: the program says so and fails,
// for the install and for the uninstall program alike, instead of ending as if told no.
TEST_F(SetupProgram, NobodyToAskIsAFailureWithAMessage) {
  ProgramRun install = run({});
  EXPECT_EQ(install.exit_code, 1);
  EXPECT_EQ(install.err,
            "velmora-node-setup: cannot ask whether to install Velmora Node: there is no "
            "terminal, and no display with zenity; run it with --silent to install it without "
            "questions\n");
  EXPECT_FALSE(fs::exists(dir()));
  EXPECT_FALSE(fs::exists(launcher()));

  ASSERT_EQ(run({"--silent"}).exit_code, 0);
  ProgramRun remove = run({}, dir() + "/uninstall");
  EXPECT_EQ(remove.exit_code, 1);
  EXPECT_NE(remove.err.find("uninstall: cannot ask whether to remove Velmora Node: "),
            std::string::npos)
      << remove.err;
  expect_installed();
}

// Anything but the known options prints the usage and does nothing else; asked for help,
// the program prints it and succeeds.
TEST_F(SetupProgram, UnknownArgumentsPrintTheUsage) {
  const std::string usage =
      "usage: velmora-node-setup [--silent | /s | /silent | /quiet] [--uninstall | /uninstall] "
      "[--help | -h]\n";
  const std::vector<std::string> cases[] = {
      {"--version"}, {"--bogus"}, {"--silent", "--bogus"}, {"-s"}, {"/h"}};
  for (const std::vector<std::string>& args : cases) {
    SCOPED_TRACE(args.back());
    ProgramRun ran = run(args);
    EXPECT_EQ(ran.exit_code, 2);
    EXPECT_EQ(ran.err, "velmora-node-setup: unknown argument '" + args.back() + "'\n" + usage);
    EXPECT_FALSE(fs::exists(dir()));
  }
  for (const char* help : {"--help", "-h", "--HELP", "-H", "--Help"}) {
    SCOPED_TRACE(help);
    ProgramRun ran = run({help, "--silent"});
    EXPECT_EQ(ran.exit_code, 0);
    EXPECT_EQ(ran.out.rfind(usage, 0), 0u) << ran.out;
    EXPECT_NE(ran.out.find("--uninstall, /uninstall"), std::string::npos) << ran.out;
    EXPECT_EQ(ran.err, "");
    EXPECT_FALSE(fs::exists(dir()));
  }
}

// Update or uninstall is decided by the options and the program's own name: the setup
// program run from inside the install folder updates.
TEST_F(SetupProgram, SetupProgramInsideTheInstallFolderUpdates) {
  ASSERT_EQ(run({"--silent"}).exit_code, 0);
  const std::string copy = dir() + "/velmora-node-setup";
  fs::copy_file(setup_program(), copy);
  fs::permissions(copy, fs::perms(0755));
  fs::remove(dir() + "/velmora-worker");
  ProgramRun updated = run({"--silent"}, copy);
  EXPECT_EQ(updated.exit_code, 0) << updated.err;
  expect_installed();
  fs::remove(copy);
}

TEST_F(SetupProgram, FailedInstallEndsWithOneAndNamesTheFolder) {
  fs::create_directories(home() + "/.local");
  { std::ofstream(home() + "/.local/share") << "a file"; }
  ProgramRun failed = run({"--silent"});
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_NE(failed.err.find("Cannot create " + dir() + ": "), std::string::npos) << failed.err;
}

// Read-only folders: an update that cannot write its programs fails with the path and
// leaves everything as it was, a launcher folder that cannot be written fails the install,
// and an install folder whose files cannot be removed fails the uninstall.
TEST_F(SetupProgram, ReadOnlyFoldersFailWithAMessage) {
  ASSERT_EQ(run({"--silent"}).exit_code, 0);
  fs::permissions(dir(), fs::perms(0555));
  std::optional<ProgramRun> update = run_with_folder_modes({"--silent"});
  fs::permissions(dir(), fs::perms(0755));
  if (!update) GTEST_SKIP() << "folder modes cannot be made to apply to this root test";
  EXPECT_EQ(update->exit_code, 1);
  EXPECT_NE(update->err.find("velmora-node-setup: Cannot write " + dir() + "/velmora-node.new: "),
            std::string::npos)
      << update->err;
  expect_installed();

  const std::string applications = parent_path(launcher());
  fs::remove(launcher());
  fs::permissions(applications, fs::perms(0555));
  std::optional<ProgramRun> install = run_with_folder_modes({"--silent"});
  fs::permissions(applications, fs::perms(0755));
  ASSERT_TRUE(install);
  EXPECT_EQ(install->exit_code, 1);
  EXPECT_NE(install->err.find("velmora-node-setup: Cannot write " + launcher() + ": "),
            std::string::npos)
      << install->err;
  EXPECT_FALSE(fs::exists(launcher()));

  fs::permissions(dir(), fs::perms(0555));
  std::optional<ProgramRun> uninstall = run_with_folder_modes({"--uninstall", "--silent"});
  fs::permissions(dir(), fs::perms(0755));
  ASSERT_TRUE(uninstall);
  EXPECT_EQ(uninstall->exit_code, 1);
  EXPECT_NE(uninstall->err.find("velmora-node-setup: Cannot remove " + dir() + "/velmora-node: "),
            std::string::npos)
      << uninstall->err;
  EXPECT_TRUE(fs::exists(dir() + "/velmora-node"));
}

// A supervisor with its daemon, and a daemon started by hand from the install folder,
// run while the setup runs again. Our processes end; a same-named program elsewhere
// does not; the supervisor comes back only while start at login or at boot is on.
TEST_F(SetupProgram, UpdateOverARunningNode) {
  ASSERT_EQ(run({"--silent"}).exit_code, 0);
  const std::string app = dir() + "/velmora-node-app";
  use_stub_node();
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
  ASSERT_TRUE(
      wait_until([&] { return platform::process_is(by_hand->pid, dir() + "/velmora-node"); }));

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
  EXPECT_EQ(text_of(node_home() + "/config.json"), kConfig);
}

// An update that fails once the node is stopped puts the old programs back and starts the
// node that ran before, although start at login is off.
TEST_F(SetupProgram, FailedUpdateStartsThePreviousNodeAgain) {
  ASSERT_EQ(run({"--silent"}).exit_code, 0);
  const std::string app = dir() + "/velmora-node-app";
  use_stub_node();
  ASSERT_TRUE(app::start_supervisor_program(app));
  std::optional<core::State> before;
  ASSERT_TRUE(wait_until([&] {
    before = core::read_live_state(node_home());
    return before && before->node_pid != 0;
  }));

  // A folder where the worker belongs: it cannot be replaced, so the update fails after the
  // daemon was already replaced.
  const std::string worker = dir() + "/velmora-worker";
  fs::remove(worker);
  fs::create_directories(worker + "/keep");
  ProgramRun updated = run({"--silent"});
  EXPECT_EQ(updated.exit_code, 1);
  EXPECT_NE(updated.err.find("velmora-node-setup: Cannot write " + worker + ": "),
            std::string::npos)
      << updated.err;
  std::optional<core::State> after;
  ASSERT_TRUE(wait_until([&] {
    after = core::read_live_state(node_home());
    return after && after->runner_pid != before->runner_pid;
  })) << "the node runs again";
  EXPECT_TRUE(platform::process_is(static_cast<pid_t>(after->runner_pid), app));
  EXPECT_TRUE(text_of(dir() + "/velmora-node") ==
              text_of(velmora::testing::build_path("src/setup/payload/velmora-node")));
  EXPECT_FALSE(fs::exists(dir() + "/velmora-node.old"));
  EXPECT_FALSE(fs::exists(dir() + "/velmora-node.new"));
  fs::remove_all(worker);
}

// A stop signal while the update waits for the node to stop (Ctrl-C, a service manager,
// a closed terminal) is not obeyed part-way: the programs are put in place and the node
// that ran runs again, although start at login is off; the program says so and ends with 0.
TEST_F(SetupProgram, AStopSignalDuringTheUpdateLeavesTheNodeRunning) {
  ASSERT_EQ(run({"--silent"}).exit_code, 0);
  use_stub_node("hold");
  ASSERT_TRUE(app::start_supervisor_program(dir() + "/velmora-node-app"));
  std::optional<core::State> running = wait_for_node();
  ASSERT_TRUE(running);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    // An old worker, told apart from the new one by its bytes.
    { std::ofstream(dir() + "/velmora-worker") << "old worker"; }
    Caught caught;
    update_caught_stopping(caught);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(::kill(caught.pid, signal), 0);
    { std::ofstream(gate()) << "open"; }
    caught.runner.join();
    ASSERT_TRUE(caught.result && caught.result->status);
    EXPECT_EQ(caught.result->status->code, 0) << caught.result->status->describe();
    EXPECT_EQ(caught.result->error_output,
              "velmora-node-setup: Setup was asked to stop (signal " + std::to_string(signal) +
                  ") while it replaced the programs: it finished the update first, and a node "
                  "that was running runs again.\n");
    expect_installed();
    EXPECT_FALSE(fs::exists(app::update_record_path(node_home())));
    running = wait_for_node(running->runner_pid);
    ASSERT_TRUE(running) << "the node runs again";
  }
}

// A stop signal in the update's last step, while it waits for the answer on start at boot
// with the programs in place: the node that ran runs again, as the program says. (Start at
// boot is off here, lingering being off, so only the signal brings the node back.)
TEST_F(SetupProgram, AStopSignalInTheUpdatesLastStepLeavesTheNodeRunning) {
  ASSERT_EQ(run({"--silent"}).exit_code, 0);
  use_stub_node();
  ASSERT_TRUE(app::start_supervisor_program(dir() + "/velmora-node-app"));
  std::optional<core::State> running = wait_for_node();
  ASSERT_TRUE(running);
  desktop_.mark("enabled-velmora-node-boot.service");
  desktop_.mark("show-user-held");
  // The update places this link last of all, right before it takes the answer.
  const std::string last_link = home() + "/.local/bin/velmora-node-app";
  fs::remove(last_link);
  { std::ofstream(dir() + "/velmora-worker") << "old worker"; }
  Caught caught;
  ASSERT_NO_FATAL_FAILURE(start_update(caught));
  ASSERT_TRUE(wait_until([&] { return fs::is_symlink(fs::symlink_status(last_link)); }, 180s));
  ASSERT_EQ(::kill(caught.pid, SIGHUP), 0);
  desktop_.mark("show-user-go");
  caught.runner.join();
  ASSERT_TRUE(caught.result && caught.result->status);
  EXPECT_EQ(caught.result->status->code, 0) << caught.result->status->describe();
  EXPECT_EQ(caught.result->error_output,
            "velmora-node-setup: Setup was asked to stop (signal " + std::to_string(SIGHUP) +
                ") while it replaced the programs: it finished the update first, and a node "
                "that was running runs again.\n");
  expect_installed();
  EXPECT_FALSE(fs::exists(app::update_record_path(node_home())));
  ASSERT_TRUE(wait_for_node(running->runner_pid)) << "the node runs again";
}

// A setup killed (SIGKILL) while the node stops leaves the update recorded; the node stays
// stopped until the next start of the window, of the supervisor (at login) or of the
// setup, each of which puts the new programs in place and has the node run again.
TEST_F(SetupProgram, AKilledUpdateIsFinishedByTheNextStart) {
  ASSERT_EQ(run({"--silent"}).exit_code, 0);
  use_stub_node("hold");
  const std::string app = dir() + "/velmora-node-app";
  struct Case {
    const char* name;
    std::function<void()> start;
  };
  const Case cases[] = {
      {"the window (here without a display)",
       [&] {
         ProgramRun window = run({}, app);
         EXPECT_EQ(window.exit_code, 1) << window.err;
       }},
      {"the supervisor at login", [&] { ASSERT_TRUE(app::start_supervisor_program(app)); }},
      {"the setup", [&] { EXPECT_EQ(run({"--silent"}).exit_code, 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    { std::ofstream(gate()) << "open"; }
    ASSERT_TRUE(app::start_supervisor_program(app));
    ASSERT_TRUE(wait_for_node());
    { std::ofstream(dir() + "/velmora-worker") << "old worker"; }
    Caught caught;
    update_caught_stopping(caught);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(::kill(caught.pid, SIGKILL), 0);
    caught.runner.join();
    { std::ofstream(gate()) << "open"; }
    ASSERT_TRUE(wait_until([&] { return !core::read_live_state(node_home()); }));
    ASSERT_TRUE(app::read_update_record(node_home())) << "the update stays recorded";

    c.start();
    ASSERT_TRUE(wait_for_node()) << "the node runs again";
    EXPECT_FALSE(fs::exists(app::update_record_path(node_home())));
    expect_installed();
    for (const char* name : kPrograms) {
      EXPECT_FALSE(fs::exists(dir() + "/" + name + std::string(".new"))) << name;
      EXPECT_FALSE(fs::exists(dir() + "/" + name + std::string(".old"))) << name;
    }
    app::stop_supervisor({node_home(), app, desktop_.state() + "/stub-node", 6000ms, 200ms});
  }
}

// The uninstaller started by its own name (as the launcher's action and the receipt's
// command start it) the moment an update gives that name to the new one: it starts, and it
// waits for the update to end before it removes anything. The update closed the file under
// its staged name before the file took its own, so no write to it was open then; a write
// still open would have made the start fail ("Text file busy").
TEST_F(SetupProgram, AnUninstallStartedAsAnUpdatePlacesTheUninstallerWaitsForIt) {
  ASSERT_EQ(run({"--silent"}).exit_code, 0);
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, dir().c_str(), IN_MOVED_TO | IN_CLOSE_WRITE), 0);

  Caught update;
  ASSERT_NO_FATAL_FAILURE(start_update(update));

  // The events of the install folder, by name, in order; `until` stops the reading at the
  // event it is true for.
  std::vector<std::pair<std::uint32_t, std::string>> seen;
  auto read_events = [&](int wait_ms,
                         const std::function<bool(std::uint32_t, const std::string&)>& until) {
    for (;;) {
      pollfd ready{watch, POLLIN, 0};
      if (::poll(&ready, 1, wait_ms) <= 0) return false;
      alignas(inotify_event) char buffer[16384];
      const ssize_t got = ::read(watch, buffer, sizeof buffer);
      if (got <= 0) return false;
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        seen.emplace_back(event->mask, event->len ? std::string(event->name) : std::string());
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if (until(seen.back().first, seen.back().second)) return true;
      }
    }
  };
  const bool named = read_events(180000, [](std::uint32_t mask, const std::string& name) {
    return (mask & IN_MOVED_TO) && name == "uninstall";
  });
  ASSERT_TRUE(named) << "the update never gave the uninstaller its name";

  platform::ProcessSpec remover;
  remover.argv = {dir() + "/uninstall", "--uninstall", "--silent"};
  remover.stdin_mode = platform::Stream::kNull;
  remover.stdout_mode = platform::Stream::kPipe;
  remover.stderr_mode = platform::Stream::kPipe;
  Result<platform::Child> removing = platform::spawn_process(remover);
  ASSERT_TRUE(removing) << "the uninstaller could not be started: " << removing.error();

  update.runner.join();
  ASSERT_TRUE(update.result && update.result->status);
  EXPECT_EQ(update.result->status->code, 0) << update.result->error_output;
  // Every event of the update is queued once it has ended.
  const std::size_t placed = seen.size();
  read_events(0, [](std::uint32_t, const std::string&) { return false; });
  for (std::size_t i = placed; i < seen.size(); ++i) {
    EXPECT_FALSE((seen[i].first & IN_CLOSE_WRITE) && seen[i].second == "uninstall")
        << "the uninstaller was still open for writing when it took its name";
  }
  ::close(watch);

  platform::RunChildOptions options;
  options.deadline = std::chrono::steady_clock::now() + 180s;
  Result<platform::RunChildResult> removed = platform::run_child(*removing, options);
  ASSERT_TRUE(removed && removed->status);
  EXPECT_EQ(removed->status->code, 0) << removed->error_output;
  expect_removed();
  EXPECT_FALSE(fs::exists(app::update_record_path(node_home())));
}

}  // namespace
}  // namespace velmora::setup
