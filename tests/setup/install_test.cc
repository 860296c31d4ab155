// Install and uninstall in this process, with a payload of three small files, in a
// temporary home whose desktop tools are recording stubs.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/file_io.h"
#include "core/app_update.h"
#include "platform/autostart.h"
#include "platform/desktop_tools.h"
#include "setup/interrupt.h"
#include "setup/permissions.h"
#include "setup/setup.h"

namespace velmora::setup {
namespace {

namespace fs = std::filesystem;
using velmora::testing::StubDesktop;

const EmbeddedFile kPayload[] = {
    {"velmora-node", "#!/bin/sh\necho node 2\n"},
    {"velmora-worker", "#!/bin/sh\necho worker 2\n"},
    {"velmora-node-app", "#!/bin/sh\necho app 2\n"},
};
const EmbeddedFile kNextPayload[] = {
    {"velmora-node", "#!/bin/sh\necho node 3\n"},
    {"velmora-worker", "#!/bin/sh\necho worker 3\n"},
    {"velmora-node-app", "#!/bin/sh\necho app 3\n"},
};

constexpr std::string_view kUninstaller = "#!/bin/sh\necho uninstall\n";

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string text_of(const std::string& path) { return read_file(path).value_or("(missing)"); }

mode_t mode_of(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

// A stub desktop and an empty node home; the uninstall program is any bytes.
class SetupHome {
 public:
  SetupHome() {
    env_.set("VELMORA_NODE_HOME", desktop_.home() + "/node-home");
    env_.unset("XDG_DATA_HOME");
    fs::create_directories(node_home());
    { std::ofstream(node_home() + "/config.json") << "{\"node_id\":\"n1\"}"; }
  }
  Layout layout() const {
    Result<Layout> layout = user_layout();
    if (!layout) ADD_FAILURE() << layout.error();
    return layout.value_or(Layout{});
  }
  std::string dir() const { return layout().install_dir; }
  std::string node_home() const { return desktop_.home() + "/node-home"; }
  Status install(std::vector<std::string>& notices, Payload payload = kPayload) const {
    return setup::install(layout(), payload, kUninstaller, notices);
  }
  Status uninstall(std::vector<std::string>& notices) const {
    return setup::uninstall(layout(), notices);
  }
  const StubDesktop& desktop() const { return desktop_; }

 private:
  StubDesktop desktop_;
  velmora::testing::EnvGuard env_;
};

TEST(SetupInstall, WritesProgramsLauncherReceiptAndLinks) {
  SetupHome setup;
  std::vector<std::string> notices;
  Status installed = setup.install(notices);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_TRUE(notices.empty());
  const std::string dir = setup.dir();
  EXPECT_EQ(dir, setup.desktop().home() + "/.local/share/velmora-node");
  for (const EmbeddedFile& program : kPayload) {
    const std::string path = dir + "/" + std::string(program.name);
    EXPECT_EQ(text_of(path), program.data);
    EXPECT_EQ(mode_of(path), 0755u) << path;
    const std::string link = setup.desktop().home() + "/.local/bin/" + std::string(program.name);
    EXPECT_EQ(fs::read_symlink(link).string(), path);
  }
  EXPECT_EQ(text_of(dir + "/uninstall"), kUninstaller);
  EXPECT_EQ(mode_of(dir + "/uninstall"), 0755u);
  EXPECT_EQ(text_of(dir + "/install.json"), receipt_text(dir));
  EXPECT_EQ(text_of(setup.layout().launcher), launcher_text(dir));
  // Nothing was on, so nothing is started and nothing is registered for start-up.
  EXPECT_FALSE(fs::exists(setup.desktop().config() + "/autostart/velmora-node.desktop"));
  EXPECT_EQ(setup.desktop().calls().find("enable "), std::string::npos);
  EXPECT_EQ(text_of(setup.node_home() + "/config.json"), "{\"node_id\":\"n1\"}");
}

TEST(SetupInstall, SecondRunReplacesProgramsAndLeavesNoTemporaryFiles) {
  SetupHome setup;
  std::vector<std::string> notices;
  ASSERT_TRUE(setup.install(notices));
  const std::string node = setup.dir() + "/velmora-node";
  { std::ofstream(node) << "old build"; }
  struct stat old_info {};
  ::stat(node.c_str(), &old_info);
  ASSERT_TRUE(setup.install(notices));
  struct stat new_info {};
  ::stat(node.c_str(), &new_info);
  EXPECT_EQ(text_of(node), kPayload[0].data);
  // A new file took the name: a program running from the old file is not disturbed.
  EXPECT_NE(old_info.st_ino, new_info.st_ino);
  EXPECT_EQ(names_in(setup.dir()),
            (std::vector<std::string>{"install.json", "uninstall", "velmora-node",
                                      "velmora-node-app", "velmora-worker"}));
  EXPECT_TRUE(notices.empty());
}

// An update puts all programs in place or none: when one cannot be placed, the ones
// already replaced get their old files back, and nothing of the attempt is left.
TEST(SetupInstall, FailedUpdatePutsEveryOldProgramBack) {
  SetupHome setup;
  std::vector<std::string> notices;
  ASSERT_TRUE(setup.install(notices));
  // A folder where the worker belongs cannot be replaced by a rename.
  const std::string worker = setup.dir() + "/velmora-worker";
  fs::remove(worker);
  fs::create_directories(worker + "/keep");
  Status installed = setup.install(notices, kNextPayload);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().rfind("Cannot write " + worker + ": ", 0), 0u) << installed.error();
  EXPECT_TRUE(fs::exists(worker + "/keep"));
  EXPECT_EQ(text_of(setup.dir() + "/velmora-node"), kPayload[0].data) << "the old one is back";
  EXPECT_EQ(text_of(setup.dir() + "/velmora-node-app"), kPayload[2].data);
  EXPECT_EQ(names_in(setup.dir()),
            (std::vector<std::string>{"install.json", "uninstall", "velmora-node",
                                      "velmora-node-app", "velmora-worker"}));
  // Once the way is clear the update goes through.
  fs::remove_all(worker);
  ASSERT_TRUE(setup.install(notices, kNextPayload));
  for (const EmbeddedFile& program : kNextPayload) {
    EXPECT_EQ(text_of(setup.dir() + "/" + std::string(program.name)), program.data);
  }
}

// A stop signal before the node is stopped ends the update there: the programs written so
// far beside the old ones go, the old ones stay, and the node home keeps no record.
TEST(SetupInstall, StopSignalBeforeTheNodeStopsChangesNothing) {
  SetupHome setup;
  std::vector<std::string> notices;
  ASSERT_TRUE(setup.install(notices));
  forget_stop_signal();  // that install settled the signals
  note_stop_signal(SIGTERM);
  Status installed = setup.install(notices, kNextPayload);
  forget_stop_signal();
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), "Setup was stopped (signal " + std::to_string(SIGTERM) +
                                   ") before it changed anything.");
  for (const EmbeddedFile& program : kPayload) {
    EXPECT_EQ(text_of(setup.dir() + "/" + std::string(program.name)), program.data);
  }
  EXPECT_EQ(names_in(setup.dir()),
            (std::vector<std::string>{"install.json", "uninstall", "velmora-node",
                                      "velmora-node-app", "velmora-worker"}));
  EXPECT_FALSE(fs::exists(setup.node_home() + "/app/update.json"));
}

// A read-only folder: the programs cannot even be written beside the old ones, so nothing
// changes; a launcher folder that cannot be written fails the install (it says so) but
// keeps the programs it installed.
TEST(SetupInstall, ReadOnlyFoldersAreFailures) {
  SetupHome setup;
  std::vector<std::string> notices;
  ASSERT_TRUE(setup.install(notices));
  const std::string applications = parent_path(setup.layout().launcher);
  fs::remove(setup.layout().launcher);
  fs::permissions(setup.dir(), fs::perms(0555));
  fs::permissions(applications, fs::perms(0555));
  Status into_read_only, launcher_read_only;
  bool applies = false;
  {
    testing::FolderModesApply modes;
    applies = modes.applies();
    if (applies) {
      into_read_only = setup.install(notices, kNextPayload);
      fs::permissions(setup.dir(), fs::perms(0755));
      launcher_read_only = setup.install(notices, kNextPayload);
    }
  }
  fs::permissions(setup.dir(), fs::perms(0755));
  fs::permissions(applications, fs::perms(0755));
  if (!applies) GTEST_SKIP() << "folder modes cannot be made to apply to this root test";
  ASSERT_FALSE(into_read_only);
  EXPECT_EQ(into_read_only.error().rfind("Cannot write " + setup.dir() + "/velmora-node.new: ", 0),
            0u)
      << into_read_only.error();
  ASSERT_FALSE(launcher_read_only);
  EXPECT_EQ(launcher_read_only.error().rfind("Cannot write " + setup.layout().launcher + ": ", 0),
            0u)
      << launcher_read_only.error();
  for (const EmbeddedFile& program : kNextPayload) {
    EXPECT_EQ(text_of(setup.dir() + "/" + std::string(program.name)), program.data);
  }
}

TEST(SetupInstall, FolderThatCannotBeCreatedIsNamed) {
  SetupHome setup;
  fs::create_directories(setup.desktop().home() + "/.local");
  { std::ofstream(setup.desktop().home() + "/.local/share") << "a file"; }
  std::vector<std::string> notices;
  Status installed = setup.install(notices);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().rfind("Cannot create " + setup.dir() + ": ", 0), 0u)
      << installed.error();
}

TEST(SetupInstall, InstallFolderThatIsALinkIsRefused) {
  SetupHome setup;
  fs::create_directories(setup.desktop().state() + "/elsewhere");
  fs::create_directories(setup.desktop().home() + "/.local/share");
  fs::create_directory_symlink(setup.desktop().state() + "/elsewhere", setup.dir());
  std::vector<std::string> notices;
  Status installed = setup.install(notices);
  ASSERT_FALSE(installed);
  EXPECT_NE(installed.error().find("not a folder of your own"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(setup.desktop().state() + "/elsewhere"));
  // Uninstall deletes nothing through the link either.
  { std::ofstream(setup.desktop().state() + "/elsewhere/velmora-node") << "someone else's"; }
  (void)setup.uninstall(notices);
  EXPECT_EQ(text_of(setup.desktop().state() + "/elsewhere/velmora-node"), "someone else's");
}

TEST(SetupLinks, ForeignEntriesAreLeftAloneAndNamed) {
  SetupHome setup;
  const std::string bin = setup.desktop().home() + "/.local/bin";
  fs::create_directories(bin);
  { std::ofstream(bin + "/velmora-node") << "my own script"; }
  fs::create_symlink("/usr/bin/true", bin + "/velmora-worker");
  std::vector<std::string> notices;
  ASSERT_TRUE(setup.install(notices));
  EXPECT_EQ(notices, (std::vector<std::string>{
                         bin + "/velmora-node is not the installer's link and was left alone",
                         bin + "/velmora-worker is not the installer's link and was left alone"}));
  EXPECT_EQ(text_of(bin + "/velmora-node"), "my own script");
  EXPECT_EQ(fs::read_symlink(bin + "/velmora-worker"), "/usr/bin/true");
  EXPECT_EQ(fs::read_symlink(bin + "/velmora-node-app"), setup.dir() + "/velmora-node-app");

  ASSERT_TRUE(setup.uninstall(notices));
  EXPECT_EQ(text_of(bin + "/velmora-node"), "my own script");
  EXPECT_EQ(fs::read_symlink(bin + "/velmora-worker"), "/usr/bin/true");
  EXPECT_FALSE(fs::exists(fs::symlink_status(bin + "/velmora-node-app")));
}

TEST(SetupUninstall, RemovesOurFilesAndRegistrationsButKeepsDataAndUserFiles) {
  SetupHome setup;
  std::vector<std::string> notices;
  ASSERT_TRUE(setup.install(notices));
  const std::string dir = setup.dir();
  const std::string autostart = setup.desktop().config() + "/autostart/velmora-node.desktop";
  fs::create_directories(parent_path(autostart));
  {
    std::ofstream(autostart) << platform::without_mark(
        platform::desktop_entry_text("Velmora Node", {dir + "/velmora-node-app", "--background"}));
  }
  fs::create_directories(setup.desktop().config() + "/systemd/user");
  { std::ofstream(setup.desktop().config() + "/systemd/user/velmora-node-boot.service") << "x"; }
  setup.desktop().mark("enabled-velmora-node-boot.service");
  setup.desktop().mark("linger");
  { std::ofstream(dir + "/notes.txt") << "mine"; }

  Status removed = setup.uninstall(notices);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_FALSE(fs::exists(autostart)) << "the window's entry, as an earlier version wrote it";
  EXPECT_FALSE(setup.desktop().has_mark("enabled-velmora-node-boot.service"));
  EXPECT_FALSE(fs::exists(setup.layout().launcher));
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir)) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"notes.txt"});
  EXPECT_EQ(text_of(setup.node_home() + "/config.json"), "{\"node_id\":\"n1\"}");

  // Without the person's file the folder goes as well, also with the network library that
  // installs of earlier versions carried beside the worker.
  fs::remove(dir + "/notes.txt");
  ASSERT_TRUE(setup.install(notices));
  { std::ofstream(dir + "/velmora-network.so") << "an earlier install's library"; }
  EXPECT_TRUE(setup.uninstall(notices));
  EXPECT_TRUE(notices.empty());
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(fs::exists(setup.node_home() + "/config.json"));
}

// A setup killed while it wrote leaves staged programs and temporaries of its writes (the
// writer's process gone): the next setup and the uninstall clear them, and the uninstall
// then leaves no folder behind.
TEST(SetupInstall, WhatAKilledSetupLeftIsClearedByTheNextSetupAndTheUninstall) {
  SetupHome setup;
  std::vector<std::string> notices;
  ASSERT_TRUE(setup.install(notices));
  const std::string dir = setup.dir();
  const std::vector<std::string> installed = names_in(dir);
  auto leave_leftovers = [&] {
    for (const char* name : {"velmora-node.new", "velmora-worker.new.2147483646.0.tmp",
                             "install.json.2147483646.3.tmp"}) {
      std::ofstream(dir + "/" + name) << "cut off";
    }
  };
  leave_leftovers();
  ASSERT_TRUE(setup.install(notices));
  EXPECT_EQ(names_in(dir), installed);
  leave_leftovers();
  ASSERT_TRUE(setup.uninstall(notices));
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(notices.empty());
}

// No process has this id (above any pid_max): the writer of such a temporary is gone.
constexpr const char* kGoneWriter = "2147483646";

// A child that has ended and is not reaped yet: its id still exists, but it writes nothing
// more. The caller reaps it.
pid_t ended_unreaped_child() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  siginfo_t info{};
  ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT);
  return child;
}

// An update killed at each point where it leaves files, then the uninstall: nothing of the
// setup's stays (programs staged or kept, temporaries of its writes, the record of the update
// and its temporaries, the launcher's temporaries), while the person's own files in the same
// folders, temporaries of a writer that still runs and a record of another install stay.
TEST(SetupUninstall, AfterAKilledUpdateNothingOfTheSetupsStays) {
  const std::string gone = kGoneWriter;
  const pid_t zombie = ended_unreaped_child();
  const std::string unreaped = std::to_string(zombie);
  const std::string live = std::to_string(::getppid());
  struct Cut {
    const char* name;
    std::vector<std::string> in_install_dir;
    std::vector<std::string> in_app_dir;
    std::vector<std::string> in_applications;
    bool recorded;
  };
  const Cut cuts[] = {
      {"while staging",
       {"velmora-node.new", "velmora-worker.new." + gone + ".0.tmp"},
       {},
       {},
       false},
      {"while recording",
       {"velmora-node.new", "velmora-worker.new"},
       {"update.json." + gone + ".1.tmp"},
       {},
       false},
      {"recorded, the node not yet stopped",
       {"velmora-node.new", "velmora-worker.new", "velmora-node-app.new"},
       {},
       {},
       true},
      {"while swapping",
       {"velmora-node.old", "velmora-worker.new"},
       {"update.json." + unreaped + ".2.tmp"},
       {},
       true},
      {"while writing the uninstaller, receipt and launcher",
       {"uninstall." + gone + ".0.tmp", "install.json." + unreaped + ".1.tmp"},
       {},
       {"velmora-node.desktop." + gone + ".0.tmp", "velmora-node.desktop." + unreaped + ".3.tmp"},
       true},
  };
  const std::vector<std::string> persons_in_applications = {
      "mine.desktop", "mine.desktop." + gone + ".0.tmp", "velmora-node.desktop.bak",
      "velmora-node.desktop." + live + ".0.tmp"};
  const std::vector<std::string> persons_in_app_dir = {"update.json.bak",
                                                       "update.json." + live + ".0.tmp"};
  for (const Cut& cut : cuts) {
    SCOPED_TRACE(cut.name);
    SetupHome setup;
    std::vector<std::string> notices;
    ASSERT_TRUE(setup.install(notices));
    const std::string dir = setup.dir();
    const std::string app_dir = setup.node_home() + "/app";
    const std::string applications = parent_path(setup.layout().launcher);
    fs::create_directories(app_dir);
    if (cut.recorded) {
      app::UpdateRecord record{
          dir, false, false, {{"velmora-node", true}, {"velmora-worker", true}}};
      ASSERT_TRUE(app::write_update_record(setup.node_home(), record));
    }
    auto plant = [](const std::string& folder, const std::vector<std::string>& names) {
      for (const std::string& name : names) std::ofstream(folder + "/" + name) << "left";
    };
    plant(dir, cut.in_install_dir);
    plant(app_dir, cut.in_app_dir);
    plant(applications, cut.in_applications);
    plant(applications, persons_in_applications);
    plant(app_dir, persons_in_app_dir);
    { std::ofstream(dir + "/notes.txt") << "mine"; }

    Status removed = setup.uninstall(notices);
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"notes.txt"});
    std::vector<std::string> expected = persons_in_applications;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(applications), expected);
    expected = persons_in_app_dir;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(app_dir), expected) << "the update lock's file goes too";
    EXPECT_FALSE(app::read_update_record(setup.node_home()));
  }
  ::waitpid(zombie, nullptr, 0);
}

// The uninstall removes the update lock's file it held; a link in its place is none of
// the setup's: it stays, and so does the file it names.
TEST(SetupUninstall, RemovesTheUpdateLockButNeverThroughALink) {
  SetupHome setup;
  std::vector<std::string> notices;
  const std::string lock = app::update_lock_path(setup.node_home());
  ASSERT_TRUE(setup.install(notices));
  ASSERT_TRUE(fs::exists(lock));
  ASSERT_TRUE(setup.uninstall(notices));
  EXPECT_FALSE(fs::exists(fs::symlink_status(lock)));

  ASSERT_TRUE(setup.install(notices));
  const std::string elsewhere = setup.desktop().home() + "/not-a-lock";
  { std::ofstream(elsewhere) << "someone's file"; }
  fs::remove(lock);
  fs::create_symlink(elsewhere, lock);
  Status removed = setup.uninstall(notices);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_FALSE(fs::exists(setup.dir()));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(lock)));
  EXPECT_EQ(text_of(elsewhere), "someone's file");
}

// The record of an update of another install folder is that install's to finish.
TEST(SetupUninstall, KeepsTheRecordOfAnotherInstallsUpdate) {
  SetupHome setup;
  std::vector<std::string> notices;
  ASSERT_TRUE(setup.install(notices));
  const std::string elsewhere = setup.desktop().home() + "/elsewhere/velmora-node";
  app::UpdateRecord record{elsewhere, true, false, {{"velmora-node", true}}};
  ASSERT_TRUE(app::write_update_record(setup.node_home(), record));
  ASSERT_TRUE(setup.uninstall(notices));
  EXPECT_FALSE(fs::exists(setup.dir()));
  EXPECT_EQ(app::read_update_record(setup.node_home()), record);
}

TEST(SetupUninstall, BootEntryThatStaysIsNamedWithTheCommand) {
  SetupHome setup;
  fs::create_directories(setup.desktop().config() + "/systemd/user");
  { std::ofstream(setup.desktop().config() + "/systemd/user/velmora-node-boot.service") << "x"; }
  // A folder as the stub's marker: its "disable" cannot remove it, so the entry stays.
  fs::create_directories(setup.desktop().state() + "/enabled-velmora-node-boot.service");
  setup.desktop().mark("linger");
  std::vector<std::string> notices;
  Status removed = setup.uninstall(notices);
  ASSERT_FALSE(removed) << "a boot entry that stays is a failure";
  EXPECT_NE(removed.error().find("systemctl --user disable velmora-node-boot.service"),
            std::string::npos)
      << removed.error();
}

// A launcher or an autostart entry of the person's own at our names is never written
// over nor removed; ours, marked or as an earlier version wrote them, are.
TEST(SetupUninstall, OnlyFilesWithTheInstallersMarkAreRemoved) {
  SetupHome setup;
  const std::string launcher = setup.layout().launcher;
  const std::string autostart = setup.desktop().config() + "/autostart/velmora-node.desktop";
  const std::string own_launcher =
      "[Desktop Entry]\nType=Application\nName=My node\nExec=/usr/local/bin/my-node\n";
  const std::string own_autostart =
      "[Desktop Entry]\nType=Application\nName=Velmora Node\n"
      "Exec=/home/me/velmora-node-app --background --verbose\n";
  fs::create_directories(parent_path(launcher));
  fs::create_directories(parent_path(autostart));
  { std::ofstream(launcher) << own_launcher; }
  { std::ofstream(autostart) << own_autostart; }
  std::vector<std::string> notices;
  ASSERT_TRUE(setup.install(notices));
  EXPECT_EQ(notices, std::vector<std::string>{
                         launcher + " is not the installer's launcher and was left alone"});
  EXPECT_EQ(text_of(launcher), own_launcher);
  notices.clear();
  Status removed = setup.uninstall(notices);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(notices, (std::vector<std::string>{
                         launcher + " was not written by the installer and was left alone",
                         autostart + " was not written by the installer and was left alone"}));
  EXPECT_EQ(text_of(launcher), own_launcher);
  EXPECT_EQ(text_of(autostart), own_autostart);

  // Ours: the launcher as written now (marked), the autostart entry as the window writes it.
  fs::remove(launcher);
  ASSERT_TRUE(setup.install(notices));
  EXPECT_TRUE(platform::desktop_entry_is_marked(text_of(launcher)));
  ASSERT_TRUE(platform::write_autostart_entry("velmora-node.desktop", "Velmora Node",
                                              {setup.dir() + "/velmora-node-app", "--background"}));
  notices.clear();
  ASSERT_TRUE(setup.uninstall(notices));
  EXPECT_TRUE(notices.empty());
  EXPECT_FALSE(fs::exists(launcher));
  EXPECT_FALSE(fs::exists(autostart));

  // A launcher as an earlier version wrote it counts as ours and is replaced by the install.
  ASSERT_TRUE(setup.install(notices));
  { std::ofstream(launcher) << platform::without_mark(launcher_text(setup.dir())); }
  notices.clear();
  ASSERT_TRUE(setup.install(notices));
  EXPECT_TRUE(notices.empty());
  EXPECT_EQ(text_of(launcher), launcher_text(setup.dir()));
}

TEST(SetupUninstall, ReadOnlyInstallFolderIsAFailure) {
  SetupHome setup;
  std::vector<std::string> notices;
  ASSERT_TRUE(setup.install(notices));
  fs::permissions(setup.dir(), fs::perms(0555));
  Status removed;
  bool applies = false;
  {
    testing::FolderModesApply modes;
    applies = modes.applies();
    if (applies) removed = setup.uninstall(notices);
  }
  fs::permissions(setup.dir(), fs::perms(0755));
  if (!applies) GTEST_SKIP() << "folder modes cannot be made to apply to this root test";
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().rfind("Cannot remove " + setup.dir() + "/velmora-node: ", 0), 0u)
      << removed.error();
  EXPECT_TRUE(fs::exists(setup.dir() + "/velmora-node"));
}

}  // namespace
}  // namespace velmora::setup
