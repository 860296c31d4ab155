/*
 * Exercises ssh_tool in three layers: refusals that happen before any process starts, runs through
 * a shell script named ssh placed first on PATH that prints the words it receives, and real logins
 * against the sshd that Sshd starts. Each case builds a ToolBench whose context holds the
 * registered machines, the permissions and a RecordingUi. It then calls ssh_tool once and checks
 * the ok flag, the returned text and the questions the UI recorded. The live fixture skips its
 * tests when no test sshd can be started.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include "base/file_io.h"
#include "harness/tools/ssh.h"
#include "harness/tools/sshd.h"
#include "harness/tools/tool_fixture.h"
#include "support/closed_port.h"

namespace velmora::harness {
namespace {

using testing::Sshd;
using testing::TempDir;
using testing::ToolBench;

// Fills only the five positional fields; callers set identity_file or password afterwards. The
// port is narrowed to uint16 with no range check, so callers pass real ports.
SshServer machine(std::string name, std::string host, std::string user, std::string auth,
                  int port) {
  SshServer s;
  s.name = std::move(name);
  s.host = std::move(host);
  s.user = std::move(user);
  s.auth = std::move(auth);
  s.port = static_cast<std::uint16_t>(port);
  return s;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// ---- Refusals before anything runs ----------------------------------------------------

TEST(SshToolArguments, RefusedWithTheirMessages) {
  // registered decides whether the context lists the machines web and db. asked says whether a
  // permission question must have been put before the failure. The bench is built without
  // auto-approve and RecordingUi answers no once its scripted answers run out, so only the two
  // decline cases reach the question and get kUserDeclinedText.
  struct Case {
    std::string name;
    bool registered;
    Json args;
    std::string error;
    bool asked;
  } cases[] = {
      {"NoCommand", false, Json{{"host", "h"}}, "Missing or non-string argument: command", false},
      {"CommandNotString", true, Json{{"command", 1}}, "Missing or non-string argument: command",
       false},
      {"RuleDeniesRemoteSudo", true, Json{{"command", "sudo reboot"}, {"server", "web"}},
       "Permission denied by rule: remote command sudo reboot", false},
      // No rule refuses a script the gate cannot read: the model hears why.
      {"UnreadableRemoteScript", true, Json{{"command", "eval \"$X\""}, {"server", "web"}},
       refused_text("eval runs words the shell works out only when it runs, so no deny rule can "
                    "be checked"),
       false},
      {"OnlyHostWithMachines", true, Json{{"command", "ls"}, {"host", "10.0.0.9"}},
       "This agent can only use its registered servers. Pass `server` (one of: web, db).", false},
      {"EmptyServer", true, Json{{"command", "ls"}, {"server", ""}},
       "This agent can only use its registered servers. Pass `server` (one of: web, db).", false},
      {"UnknownServer", true, Json{{"command", "ls"}, {"server", "Web"}},
       "Unknown server 'Web'. Registered servers: web, db", false},
      {"NoHost", false, Json{{"command", "ls"}}, "Missing `host` (or `server`)", false},
      {"HostIsOption", false, Json{{"command", "ls"}, {"host", "-oProxyCommand=x"}},
       "Invalid host, user or port", false},
      {"UserIsOption", false, Json{{"command", "ls"}, {"host", "h"}, {"user", "-l"}},
       "Invalid host, user or port", false},
      {"UserNotTrimmed", false, Json{{"command", "ls"}, {"host", "h"}, {"user", " u"}},
       "Invalid host, user or port", false},
      {"PortZero", false, Json{{"command", "ls"}, {"host", "h"}, {"port", 0}},
       "Invalid host, user or port", false},
      {"PortTooLarge", false, Json{{"command", "ls"}, {"host", "h"}, {"port", 65536}},
       "Invalid host, user or port", false},
      {"UserDeclinesRegistered", true, Json{{"command", "ls"}, {"server", "db"}},
       std::string(kUserDeclinedText), true},
      {"UserDeclinesHost", false,
       Json{{"command", "ls"}, {"host", "h"}, {"user", "u"}, {"port", 2200}},
       std::string(kUserDeclinedText), true},
  };
  // Each case gets a fresh bench, so recorded questions and machines never carry over from the
  // previous case.
  for (const Case& c : cases) {
    ToolBench bench(false);
    if (c.registered) {
      bench.context.machines.servers = {machine("web", "10.0.0.1", "www", "agent", 22),
                                        machine("db", "10.0.0.2", "pg", "key", 2222)};
    }
    ToolOutput out = ssh_tool(bench.context, c.args);
    EXPECT_FALSE(out.ok) << c.name;
    EXPECT_EQ(out.text, c.error) << c.name;
    // For every refusal that comes before the prompt, the UI must have recorded no question at
    // all.
    EXPECT_EQ(bench.ui->questions.empty(), !c.asked) << c.name;
  }
}

// When both server and host are given, the server wins. The question's resource is name
// user@host:port followed by the command, and the host value "ignored" does not appear.
TEST(SshToolArguments, PermissionQuestionNamesMachineAndCommand) {
  ToolBench bench(false);
  bench.context.machines.servers = {machine("db", "10.0.0.2", "pg", "key", 2222)};
  (void)ssh_tool(bench.context, Json{{"command", "df -h"}, {"server", "db"}, {"host", "ignored"}});
  ASSERT_EQ(bench.ui->questions.size(), 1u);
  EXPECT_EQ(bench.ui->questions[0].first, "ssh");
  EXPECT_EQ(bench.ui->questions[0].second, "db pg@10.0.0.2:2222 df -h");
}

// ---- Without registered machines, through a stand-in ssh on PATH ---------------------

class SshToolStandIn : public ::testing::Test {
 protected:
  // Writes an executable ssh script into dir/bin and puts that folder first on PATH, so ssh_tool
  // runs it instead of the system ssh. Every run therefore ends with exit 255 and a resolve error
  // on stderr.
  void SetUp() override {
    const std::string bin = dir_.path() + "/bin";
    ASSERT_TRUE(create_directories(bin));
    // Prints its words one a line and whether SSHPASS reached it, then fails as ssh does
    // for a name that does not resolve.
    ASSERT_TRUE(write_file_atomic(
        bin + "/ssh",
        "#!/bin/sh\n"
        "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\n"
        "printf 'SSHPASS=%s\\n' \"${SSHPASS-unset}\"\n"
        "echo 'ssh: Could not resolve hostname nowhere: Name or service not known' >&2\n"
        "exit 255\n",
        AtomicWriteOptions{0755}));
    // Falls back to a minimal PATH when none is set, so TearDown still restores something usable.
    const char* path = ::getenv("PATH");
    saved_path_ = path ? path : "/usr/bin:/bin";
    ::setenv("PATH", (bin + ":" + saved_path_).c_str(), 1);
  }
  // Cases set KELM_SSH_PASSWORD, so it is cleared here as well as at the end of each test body.
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    ::unsetenv("KELM_SSH_PASSWORD");
  }
  TempDir dir_;
  std::string saved_path_;
};

// Each case sets or clears USER and KELM_SSH_PASSWORD, then looks for the listed lines among the
// bracketed words the script printed. The first case shows the order: -o BatchMode=yes, -p 22, -l
// user, --, then the host, then the whole command as one word. A command that starts with "-"
// therefore comes after "--".
TEST_F(SshToolStandIn, WordsUserFallbackAndGuessHint) {
  struct Case {
    std::string name;
    Json args;
    const char* user_env;      // nullptr: unset
    const char* password_env;  // nullptr: unset
    std::vector<std::string> lines;
  } cases[] = {
      {"UserFromEnvironment",
       Json{{"command", "-x; echo"}, {"host", "nowhere"}},
       "alice",
       nullptr,
       {"[-o]", "[BatchMode=yes]", "[-p]", "[22]", "[-l]", "[alice]", "[--]", "[nowhere]",
        "[-x; echo]", "SSHPASS=unset"}},
      {"RootWithoutUser",
       Json{{"command", "id"}, {"host", "nowhere"}, {"port", 2022}},
       nullptr,
       nullptr,
       {"[2022]", "[-l]", "[root]"}},
      {"GivenUser",
       Json{{"command", "id"}, {"host", "nowhere"}, {"user", "bob"}},
       "alice",
       nullptr,
       {"[-l]", "[bob]"}},
      {"PasswordFromEnvironment",
       Json{{"command", "id"}, {"host", "nowhere"}},
       "alice",
       "pw-from-env",
       {"[PreferredAuthentications=password,keyboard-interactive]"}},
  };
  for (const Case& c : cases) {
    if (c.user_env)
      ::setenv("USER", c.user_env, 1);
    else
      ::unsetenv("USER");
    if (c.password_env)
      ::setenv("KELM_SSH_PASSWORD", c.password_env, 1);
    else
      ::unsetenv("KELM_SSH_PASSWORD");
    // Auto-approve, so no permission question stops the run before the script is reached.
    ToolBench bench(true);
    ToolOutput out = ssh_tool(bench.context, c.args);
    EXPECT_FALSE(out.ok) << c.name;
    // Each expected line is matched with its trailing newline, so "SSHPASS=unset" must be the
    // whole printed line.
    for (const std::string& line : c.lines)
      EXPECT_TRUE(contains(out.text, line + "\n")) << c.name << ": " << line << "\n" << out.text;
    // After the script's output the tool appends the exit status and then a hint that no SSH
    // machines are registered.
    EXPECT_TRUE(contains(out.text, "\n[exit code 255]\n[No SSH machines are registered"))
        << out.text;
    // The password travels only in the environment of sshpass, never as a word.
    EXPECT_FALSE(contains(out.text, "pw-from-env")) << c.name;
    // No known-hosts file or key file without registered machines.
    EXPECT_FALSE(contains(out.text, "UserKnownHostsFile")) << c.name;
    // The absence of "[-i]" shows that no identity file is passed without a registered machine.
    EXPECT_FALSE(contains(out.text, "[-i]")) << c.name;
  }
  ::unsetenv("KELM_SSH_PASSWORD");
}

// With PATH reduced to the script's folder, no sshpass can be found. Password login is refused in
// two wordings: one for KELM_SSH_PASSWORD with a bare host, and one for a registered server whose
// auth is "password".
TEST_F(SshToolStandIn, PasswordWithoutSshpassIsRefused) {
  ::setenv("PATH", (dir_.path() + "/bin").c_str(), 1);  // the stand-in ssh only
  ::setenv("KELM_SSH_PASSWORD", "pw-from-env", 1);
  ToolBench bench(true);
  ToolOutput out = ssh_tool(bench.context, Json{{"command", "id"}, {"host", "h"}});
  EXPECT_EQ(out.text,
            "KELM_SSH_PASSWORD is set but `sshpass` is not installed. Install it or use key-based "
            "login.");
  bench.context.machines.servers = {machine("pw", "h", "u", "password", 22)};
  out = ssh_tool(bench.context, Json{{"command", "id"}, {"server", "pw"}});
  EXPECT_EQ(out.text,
            "This server uses password login but `sshpass` is not installed on the machine running "
            "the agent. Install it or switch the server to key login.");
  ::unsetenv("KELM_SSH_PASSWORD");
}

// ---- Against a real sshd --------------------------------------------------------------

class SshToolLive : public ::testing::Test {
 protected:
  // GTEST_SKIP in SetUp skips the test body. SSH_AUTH_SOCK is cleared so that agent logins only
  // find a key when a test points it at the Sshd agent. The known-hosts path holds a blank and
  // "%d" to show that it reaches ssh as one word, unexpanded.
  void SetUp() override {
    std::string why;
    sshd_ = Sshd::start(why);
    if (!sshd_) GTEST_SKIP() << "no test sshd: " << why;
    ::unsetenv("SSH_AUTH_SOCK");
    ::unsetenv("KELM_SSH_PASSWORD");
    known_hosts_ = sshd_->dir() + "/known hosts %d";
  }

  // Uses a fresh auto-approving bench with exactly one registered server and the shared
  // known-hosts path. A timeout is passed only when it is not null. sandboxed changes which hint
  // follows a failed agent login.
  ToolOutput run(const SshServer& server, const std::string& command, Json timeout = nullptr,
                 bool sandboxed = false) {
    ToolBench bench(true);
    bench.context.machines.servers = {server};
    bench.context.machines.known_hosts = known_hosts_;
    bench.context.machines.sandboxed = sandboxed;
    Json args = {{"command", command}, {"server", server.name}};
    if (!timeout.is_null()) args["timeout"] = timeout;
    return ssh_tool(bench.context, args);
  }

  std::unique_ptr<Sshd> sshd_;
  std::string known_hosts_;
};

// The remote shell evaluates $((6*7)), so "hello-42" in the output proves the command ran there
// and not as a literal string.
TEST_F(SshToolLive, KeyAndAgentLogins) {
  SshServer key = machine("k", "127.0.0.1", sshd_->user(), "key", sshd_->port());
  key.identity_file = sshd_->key_file();
  ToolOutput out = run(key, "echo hello-$((6*7))");
  EXPECT_TRUE(out.ok) << out.text;
  EXPECT_TRUE(contains(out.text, "hello-42\n")) << out.text;
  // The known-hosts path with a blank and a "%" reached ssh unsplit and unexpanded.
  Result<std::string> known = read_file(known_hosts_);
  ASSERT_TRUE(known) << known.error();
  EXPECT_TRUE(contains(*known, "ssh-ed25519 ")) << *known;

  ::setenv("SSH_AUTH_SOCK", sshd_->agent_socket().c_str(), 1);
  out = run(machine("a", "127.0.0.1", sshd_->user(), "agent", sshd_->port()), "echo via-agent");
  EXPECT_TRUE(out.ok) << out.text;
  EXPECT_TRUE(contains(out.text, "via-agent\n")) << out.text;
}

// Runs only as root, with the test account made and sshpass installed. The wrong password must
// fail with "Permission denied" and a reported exit code of 5.
TEST_F(SshToolLive, PasswordLogin) {
  if (sshd_->password_user().empty()) GTEST_SKIP() << sshd_->password_why();
  if (sshpass_missing()) GTEST_SKIP() << "sshpass is not installed";
  SshServer pw = machine("p", "127.0.0.1", sshd_->password_user(), "password", sshd_->port());
  pw.password = testing::kPassword;
  ToolOutput out = run(pw, "id -un");
  EXPECT_TRUE(out.ok) << out.text;
  EXPECT_TRUE(contains(out.text, sshd_->password_user() + "\n")) << out.text;

  pw.password = "not the password";
  out = run(pw, "id -un");
  EXPECT_FALSE(out.ok);
  EXPECT_TRUE(contains(out.text, "Permission denied")) << out.text;
  EXPECT_TRUE(contains(out.text, "\n[exit code 5]")) << out.text;
}

// closed_loopback_port gives a port nothing listens on, so the connection is refused. The stranger
// key is not in authorized_keys. SSH_AUTH_SOCK is unset by SetUp, so agent auth offers no key, and
// the sandboxed variant must print a different hint.
TEST_F(SshToolLive, FailuresCarryStatusAndHints) {
  const int closed = velmora::testing::closed_loopback_port();
  SshServer stranger = machine("s", "127.0.0.1", sshd_->user(), "key", sshd_->port());
  stranger.identity_file = sshd_->stranger_key_file();
  struct Case {
    std::string name;
    SshServer server;
    bool sandboxed;
    std::vector<std::string> parts;
  } cases[] = {
      {"RejectedKey",
       stranger,
       false,
       {"Permission denied (publickey", "\n[exit code 255]",
        "\n[ssh key login failed; the user must fix the key or the server's login settings]"}},
      {"NoAgentKey",
       machine("a", "127.0.0.1", sshd_->user(), "agent", sshd_->port()),
       false,
       {"Permission denied (publickey", "\n[ssh key login failed;"}},
      {"NoAgentKeySandboxed",
       machine("a", "127.0.0.1", sshd_->user(), "agent", sshd_->port()),
       true,
       {"Permission denied (publickey", "\n[This server uses ssh-agent / default-key login"}},
      {"Refused",
       machine("r", "127.0.0.1", sshd_->user(), "agent", closed),
       false,
       {"port " + std::to_string(closed) + ": Connection refused", "\n[exit code 255]"}},
  };
  for (const Case& c : cases) {
    ToolOutput out = run(c.server, "true", nullptr, c.sandboxed);
    EXPECT_FALSE(out.ok) << c.name;
    for (const std::string& part : c.parts)
      EXPECT_TRUE(contains(out.text, part)) << c.name << ": " << out.text;
  }
}

// Sessions on hang_port run a command that never ends. With a 1500 ms limit the tool must stop and
// report the time-out; Sshd's destructor kills the leftover sleep through hang.pids.
TEST_F(SshToolLive, HangingCommandEndsAtTheTimeLimit) {
  SshServer key = machine("k", "127.0.0.1", sshd_->user(), "key", sshd_->hang_port());
  key.identity_file = sshd_->key_file();
  ToolOutput out = run(key, "echo never", 1500);
  EXPECT_FALSE(out.ok);
  EXPECT_TRUE(contains(out.text, "\n[timed out after 1500 ms]")) << out.text;
}

}  // namespace
}  // namespace velmora::harness
