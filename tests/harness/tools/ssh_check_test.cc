/*
 * Exercises the SSH check. ssh_check_report turns an SshConfig into a JSON report with one entry
 * per server, and ssh_probe contacts one server and returns its identification text or an error.
 * Two tests run offline: an empty config, and a password login with PATH emptied so sshpass cannot
 * be found. The live tests start a local test sshd through Sshd::start, point SSH_AUTH_SOCK at its
 * agent, and skip when no sshd can be started. Expected "ok" messages are rebuilt with uname and
 * gethostname, since every live server is this same machine.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <string>

#include "base/file_io.h"
#include "harness/tools/ssh.h"
#include "harness/tools/ssh_check.h"
#include "harness/tools/sshd.h"
#include "support/closed_port.h"

namespace velmora::harness {
namespace {

using testing::Sshd;

SshServer machine(std::string name, std::string user, std::string auth, int port) {
  SshServer s;
  s.name = std::move(name);
  s.host = "127.0.0.1";
  s.user = std::move(user);
  s.auth = std::move(auth);
  s.port = static_cast<std::uint16_t>(port);
  return s;
}

// What the identification command prints here, as the probe shows it.
std::string local_identity(const std::string& user) {
  struct utsname u {};
  ::uname(&u);
  // The buffer is zeroed and gethostname is given one byte less than its size, so the name stays
  // NUL-terminated even if truncated.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  // Produces "<sysname> <release> · <user>@<host>", which must equal the probe's message byte for
  // byte.
  return std::string(u.sysname) + " " + u.release + " · " + user + "@" + host;
}

// An empty config still yields the servers key with an empty array, printed without spaces.
TEST(SshCheck, EmptyFileGivesEmptyReport) {
  EXPECT_EQ(to_json_text(ssh_check_report(SshConfig{})), R"({"servers":[]})");
}

// PATH points at a folder that does not exist so sshpass cannot be found. It is restored before
// any assert, so a failure does not leave PATH broken for later tests.
TEST(SshCheck, PasswordMachineWithoutSshpassIsNotContacted) {
  const char* path = ::getenv("PATH");
  const std::string saved = path ? path : "";
  ::setenv("PATH", "/nonexistent", 1);
  Result<std::string> probe = ssh_probe(machine("p", "u", "password", 1), "");
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_FALSE(probe);
  EXPECT_EQ(probe.error(),
            "password login needs `sshpass`, which is not installed on this machine");
}

class SshCheckLive : public ::testing::Test {
 protected:
  // GTEST_SKIP in SetUp skips the test body. SSH_AUTH_SOCK is set only once the sshd is up, so
  // agent logins reach the test agent.
  void SetUp() override {
    std::string why;
    sshd_ = Sshd::start(why);
    if (!sshd_) GTEST_SKIP() << "no test sshd: " << why;
    ::setenv("SSH_AUTH_SOCK", sshd_->agent_socket().c_str(), 1);
  }
  // Owns the test sshd for the life of each test.
  std::unique_ptr<Sshd> sshd_;
};

// Servers and their expected results are pushed in parallel, because report entries are matched to
// expectations by index.
TEST_F(SshCheckLive, ReportsEachMachineInOrder) {
  SshConfig config;
  config.known_hosts = sshd_->dir() + "/known_hosts";
  const std::string user = sshd_->user();
  // Used for the refused case, whose error names this port, e.g. "port N: Connection refused".
  const int closed = velmora::testing::closed_loopback_port();

  struct Expect {
    std::string state;
    std::string message;  // exact for "ok"; for "error" a part of the text
  };
  std::vector<Expect> expected;

  SshServer key = machine("key", user, "key", sshd_->port());
  key.identity_file = sshd_->key_file();
  config.servers.push_back(key);
  expected.push_back({"ok", local_identity(user)});

  config.servers.push_back(machine("agent", user, "agent", sshd_->port()));
  expected.push_back({"ok", local_identity(user)});

  SshServer stranger = machine("stranger", user, "key", sshd_->port());
  stranger.identity_file = sshd_->stranger_key_file();
  config.servers.push_back(stranger);
  expected.push_back(
      {"error",
       "Permission denied (publickey,password). (the key was rejected: check the key "
       "file and that its public key is in the server's authorized_keys)"});

  config.servers.push_back(machine("refused", user, "agent", closed));
  expected.push_back({"error", "port " + std::to_string(closed) + ": Connection refused"});

  // Password rows are added only when the sshd has a password user and sshpass is present;
  // otherwise the remaining rows are still checked.
  const bool passwords = !sshd_->password_user().empty() && !sshpass_missing();
  if (passwords) {
    SshServer good = machine("password", sshd_->password_user(), "password", sshd_->port());
    good.password = testing::kPassword;
    config.servers.push_back(good);
    expected.push_back({"ok", local_identity(sshd_->password_user())});
    // Copied from good, so only the name and password differ.
    SshServer bad = good;
    bad.name = "wrong-password";
    bad.password = "not the password";
    config.servers.push_back(bad);
    expected.push_back({"error",
                        "Permission denied, please try again. (wrong password, or the "
                        "server does not allow password login)"});
  }

  Json report = ssh_check_report(config);
  ASSERT_TRUE(report.is_object());
  // The report's only key is servers.
  ASSERT_EQ(report.size(), 1u);
  const Json& servers = report["servers"];
  ASSERT_EQ(servers.size(), config.servers.size());
  for (std::size_t i = 0; i < servers.size(); ++i) {
    const Json& entry = servers[i];
    const std::string name = config.servers[i].name;
    // Each entry has exactly four keys: name, state, message and info.
    EXPECT_EQ(entry.size(), 4u) << name;
    EXPECT_EQ(json_str(entry, "name"), name);
    EXPECT_EQ(json_str(entry, "state"), expected[i].state) << name << ": " << entry.dump();
    const std::string message(json_str(entry, "message"));
    if (expected[i].state == "ok") {
      EXPECT_EQ(message, expected[i].message) << name;
      // For a working login, info repeats the message.
      EXPECT_EQ(json_str(entry, "info"), message) << name;
    } else {
      EXPECT_NE(message.find(expected[i].message), std::string::npos) << name << ": " << message;
      // Error text must not carry ssh's known-hosts notice, and info stays empty.
      EXPECT_EQ(message.find("Warning: Permanently added"), std::string::npos) << name;
      EXPECT_EQ(json_str(entry, "info"), "") << name;
    }
  }
  // The skip comes after the loop so every other row is checked first.
  if (!passwords) {
    GTEST_SKIP() << "password machines left out: "
                 << (sshd_->password_user().empty() ? sshd_->password_why()
                                                    : "sshpass is not installed");
  }
}

// A 2000 ms limit must end the probe, and the error shows it as "2s".
TEST_F(SshCheckLive, ServerThatNeverAnswersEndsAtTheLimit) {
  SshServer hang = machine("hang", sshd_->user(), "key", sshd_->hang_port());
  hang.identity_file = sshd_->key_file();
  SshProbeOptions options;
  options.limit = std::chrono::milliseconds(2000);
  Result<std::string> probe = ssh_probe(hang, sshd_->dir() + "/known_hosts", options);
  ASSERT_FALSE(probe);
  EXPECT_EQ(probe.error(), "timed out after 2s");
}

}  // namespace
}  // namespace velmora::harness
