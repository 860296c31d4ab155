// `velmora-worker --ssh-check FILE` driven through the real program: one report line and
// exit code 0, or one error line and exit code 2 for a file it cannot use.
#include <gtest/gtest.h>

#include <sys/utsname.h>
#include <unistd.h>

#include "base/file_io.h"
#include "base/json.h"
#include "harness/tools/sshd.h"
#include "support/closed_port.h"
#include "support/run_program.h"

namespace velmora {
namespace {

// Runs velmora-worker in --ssh-check mode with HOME and the working directory both set to `home`,
// an empty KELM_LOG_FILE and a 60-second limit.
testing::ProgramRun ssh_check(const std::string& file, const std::string& home,
                              std::map<std::string, std::optional<std::string>> env = {}) {
  testing::ProgramSpec spec;
  spec.argv = {testing::program_path("velmora-worker"), "--ssh-check", file};
  spec.env = {{"HOME", home}, {"KELM_LOG_FILE", ""}, {"KELM_CONFIG", std::nullopt}};
  // Caller entries are applied after the defaults, so they can replace any of them.
  for (auto& [name, value] : env) spec.env[name] = value;
  spec.cwd = home;
  spec.limit = std::chrono::seconds(60);
  return testing::run_program(spec);
}

// Both a missing file and a file whose auth value is not key, agent or password must give exit
// code 2, empty standard output and exactly the one expected error line.
TEST(WorkerSshCheck, FilesItCannotUseEndTheModeWithExitTwo) {
  harness::testing::TempDir dir;
  const std::string bad = dir.path() + "/bad.json";
  ASSERT_TRUE(
      write_file_atomic(bad, R"({"servers":[{"name":"a","host":"h","user":"u","auth":"pw"}]})"));
  const std::string missing = dir.path() + "/missing.json";
  struct Case {
    std::string file;
    std::string err;
  } cases[] = {
      {missing, "error: --ssh-config " + missing + ": No such file or directory\n"},
      {bad, "error: ssh server 'a': auth must be key, agent or password\n"},
  };
  for (const Case& c : cases) {
    testing::ProgramRun run = ssh_check(c.file, dir.path());
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
  }
}

// A bare empty array is accepted as a file with no servers.
TEST(WorkerSshCheck, FileWithoutMachinesGivesAnEmptyReport) {
  harness::testing::TempDir dir;
  const std::string file = dir.path() + "/ssh.json";
  ASSERT_TRUE(write_file_atomic(file, "[]"));
  // KELM_LOG_FILE is empty: this mode never opens the log.
  testing::ProgramRun run = ssh_check(file, dir.path());
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "{\"servers\":[]}\n");
}

TEST(WorkerSshCheck, OneLineAgainstARealServer) {
  std::string why;
  auto sshd = harness::testing::Sshd::start(why);
  if (!sshd) GTEST_SKIP() << "no test sshd: " << why;
  // "gone" points at a loopback port nothing listens on, so its check must fail with a refused
  // connection.
  const int closed = testing::closed_loopback_port();
  Json file = {{"known_hosts", sshd->dir() + "/known_hosts"},
               {"servers", Json::array({Json{{"name", "box"},
                                             {"host", "127.0.0.1"},
                                             {"port", sshd->port()},
                                             {"user", sshd->user()},
                                             {"auth", "key"},
                                             {"identity_file", sshd->key_file()}},
                                        Json{{"name", "gone"},
                                             {"host", "127.0.0.1"},
                                             {"port", closed},
                                             {"user", sshd->user()}}})}};
  const std::string path = sshd->dir() + "/ssh.json";
  ASSERT_TRUE(write_file_atomic(path, to_json_text(file)));
  // SSH_AUTH_SOCK is passed without a value so that the key auth of "box" cannot be satisfied by
  // an agent from the test's own environment.
  testing::ProgramRun run = ssh_check(path, sshd->dir(), {{"SSH_AUTH_SOCK", std::nullopt}});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  ASSERT_FALSE(run.out.empty());
  // The only newline must be the last byte, so the whole report is one line.
  EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << run.out;

  // The sshd runs on this machine, so the identity "box" reports is built from the local uname and
  // host name, e.g. "Linux 6.1 · u@h".
  struct utsname u {};
  ::uname(&u);
  // Zero-filling the buffer and passing one byte less keeps the name terminated even if it is cut
  // short.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  const std::string identity =
      std::string(u.sysname) + " " + u.release + " · " + sshd->user() + "@" + host;
  std::optional<Json> report = parse_json(run.out);
  ASSERT_TRUE(report) << run.out;
  // The exact bytes are compared up to the start of "gone"'s message; that message comes from the
  // system, so only its "Connection refused" part is checked.
  const std::string prefix = "{\"servers\":[{\"info\":\"" + identity + "\",\"message\":\"" +
                             identity +
                             "\",\"name\":\"box\",\"state\":\"ok\"},{\"info\":\"\",\"message\":\"";
  EXPECT_EQ(run.out.substr(0, prefix.size()), prefix) << run.out;
  const std::string gone(json_str((*report)["servers"][1], "message"));
  EXPECT_NE(gone.find("Connection refused"), std::string::npos) << gone;
}

}  // namespace
}  // namespace velmora
