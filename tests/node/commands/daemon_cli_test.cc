// The velmora-node program as a user meets it: usage text, exit codes and the status
// report, run as a real process against a temporary home.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "base/file_io.h"
#include "node/commands/daemon.h"
#include "node/link/process.h"
#include "support/temp_dir.h"

namespace velmora::test {
namespace {

// This is the path to the built program, taken from the VELMORA_PROGRAM_DIR macro.
const std::string kProgram = std::string(VELMORA_PROGRAM_DIR) + "/velmora-node";

// What the program prints for --help and after a usage error: the text it is built with.
const std::string kUsage = std::string(node::kUsageText) + "\n";

// The fixture runs velmora-node as a child process with env_ as its environment. VELMORA_NODE_HOME
// points at the temporary folder, so every setting the program saves lands there.
class Cli : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = folder_.path();
    // HOME and VELMORA_NODE_HOME name different folders, so a test can tell which of the two the
    // program used.
    env_ = {{"PATH", "/usr/bin:/bin"},
            {"HOME", home_ + "/user"},
            {"VELMORA_NODE_HOME", home_},
            {"HOSTNAME", "test-host"}};
  }
  ProgramResult run(std::vector<std::string> args) {
    // The program path goes in as argv[0], ahead of the test's arguments.
    args.insert(args.begin(), kProgram);
    return run_program(args, env_);
  }
  velmora::testing::TempDir folder_{"velmora-cli"};
  std::string home_;
  std::map<std::string, std::string> env_;
};

TEST_F(Cli, HelpPrintsTheUsageTextExactly) {
  // No arguments, help, -h and --help all print the usage. A trailing unknown option after help is
  // ignored rather than reported.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {}, {"help"}, {"-h"}, {"--help"}, {"help", "--unknown-option"}}) {
    ProgramResult r = run(args);
    EXPECT_EQ(r.exit_code, 0);
    // Usage goes to stdout here, while a usage error prints it on stderr.
    EXPECT_EQ(r.out, kUsage);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(Cli, UsageErrorsExitWithTwoAndCarryTheUsageText) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Each case names the first problem found: an option with no value at the end, a stray
  // positional argument, and an unknown option, which is reported ahead of the unknown command it
  // follows. "Status" fails because command names are matched case-sensitively.
  const Case cases[] = {
      {{"status", "--server"}, "--server needs a value"},
      {{"run", "bare"}, "unexpected argument 'bare'"},
      {{"run", "-x", "1"}, "unexpected argument '-x'"},
      {{"frobnicate", "--nope", "1"}, "unknown option --nope"},
      {{"frobnicate"}, "unknown command 'frobnicate'"},
      {{"Status"}, "unknown command 'Status'"},
      {{"policy", "show", "--home"}, "--home needs a value"},
      {{"provider", "--home"}, "--home needs a value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ProgramResult r = run(c.args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    // stderr holds the error line, a blank line and then the full usage text, and stdout stays
    // empty.
    EXPECT_EQ(r.err, "error: " + c.message + "\n\n" + kUsage);
  }
}

TEST_F(Cli, StatusOfAnEmptyHome) {
  ProgramResult r = run({"status"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  // An empty home shows the defaults: no server, the host name as node id, no labels, one slot,
  // and hints for the missing credential and server key.
  EXPECT_EQ(r.out, "home:    " + home_ +
                       "\n"
                       "server:  (not set)\n"
                       "node id: (host name)\n"
                       "labels:  \n"
                       "slots:   1\n"
                       "credential: (not set: run login --enroll)\n"
                       "server key: (not pinned: unsigned jobs are accepted)\n");
}

TEST_F(Cli, StatusShowsSavedSettingsWithEnvironmentButNeverSecretsOrOptions) {
  std::string other = home_ + "/other";
  // The saved settings have a credential, a server key, one label and zero slots.
  ASSERT_TRUE(write_file_atomic(other + "/config.json", R"({
  "server": "https://saved.example",
  "credential": "top-secret-credential",
  "server_key": "a2V5",
  "labels": ["gpu"],
  "slots": 0
})"));
  // Labels from the environment replace the saved ones and are shown trimmed and joined without
  // spaces.
  env_["VELMORA_NODE_LABELS"] = "env-a, env-b";
  // Of the options only --home takes effect for status: the --server and --slots given here are
  // not shown. The saved slots value of 0 is shown as 1.
  ProgramResult r =
      run({"status", "--server", "http://option.example", "--home", other, "--slots", "9"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "home:    " + other +
                       "\n"
                       "server:  https://saved.example\n"
                       "node id: (host name)\n"
                       "labels:  env-a,env-b\n"
                       "slots:   1\n"
                       "credential: (set)\n"
                       "server key: (pinned: only signed jobs run)\n");
  // The credential's value never appears, only "(set)".
  EXPECT_EQ(r.out.find("top-secret"), std::string::npos);
}

// `policy` and `provider` keep their files in the home that `--home` names, wherever the
// option stands, as `login`, `run` and `status` do; the default home stays untouched.
TEST_F(Cli, PolicyAndProviderUseTheHomeGivenWithHome) {
  const std::string other = home_ + "/other";
  struct Case {
    std::vector<std::string> args;
    std::string out_has;
  };
  // --home works before or after the subcommand and after other options. When it is given twice
  // the later one counts, as shown by the first folder never being created.
  const Case cases[] = {
      {{"policy", "init", "--home", other}, "wrote " + other + "/policy.json\n"},
      {{"policy", "--home", other, "show"}, "(" + other + "/policy.json)\n"},
      {{"provider", "set", "acme", "--home", other, "--key", "k-1"},
       "saved the key for provider 'acme'"},
      {{"provider", "--home", home_ + "/unused", "list", "--home", other}, "acme "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    ProgramResult r = run(c.args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find(c.out_has), std::string::npos) << r.out;
  }
  // The default home, named by VELMORA_NODE_HOME, gains no policy file, and the ignored --home
  // folder does not exist.
  EXPECT_EQ(::access((home_ + "/policy.json").c_str(), F_OK), -1);
  EXPECT_EQ(::access((home_ + "/unused").c_str(), F_OK), -1);
  // A list run without --home reads the default home, where acme was never saved.
  ProgramResult listed = run({"provider", "list"});
  EXPECT_EQ(listed.out.find("acme"), std::string::npos) << listed.out;
}

TEST_F(Cli, HomeComesFromTheUsersFolderWhenNotGiven) {
  // Without VELMORA_NODE_HOME and with HOME empty, the home is taken from USERPROFILE with
  // .velmora-node appended.
  env_.erase("VELMORA_NODE_HOME");
  env_["HOME"] = "";
  env_["USERPROFILE"] = home_ + "/profile";
  ProgramResult r = run({"status"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "home:    " + home_ + "/profile/.velmora-node");
}

}  // namespace
}  // namespace velmora::test
