#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <string>

#include "platform/thread.h"
#include "platform/user.h"
#include "support/env_guard.h"

namespace velmora::platform {
namespace {

std::string passwd_home() {
  const passwd* entry = ::getpwuid(::getuid());
  return entry && entry->pw_dir ? entry->pw_dir : "";
}

TEST(User, HomeTakesTheEnvironmentFirst) {
  testing::EnvGuard env;
  env.set("HOME", "/from/home");
  env.set("USERPROFILE", "/from/profile");
  EXPECT_EQ(user_home(), "/from/home");
  env.set("HOME", "");
  EXPECT_EQ(user_home(), "/from/profile");
  env.unset("USERPROFILE");
  const std::string account = passwd_home();
  EXPECT_EQ(user_home(), account.empty() ? "." : account);
  EXPECT_EQ(account_home().value_or(""), account);
}

TEST(User, NameTakesUserThenLognameThenTheAccount) {
  testing::EnvGuard env;
  env.set("USER", "alice");
  env.set("LOGNAME", "bob");
  EXPECT_EQ(user_name(), "alice");
  env.set("USER", "");
  EXPECT_EQ(user_name(), "bob");
  env.set("LOGNAME", "\xFF");  // not UTF-8: skipped
  const passwd* entry = ::getpwuid(::getuid());
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(user_name(), entry->pw_name);
  EXPECT_EQ(account_name().value_or(""), entry->pw_name);
}

TEST(Thread, EscapingExceptionIsReportedNotFatal) {
  ::testing::internal::CaptureStderr();
  std::thread failing = start_thread("probe", [] { throw std::runtime_error("boom"); });
  failing.join();
  std::thread odd = start_thread("odd", [] { throw 7; });
  odd.join();
  int ran = 0;
  std::thread fine = start_thread("fine", [&] { ran = 1; });
  fine.join();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("velmora: the probe thread stopped: boom\n"), std::string::npos) << err;
  EXPECT_NE(err.find("velmora: the odd thread stopped: an unknown exception\n"), std::string::npos)
      << err;
  EXPECT_EQ(err.find("fine"), std::string::npos);
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace velmora::platform
