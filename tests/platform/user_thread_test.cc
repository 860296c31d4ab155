/*
 * Checks how the platform layer finds the user's home folder and name, and how it decides whether
 * the passwd file alone answers for the current account. It also checks that an exception escaping
 * a thread started through start_thread is reported on stderr instead of ending the process. The
 * environment tests change variables only through an EnvGuard. The passwd tests feed literal text
 * and uid 1000, so they do not depend on the machine's own files.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <string>

#include "platform/thread.h"
#include "platform/user.h"
#include "support/env_guard.h"

namespace velmora::platform {
namespace {

// Reads the home from the account database for the current uid. A missing entry or a null pw_dir
// gives an empty string, which the home test treats as no account home.
std::string passwd_home() {
  const passwd* entry = ::getpwuid(::getuid());
  return entry && entry->pw_dir ? entry->pw_dir : "";
}

TEST(User, HomeTakesTheEnvironmentFirst) {
  testing::EnvGuard env;
  env.set("HOME", "/from/home");
  env.set("USERPROFILE", "/from/profile");
  EXPECT_EQ(user_home(), "/from/home");
  // An empty HOME counts as unset: the lookup moves on to USERPROFILE.
  env.set("HOME", "");
  EXPECT_EQ(user_home(), "/from/profile");
  env.unset("USERPROFILE");
  const std::string account = passwd_home();
  // With neither variable usable, the account's home is expected, or "." when the account has
  // none.
  EXPECT_EQ(user_home(), account.empty() ? "." : account);
  // account_home is expected to match the account database whatever the environment holds.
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
  // The final fallback needs an account entry; without one the test stops here instead of
  // comparing against a null name.
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(user_name(), entry->pw_name);
  EXPECT_EQ(account_name().value_or(""), entry->pw_name);
}

// The name service's configuration read for whether /etc/passwd answers first and alone;
// anything else leaves the lookup to the service.
TEST(User, PasswdFileAnswersOnlyWhereTheServiceReadsItFirst) {
  const struct {
    const char* nsswitch;
    bool first;
  } cases[] = {
      {"passwd:         files systemd\ngroup: files\n", true},
      {"# passwd: sss\npasswd: files\n", true},
      {"passwd:files", true},
      {"passwd: sss files\n", false},
      {"passwd: files [NOTFOUND=return] ldap\n", false},  // any action: the service decides
      {"passwd: files [SUCCESS=continue] ldap\n", false},
      {"passwd: files[SUCCESS=continue] ldap\n", false},
      {"passwd: compat\n", false},
      {"passwd: filesystem\n", false},
      {"passwdx: files\npasswd: ldap\n", false},
      {"passwd: files\npasswd: ldap\n", false},
      {"group: files\n", false},
      {"", false},
  };
  // Each failure prints its configuration text, so the failing case can be told apart.
  for (const auto& c : cases)
    EXPECT_EQ(passwd_file::answers_first(c.nsswitch), c.first) << c.nsswitch;
}

// The entry as the files source parses it: the first for the id, comments and blank lines
// skipped; a line that could be read otherwise leaves the answer to the service.
TEST(User, PasswdFileEntryIsTheFirstPlainOneForTheId) {
  const struct {
    const char* passwd;
    const char* name;  // nullptr: no answer from the file
    const char* home;
  } cases[] = {
      {"root:x:0:0:root:/root:/bin/bash\nme:x:1000:1000::/home/me:/bin/sh\n", "me", "/home/me"},
      {"# comment\n\n  me:x:1000:1000::/home/me:/bin/sh", "me", "/home/me"},
      {"a:x:10000:1::/ten:/bin/sh\nb:x:100:1::/hundred:/bin/sh\nme:x:1000:1::/h:/bin/sh\n", "me",
       "/h"},
      {"me:x:1000:1::/first:/bin/sh\nagain:x:1000:1::/second:/bin/sh\n", "me", "/first"},
      {"me:x:1000:1::::/bin/sh\n", "me", ""},
      {"me:x:1000:1:::\n", "me", ""},
      {"other:x:1:1::/o:/bin/sh\n", nullptr, nullptr},
      {"+::::::\nme:x:1000:1::/h:/bin/sh\n", nullptr, nullptr},
      {"me:x:1000:1::/h:/bin/sh\n-bad::::::\n", nullptr, nullptr},
      {"me:x: 1000:1::/h:/bin/sh\n", nullptr, nullptr},
      {"me:x:1000:1::/h\n", nullptr, nullptr},
      {"", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    // Every case asks for uid 1000. In the third case the ids 10000 and 100 come first, so only a
    // match on the whole field picks "me".
    const std::optional<passwd_file::Entry> entry = passwd_file::entry_for(c.passwd, 1000);
    // An ASSERT here stops the loop before a null expected name would be compared.
    ASSERT_EQ(entry.has_value(), c.name != nullptr) << c.passwd;
    if (!entry) continue;
    EXPECT_EQ(entry->name, c.name) << c.passwd;
    EXPECT_EQ(entry->home, c.home) << c.passwd;
  }
}

TEST(Thread, EscapingExceptionIsReportedNotFatal) {
  ::testing::internal::CaptureStderr();
  // One thread throws a std::exception and the other an int, covering both report forms. The joins
  // return normally because the exception does not leave the thread.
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
  // A thread that returns normally writes nothing to stderr.
  EXPECT_EQ(err.find("fine"), std::string::npos);
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace velmora::platform
