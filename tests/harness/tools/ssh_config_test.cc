/*
 * Tests loading and using SSH server settings. load_ssh_config reads a JSON file into an
 * SshConfig, refusing the first bad server entry with a message. valid_ssh_name gates host and
 * user text. ssh_command_args builds the argument vector for ssh, or for sshpass wrapping ssh.
 * classify_ssh_failure picks a hint to append to an ssh error. Each load test writes its text to
 * ssh.json in a fresh TempDir through load_text, so tests share no files. One test also checks
 * that redact_secrets hides a password loaded from the file.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/file_io.h"
#include "harness/log.h"
#include "harness/tools/ssh.h"
#include "harness/tools/tool_fixture.h"

namespace velmora::harness {
namespace {

using testing::TempDir;

// A failed write is flagged with EXPECT rather than ASSERT, so the load is still attempted and its
// result returned.
Result<SshConfig> load_text(const TempDir& dir, const std::string& text) {
  const std::string path = dir.path() + "/ssh.json";
  EXPECT_TRUE(write_file_atomic(path, text));
  return load_ssh_config(path);
}

// name becomes the test-case suffix through the naming lambda, and error is matched only as a
// prefix.
struct RefuseCase {
  std::string name;
  std::string file;
  std::string error;  // "{PATH}" stands for the file's path
};

class LoadSshConfigRefuses : public ::testing::TestWithParam<RefuseCase> {};

TEST_P(LoadSshConfigRefuses, WithItsMessage) {
  TempDir dir;
  Result<SshConfig> got = load_text(dir, GetParam().file);
  ASSERT_FALSE(got);
  std::string want = GetParam().error;
  // Replaces the six-character "{PATH}" with the real file path, which differs for each TempDir.
  if (auto at = want.find("{PATH}"); at != std::string::npos)
    want.replace(at, 6, dir.path() + "/ssh.json");
  // Prefix compare, so text the loader adds after the expected part does not fail the case.
  EXPECT_EQ(got.error().substr(0, want.size()), want) << got.error();
}

// Per these rows, the name is trimmed before it is shown (" " gives ''). The port must be from 1
// to 65535. A host or user starting with '-' is refused, as is a user containing '@', and user is
// required. auth is case-sensitive. Checking stops at the first bad entry, so the second entry
// with an empty name is never reported.
INSTANTIATE_TEST_SUITE_P(
    Files, LoadSshConfigRefuses,
    ::testing::Values(
        RefuseCase{"NotJson", "{nope", "--ssh-config {PATH}: parse error at line 1, column 3"},
        RefuseCase{"EmptyName", R"({"servers":[{"name":" ","host":"h","user":"u"}]})",
                   "ssh server '': invalid name, host, user or port"},
        RefuseCase{"PortTooLarge",
                   R"({"servers":[{"name":"a","host":"h","user":"u","port":65536}]})",
                   "ssh server 'a': invalid name, host, user or port"},
        RefuseCase{"PortZero", R"({"servers":[{"name":"a","host":"h","user":"u","port":0}]})",
                   "ssh server 'a': invalid name, host, user or port"},
        RefuseCase{"HostOption",
                   R"({"servers":[{"name":"a","host":"-oProxyCommand=x","user":"u"}]})",
                   "ssh server 'a': invalid name, host, user or port"},
        RefuseCase{"UserOption", R"({"servers":[{"name":"a","host":"h","user":"-x"}]})",
                   "ssh server 'a': invalid name, host, user or port"},
        RefuseCase{"UserWithAt", R"({"servers":[{"name":"a","host":"h","user":"u@v"}]})",
                   "ssh server 'a': invalid name, host, user or port"},
        RefuseCase{"MissingUser", R"({"servers":[{"name":"a","host":"h"}]})",
                   "ssh server 'a': invalid name, host, user or port"},
        RefuseCase{"AuthCapital",
                   R"({"servers":[{"name":"a","host":"h","user":"u","auth":"Key"}]})",
                   "ssh server 'a': auth must be key, agent or password"},
        RefuseCase{"FirstBadEntryWins",
                   R"({"servers":[{"name":"a","host":"h","user":"u","auth":"x"},{"name":""}]})",
                   "ssh server 'a': auth must be key, agent or password"}),
    [](const auto& info) { return info.param.name; });

// The error is "--ssh-config", the path, then the system's message for the missing file.
TEST(LoadSshConfig, MissingFileNamesPathAndCause) {
  Result<SshConfig> got = load_ssh_config("/nonexistent/velmora/ssh.json");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "--ssh-config /nonexistent/velmora/ssh.json: No such file or directory");
}

// name, host, user, description and identity_file are trimmed, while password and known_hosts keep
// their spaces. An empty auth becomes agent, the unknown key "extra" is ignored, and the two
// servers both named db are both kept, in order.
TEST(LoadSshConfig, ReadsFieldsTrimmedAndDefaulted) {
  TempDir dir;
  Result<SshConfig> got = load_text(dir, R"({
    "known_hosts": " /kh ", "sandboxed": true, "extra": 1,
    "servers": [
      {"name": " web ", "host": " [fe80::1%eth0] ", "user": " deploy ", "auth": "",
       "password": " secret-pass ", "description": " the web box ", "port": 2222},
      {"name": "db", "host": "10.0.0.2", "user": "pg", "auth": "key",
       "identity_file": " /keys/id ", "port": 22.0},
      {"name": "db", "host": "h2", "user": "other", "auth": "password"}
    ]})");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->known_hosts, " /kh ");
  EXPECT_TRUE(got->sandboxed);
  ASSERT_EQ(got->servers.size(), 3u);
  const SshServer& web = got->servers[0];
  EXPECT_EQ(web.name, "web");
  EXPECT_EQ(web.host, "[fe80::1%eth0]");
  EXPECT_EQ(web.user, "deploy");
  EXPECT_EQ(web.auth, "agent");
  EXPECT_EQ(web.password, " secret-pass ");
  EXPECT_EQ(web.description, "the web box");
  EXPECT_EQ(web.port, 2222);
  EXPECT_EQ(got->servers[1].identity_file, "/keys/id");
  EXPECT_EQ(got->servers[1].port, 22);  // not an integer: the default
  EXPECT_EQ(got->servers[2].auth, "password");
  // The password never reaches a log line.
  EXPECT_EQ(redact_secrets("login with  secret-pass  now").find("secret-pass"), std::string::npos);
}

// Each non-object root, and each field of the wrong type (servers as an object, sandboxed as a
// string, known_hosts as a number), gives an empty default config rather than an error.
TEST(LoadSshConfig, NonObjectsGiveNothing) {
  for (const char* text :
       {"[1,2]", "\"x\"", "null", R"({"servers":{"a":1},"sandboxed":"yes","known_hosts":5})"}) {
    TempDir dir;
    Result<SshConfig> got = load_text(dir, text);
    ASSERT_TRUE(got) << text;
    EXPECT_TRUE(got->servers.empty()) << text;
    EXPECT_TRUE(got->known_hosts.empty()) << text;
    EXPECT_FALSE(got->sandboxed) << text;
  }
}

// Per the rows, letters, digits, dots, colons, brackets, % , _ and - are accepted up to 255 bytes.
// Empty text, a leading '-', a space, '@', '/', ';', bytes outside ASCII and a 256th byte are
// refused.
TEST(ValidSshName, AcceptsAddressesRefusesOptionsAndSeparators) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"host.example", true},
      {"10.0.0.1", true},
      {"[::1]", true},
      {"fe80::1%eth0", true},
      {"a_b-c", true},
      {std::string(255, 'a'), true},
      {"", false},
      {"-oProxyCommand", false},
      {"a b", false},
      {"u@h", false},
      {"a/b", false},
      {"h\xc3\xa9", false},
      {std::string(256, 'a'), false},
      {"a;b", false},
  };
  for (const Case& c : cases) EXPECT_EQ(valid_ssh_name(c.text), c.ok) << c.text;
}

// Order: the -o options, then -i and IdentitiesOnly, -p, -l, then "--" and the host, so neither
// the host nor the remote command "-rf /" can be read as an option. The known_hosts path is
// wrapped in double quotes, inner quotes get a backslash, and % is doubled, e.g. "%d" becomes
// "%%d". Key login adds BatchMode=yes.
TEST(SshCommandArgs, WordsInOrder) {
  SshArgs key;
  key.user = "deploy";
  key.host = "10.0.0.2";
  key.port = 2222;
  key.identity_file = "/keys/id";
  key.known_hosts = "/tmp/known hosts %d/\"q\"";
  key.connect_timeout = 10;
  EXPECT_EQ(ssh_command_args(key, "-rf /"),
            (std::vector<std::string>{"ssh",
                                      "-o",
                                      "ConnectTimeout=10",
                                      "-o",
                                      "StrictHostKeyChecking=accept-new",
                                      "-o",
                                      "ServerAliveInterval=15",
                                      "-o",
                                      "BatchMode=yes",
                                      "-o",
                                      "UserKnownHostsFile=\"/tmp/known hosts %%d/\\\"q\\\"\"",
                                      "-i",
                                      "/keys/id",
                                      "-o",
                                      "IdentitiesOnly=yes",
                                      "-p",
                                      "2222",
                                      "-l",
                                      "deploy",
                                      "--",
                                      "10.0.0.2",
                                      "-rf /"}));

  // Password login puts "sshpass -e" first, uses PreferredAuthentications instead of BatchMode,
  // and leaves out UserKnownHostsFile and -i when those are empty. The unset port comes out as 22.
  SshArgs password;
  password.user = "u";
  password.host = "h";
  password.known_hosts = "";
  password.identity_file = "";
  password.password_login = true;
  password.connect_timeout = 8;
  EXPECT_EQ(
      ssh_command_args(password, "uptime"),
      (std::vector<std::string>{"sshpass", "-e", "ssh", "-o", "ConnectTimeout=8", "-o",
                                "StrictHostKeyChecking=accept-new", "-o", "ServerAliveInterval=15",
                                "-o", "PreferredAuthentications=password,keyboard-interactive",
                                "-p", "22", "-l", "u", "--", "h", "uptime"}));
}

// Per these rows, a publickey-only denial gets the sandbox hint when sandboxed and the key hint
// otherwise. A denial listing password too still gets the key hint even with no servers
// registered. "please try again" gets no hint, and an unresolved host gets the guess hint only
// when nothing is registered.
TEST(ClassifySshFailure, FirstMatchingHint) {
  const std::string sandbox_hint =
      "\n[This server uses ssh-agent / default-key login, which is not available inside this "
      "agent's sandbox, so there is no key to offer. Tell the user to edit the server in Velmora "
      "and choose \"SSH key file\" or password login (or turn the sandbox off).]";
  const std::string key_hint =
      "\n[ssh key login failed; the user must fix the key or the server's login settings]";
  const std::string guess_hint =
      "\n[No SSH machines are registered for this agent, so the host name was a guess. Tell the "
      "user to add the machine (name, host/IP, user, login) in Velmora: Agents → edit this agent "
      "→ + SSH server.]";
  struct Case {
    std::string text;
    bool sandboxed, registered;
    std::string hint;
  } cases[] = {
      {"u@h: Permission denied (publickey).", true, true, sandbox_hint},
      {"u@h: Permission denied (publickey).", false, true, key_hint},
      {"u@h: Permission denied (publickey,password).", false, false, key_hint},
      {"Permission denied, please try again.", false, true, ""},
      {"ssh: Could not resolve hostname x: Name or service not known", false, false, guess_hint},
      {"ssh: Could not resolve hostname x: Name or service not known", false, true, ""},
      {"connect to host h port 22: Connection refused", false, false, ""},
  };
  // An empty string is expected where no hint applies.
  for (const Case& c : cases)
    EXPECT_EQ(classify_ssh_failure(c.text, c.sandboxed, c.registered), c.hint) << c.text;
}

}  // namespace
}  // namespace velmora::harness
