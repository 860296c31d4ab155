// Start at login (autostart entry) and at boot (user unit with lingering): escaping that
// survives odd paths, and the calls made to the service manager, all in a temporary home.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/file_io.h"
#include "platform/autostart.h"
#include "platform/boot_service.h"
#include "platform/desktop_tools.h"
#include "platform/process.h"

namespace velmora::platform {
namespace {

using velmora::testing::StubDesktop;

// Each argv holds characters that the desktop-entry Exec format treats specially: blanks, double
// and single quotes, dollar and backtick, percent field codes, backslashes and a tab. The last one
// also has an argument containing a blank and an empty argument, which must survive as separate
// words.
const std::vector<std::vector<std::string>> kOddCommands = {
    {"/opt/velmora/velmora-node-app", "--background"},
    {"/home/a b/My Apps/velmora-node-app", "--background"},
    {"/home/q\"uote/it's/velmora-node-app", "--background"},
    {"/home/$HOME/`id`/velmora-node-app", "--background"},
    {"/home/100%/%f %u/velmora-node-app", "--background"},
    {"/home/back\\slash\\\\/velmora-node-app", "--background"},
    {"/home/tab\there/velmora-node-app", "arg with blank", ""},
};

// The value that desktop_exec_value writes must parse back to the identical argv. Escaping and
// parsing are checked against each other here, not against fixed text.
TEST(DesktopExec, RoundTripsOddPaths) {
  for (const auto& argv : kOddCommands) {
    std::string value = desktop_exec_value(argv);
    std::optional<std::vector<std::string>> back = parse_desktop_exec(value);
    // ASSERT stops at the first command that does not parse, because dereferencing an empty
    // optional on the next line would be undefined.
    ASSERT_TRUE(back) << value;
    EXPECT_EQ(*back, argv) << value;
  }
}

// Fixed expected strings pin the exact escaping, which a round trip would miss if writer and
// parser shared the same mistake.
TEST(DesktopExec, WritesTheFormatsOwnEscapes) {
  struct Case {
    std::vector<std::string> argv;
    std::string value;
  } cases[] = {
      {{"/a b/app", "--background"}, "\"/a b/app\" --background"},
      {{"/p%q/app"}, "\"/p%%q/app\""},
      // Inside quotes a backslash is doubled, then the value escape doubles it again.
      {{"/x\\y/app"}, "\"/x\\\\\\\\y/app\""},
      {{"/d$e/app"}, "\"/d\\\\$e/app\""},
      {{"/q\"r/app"}, "\"/q\\\\\"r/app\""},
      {{"/app", "two words"}, "\"/app\" \"two words\""},
  };
  for (const Case& c : cases) EXPECT_EQ(desktop_exec_value(c.argv), c.value);
  // An unclosed quote makes parsing fail as a whole rather than yield part of an argv.
  EXPECT_FALSE(parse_desktop_exec("\"/unclosed --background"));
}

TEST(AutostartEntry, WrittenReadBackAndRemoved) {
  StubDesktop desktop;
  // desktop.config() is the stub's config directory, where the code under test is expected to put
  // the autostart entry.
  const std::string path = desktop.config() + "/autostart/velmora-node.desktop";
  EXPECT_EQ(autostart_file_path("velmora-node.desktop"), path);
  // Removing an entry that does not exist counts as success.
  EXPECT_TRUE(remove_autostart_entry("velmora-node.desktop")) << "nothing to remove is fine";

  // Each odd command overwrites the same file in turn, and matching reads its Exec back and
  // compares it with the argv just written.
  for (const auto& argv : kOddCommands) {
    Status written = write_autostart_entry("velmora-node.desktop", "Velmora Node", argv);
    ASSERT_TRUE(written) << written.error();
    EXPECT_TRUE(autostart_entry_matches("velmora-node.desktop", argv)) << argv[0];
  }
  const std::vector<std::string> here = {"/opt/velmora/velmora-node-app", "--background"};
  ASSERT_TRUE(write_autostart_entry("velmora-node.desktop", "Velmora Node", here));
  // Matching compares the whole argv, so a different program path makes it false, and so does the
  // same path with its argument missing below.
  EXPECT_FALSE(
      autostart_entry_matches("velmora-node.desktop", {"/moved/velmora-node-app", "--background"}))
      << "an entry for a program that moved does not count";
  EXPECT_FALSE(autostart_entry_matches("velmora-node.desktop", {here[0]}));

  // Runs only where desktop-file-validate is on PATH. The percent command is used because percent
  // sequences are field codes in this format, so a wrong escape would be reported.
  if (find_program_on_path("desktop-file-validate")) {
    ASSERT_TRUE(write_autostart_entry("velmora-node.desktop", "Velmora Node", kOddCommands[4]));
    ProcessSpec spec;
    spec.argv = {"desktop-file-validate", path};
    spec.stdout_mode = Stream::kPipe;
    // Standard error goes into the same pipe, so the validator's whole report reaches the failure
    // message.
    spec.merge_stderr = true;
    Result<Child> check = spawn_process(spec);
    ASSERT_TRUE(check);
    std::string report;
    char buffer[4096];
    // Reading to end of file before waiting matters: a report larger than the pipe holds would
    // otherwise block the validator while the test waits for it to exit.
    for (ssize_t n; (n = ::read(check->stdout_fd, buffer, sizeof buffer)) > 0;)
      report.append(buffer, n);
    ::close(check->stdout_fd);
    // Gives no status if the validator has not ended within 60 seconds, which fails the assert
    // instead of hanging the test.
    std::optional<ExitStatus> status = wait_exit(check->pid, std::chrono::seconds(60));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0) << report;
  }

  ASSERT_TRUE(remove_autostart_entry("velmora-node.desktop"));
  EXPECT_FALSE(std::filesystem::exists(path));
  // After removal the file is gone and matching reports false even for the argv last written.
  EXPECT_FALSE(autostart_entry_matches("velmora-node.desktop", here));
}

// Only an entry that carries the mark, or is exactly what an earlier version wrote without
// it, counts as ours; a person's own file of the same name does not.
TEST(AutostartEntry, OursByTheMarkOrByTheExactEarlierText) {
  const std::vector<std::string> argv = {"/opt/a b/velmora-node-app", "--background"};
  const std::string ours = desktop_entry_text("Velmora Node", argv);
  ASSERT_TRUE(desktop_entry_is_marked(ours)) << ours;
  // Stripping the managed line gives the text an earlier version wrote, and it must no longer read
  // as marked.
  const std::string earlier = without_mark(ours);
  ASSERT_FALSE(desktop_entry_is_marked(earlier));
  struct Case {
    const char* name;
    std::string text;
    bool is_ours;
  };
  // Unmarked text counts only when it equals the earlier text exactly. One added line, a foreign
  // Name with the same Exec, a mark placed in another group, a mark set to false, or an empty file
  // each count as someone else's.
  const Case cases[] = {
      {"written now", ours, true},
      {"written by an earlier version", earlier, true},
      {"earlier text, edited", earlier + "Hidden=false\n", false},
      {"own file with the same command",
       "[Desktop Entry]\nType=Application\nName=My node\nExec=" + desktop_exec_value(argv) + "\n",
       false},
      {"mark outside its group", earlier + "[Other]\n" + std::string(kManagedLine), false},
      {"mark set to false", earlier + "X-Velmora-Node-Managed=false\n", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(autostart_entry_is_ours(c.text), c.is_ours) << c.name;
  }
}

// Only the key named exactly Exec inside the Desktop Entry group counts. Comment lines, other
// groups, longer keys and localised keys are skipped, while blanks around the equals sign and a
// trailing carriage return are trimmed.
TEST(AutostartEntry, ExecIsFoundOnlyInItsGroup) {
  const std::string text =
      "# Exec=/comment\n[Other]\nExec=/other\n[Desktop Entry]\nExecutable=/no\n"
      "Exec[de]=/localised\nExec = \"/right\" --background\r\n";
  EXPECT_EQ(desktop_entry_value(text, "Exec"), "\"/right\" --background");
  // A group without the key yields no value, not an empty string.
  EXPECT_FALSE(desktop_entry_value("[Desktop Entry]\nName=x\n", "Exec"));
}

// Every argument is quoted, even plain ones. Percent and dollar are doubled, a backslash or double
// quote gets one backslash, and a single quote passes unchanged.
TEST(SystemdExec, QuotesEveryArgument) {
  struct Case {
    std::vector<std::string> argv;
    std::string value;
  } cases[] = {
      {{"/a b/app", "--background"}, "\"/a b/app\" \"--background\""},
      {{"/p%h/app"}, "\"/p%%h/app\""},
      {{"/d${HOME}/app"}, "\"/d$${HOME}/app\""},
      {{"/x\\y/app"}, "\"/x\\\\y/app\""},
      {{"/q\"r/app"}, "\"/q\\\"r/app\""},
      {{"/s'q/app"}, "\"/s'q/app\""},
  };
  for (const Case& c : cases) {
    Result<std::string> value = systemd_exec_value(c.argv);
    ASSERT_TRUE(value) << c.argv[0];
    EXPECT_EQ(*value, c.value);
  }
  // A unit file line cannot hold a newline, so conversion fails instead of producing a broken
  // unit.
  EXPECT_FALSE(systemd_exec_value({"/line\nbreak/app"})) << "a unit line cannot carry it";
}

TEST(BootService, EnabledWithLingerAndRemoved) {
  StubDesktop desktop;
  const std::vector<std::string> argv = {"/home/a b/velmora-node-app", "--background"};
  EXPECT_FALSE(boot_service_enabled("velmora-node-boot.service"));

  BootServiceChange on =
      set_boot_service("velmora-node-boot.service", "Velmora Node (at boot)", argv, true);
  EXPECT_EQ(on.outcome, BootServiceChange::Outcome::done);
  const std::string unit = desktop.config() + "/systemd/user/velmora-node-boot.service";
  Result<std::string> text = read_file(unit);
  ASSERT_TRUE(text) << text.error();
  // The surrounding newlines make sure ExecStart stands as a whole line with exactly this value.
  EXPECT_NE(text->find("\nExecStart=\"/home/a b/velmora-node-app\" \"--background\"\n"),
            std::string::npos)
      << *text;
  EXPECT_NE(text->find("\nWantedBy=default.target\n"), std::string::npos);
  // The stub records each call with its arguments in brackets. Turning the service on must both
  // enable the unit and switch on lingering.
  EXPECT_NE(desktop.calls().find("systemctl [--user] [enable] [velmora-node-boot.service]"),
            std::string::npos);
  EXPECT_NE(desktop.calls().find("loginctl [enable-linger]"), std::string::npos);
  EXPECT_TRUE(boot_service_enabled("velmora-node-boot.service"));

  // The description is empty here because turning the service off only removes the unit.
  BootServiceChange off = set_boot_service("velmora-node-boot.service", "", argv, false);
  EXPECT_EQ(off.outcome, BootServiceChange::Outcome::done);
  EXPECT_FALSE(std::filesystem::exists(unit));
  EXPECT_FALSE(boot_service_enabled("velmora-node-boot.service"));
  // Turning off leaves lingering as it was.
  EXPECT_TRUE(desktop.has_mark("linger")) << "lingering stays for the user's other services";
}

TEST(BootService, RefusalsAndFailuresAreTold) {
  StubDesktop desktop;
  const std::vector<std::string> argv = {"/opt/velmora-node-app", "--background"};
  // This mark makes the stubbed loginctl refuse lingering. The outcome must say refused, and no
  // unit file may be left behind.
  desktop.mark("refuse-linger");
  BootServiceChange refused = set_boot_service("velmora-node-boot.service", "x", argv, true);
  EXPECT_EQ(refused.outcome, BootServiceChange::Outcome::refused);
  EXPECT_FALSE(boot_service_enabled("velmora-node-boot.service"));
  EXPECT_FALSE(std::filesystem::exists(user_unit_path("velmora-node-boot.service")))
      << "a refusal changes nothing";
  // Marks live as files under desktop.state(), so deleting the file clears this one before the
  // next case.
  std::filesystem::remove(desktop.state() + "/refuse-linger");

  desktop.mark("fail-enable");
  BootServiceChange failed = set_boot_service("velmora-node-boot.service", "x", argv, true);
  EXPECT_EQ(failed.outcome, BootServiceChange::Outcome::failed);
  // The exit code is kept apart from the message, and the message quotes the command, its code and
  // the tool's own output.
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(failed.error,
            "cannot start the node at boot: the service could not be enabled (`systemctl --user "
            "enable velmora-node-boot.service` ended with exit code 1: Failed to enable unit)");
}

// Without a user service manager or a login service nobody was asked for rights: the
// failure names what could not be reached and what it said, and nothing has changed.
TEST(BootService, UnreachableManagersAreNamedNotTakenForARefusal) {
  struct Case {
    const char* mark;
    std::string error;
  };
  const Case cases[] = {
      {"no-user-bus",
       "cannot start the node at boot: your user service manager does not answer (`systemctl "
       "--user daemon-reload` ended with exit code 1: Failed to connect to bus: No such file or "
       "directory)"},
      {"no-logind",
       "cannot start the node at boot: lingering could not be switched on (`loginctl "
       "enable-linger` ended with exit code 1: System has not been booted with systemd as init "
       "system (PID 1). Can't operate.)"},
  };
  const std::vector<std::string> argv = {"/opt/velmora-node-app", "--background"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mark);
    // A fresh stub for each case keeps one case's mark from reaching the next.
    StubDesktop desktop;
    desktop.mark(c.mark);
    BootServiceChange change = set_boot_service("velmora-node-boot.service", "x", argv, true);
    EXPECT_EQ(change.outcome, BootServiceChange::Outcome::failed);
    EXPECT_EQ(change.error, c.error);
    // Both failures happen before lingering is switched on, or stop it from being switched on.
    EXPECT_FALSE(desktop.has_mark("linger"));
    EXPECT_FALSE(std::filesystem::exists(user_unit_path("velmora-node-boot.service")));
  }
}

// A login service that answers but leaves a helper holding its output still answers; one
// that never answers counts as "not enabled" once the limit has passed. Both end: a run
// that waited for the helper or the hung program would not.
TEST(BootService, AnswerWithAHelperLeftRunningCountsAndAHungOneEndsAtTheLimit) {
  struct Case {
    const char* mark;
    std::chrono::milliseconds limit;
    bool enabled;
  };
  // The holder case runs under the normal limit and must still answer true. The hung case gets a 2
  // second limit so the test ends quickly and the answer falls back to false.
  const Case cases[] = {
      {"loginctl-holder", kBootCommandLimit, true},
      {"loginctl-hangs", std::chrono::milliseconds(2000), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mark);
    StubDesktop desktop;
    // The service is already enabled and lingering is already on, so only the stubbed loginctl's
    // behaviour decides the result.
    desktop.mark("enabled-velmora-node-boot.service");
    desktop.mark("linger");
    desktop.mark(c.mark);
    EXPECT_EQ(boot_service_enabled("velmora-node-boot.service", c.limit), c.enabled);
    // In both cases the check must have queried loginctl show-user, so the result comes from that
    // query and not from a shortcut.
    EXPECT_NE(desktop.calls().find("loginctl [show-user]"), std::string::npos);
  }
}

}  // namespace
}  // namespace velmora::platform
