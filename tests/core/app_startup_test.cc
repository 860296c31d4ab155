// Start at login and at boot as the window and the installer use them, in a temporary
// home with recording stubs of systemctl and loginctl.
#include <filesystem>

#include <gtest/gtest.h>

#include "base/file_io.h"
#include "core/app_startup.h"
#include "platform/desktop_tools.h"
#include "platform/program_identity.h"

namespace velmora::app {
namespace {

using velmora::testing::StubDesktop;

TEST(Startup, BackgroundCommandIsThisProgram) {
  Result<std::string> self = platform::current_program_path();
  ASSERT_TRUE(self);
  EXPECT_EQ(background_command(), (std::vector<std::string>{*self, "--background"}));
  EXPECT_EQ(background_command_line(), "\"" + *self + "\" --background");
}

TEST(Startup, RunValueOnOffAndPresence) {
  StubDesktop desktop;
  EXPECT_FALSE(run_value_present());
  EXPECT_TRUE(set_run_value(false)) << "off without an entry succeeds";

  Status on = set_run_value(true);
  ASSERT_TRUE(on) << on.error();
  EXPECT_TRUE(run_value_present());
  EXPECT_TRUE(std::filesystem::exists(desktop.config() + "/autostart/velmora-node.desktop"));

  // An entry of a copy elsewhere (the program moved) is off; switching on rewrites it.
  ASSERT_TRUE(set_run_value_for({"/old place/velmora-node-app", "--background"}, true));
  EXPECT_FALSE(run_value_present());
  ASSERT_TRUE(set_run_value(true));
  EXPECT_TRUE(run_value_present());

  ASSERT_TRUE(set_run_value(false));
  EXPECT_FALSE(run_value_present());
}

TEST(Startup, RunValueErrorNamesTheFile) {
  StubDesktop desktop;
  // A file where the autostart folder belongs.
  std::filesystem::create_directories(desktop.config());
  { std::ofstream(desktop.config() + "/autostart") << "x"; }
  Status on = set_run_value(true);
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error().rfind("cannot change the autostart file " + desktop.config() +
                                 "/autostart/velmora-node.desktop: ",
                             0),
            0u)
      << on.error();
}

TEST(Startup, BootTaskTexts) {
  StubDesktop desktop;
  EXPECT_FALSE(boot_task_exists());

  Result<std::string> removed_none = set_boot_task(false);
  ASSERT_TRUE(removed_none) << removed_none.error();
  EXPECT_EQ(*removed_none, "The start-at-boot task is removed.");

  Result<std::string> on = set_boot_task(true);
  ASSERT_TRUE(on) << on.error();
  EXPECT_EQ(*on, "The node now also starts when the computer starts.");
  EXPECT_TRUE(boot_task_exists());
  Result<std::string> unit =
      read_file(desktop.config() + "/systemd/user/velmora-node-boot.service");
  ASSERT_TRUE(unit);
  EXPECT_NE(unit->find("Description=Velmora Node (at boot)\n"), std::string::npos);
  EXPECT_NE(unit->find("ExecStart=\"" + background_command()[0] + "\" \"--background\"\n"),
            std::string::npos);

  // Enabling fails now, but the service is still there: the state decides, so success.
  desktop.mark("fail-enable");
  Result<std::string> again = set_boot_task(true);
  ASSERT_TRUE(again) << again.error();

  Result<std::string> off = set_boot_task(false);
  ASSERT_TRUE(off) << off.error();
  EXPECT_EQ(*off, "The start-at-boot task is removed.");
  EXPECT_FALSE(boot_task_exists());

  Result<std::string> failed = set_boot_task(true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            "cannot start the node at boot: the service could not be enabled (`systemctl --user "
            "enable velmora-node-boot.service` ended with exit code 1: Failed to enable unit)");
}

TEST(Startup, UnreachableLoginServiceIsNamed) {
  StubDesktop desktop;
  desktop.mark("no-logind");
  Result<std::string> on = set_boot_task(true);
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error().rfind("cannot start the node at boot: lingering could not be switched on "
                             "(`loginctl enable-linger` ended with exit code 1: ",
                             0),
            0u)
      << on.error();
}

TEST(Startup, RefusedLingerNeedsAdministratorRights) {
  StubDesktop desktop;
  desktop.mark("refuse-linger");
  Result<std::string> on = set_boot_task(true);
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error(), "administrator rights were not given");
  EXPECT_FALSE(boot_task_exists());
}

}  // namespace
}  // namespace velmora::app
