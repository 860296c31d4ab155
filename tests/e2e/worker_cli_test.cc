// The worker's command line as the daemon and a person meet it: usage text, option errors,
// settings precedence and the log file, driven through the real program.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/file_io.h"
#include "platform/confinement.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace velmora {
namespace {

using testing::ProgramRun;
using testing::ProgramSpec;
using testing::TempDir;

class WorkerCli : public ::testing::Test {
 protected:
  ProgramRun worker(std::vector<std::string> args,
                    std::map<std::string, std::optional<std::string>> env = {}) {
    ProgramSpec spec;
    spec.argv = {testing::program_path("velmora-worker")};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    // A private home and no provider configuration unless a test sets one.
    spec.env = {{"HOME", home_.path()},
                {"KELM_CONFIG", std::nullopt},
                {"KELM_LOG_FILE", std::nullopt},
                {"KELM_VERBOSE", std::nullopt},
                {"ANTHROPIC_API_KEY", std::nullopt},
                {"OPENAI_API_KEY", std::nullopt}};
    for (auto& [name, value] : env) spec.env[name] = value;
    spec.cwd = home_.path();
    spec.limit = std::chrono::seconds(30);
    return testing::run_program(spec);
  }
  TempDir home_;
};

TEST_F(WorkerCli, HelpPrintsTheUsageTextByteForByte) {
  // The usage, then where the rule file is on this machine and what it holds, then a note
  // on the protection this machine gives the commands nobody was asked about.
  std::string expected =
      read_file(std::string(VELMORA_SOURCE_DIR) + "/tests/e2e/fixtures/worker_usage.txt").value() +
      "rule file here: " + home_.path() + "/.config/kelmharness/permissions.json (not there)\n" +
      "notes: " + platform::describe_confinement() + "\n";
  for (const char* flag : {"--help", "-h"}) {
    ProgramRun run = worker({flag, "--serve", "ignored words"});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, expected);
    EXPECT_EQ(run.err, "");
  }
}

// The help names the rule files a run would read, at their real paths, and says what each
// holds now: a person finds the file and learns whether the worker can use it.
TEST_F(WorkerCli, HelpSaysWhereTheRuleFilesAreAndWhatTheyHold) {
  const std::string config = home_.file("conf/kelm.json");
  const std::string rules = home_.file("conf/permissions.json");
  const struct {
    std::string content;  // empty: no file
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {"", {}, "rule file here: " + rules + " (not there)\n"},
      {R"({"permission": {"shell": {"make": "allow", "make *": "allow"}}})",
       {},
       "rule file here: " + rules + " (2 rules)\n"},
      {R"({"permission": {"edit": "allow"}})", {}, "rule file here: " + rules + " (1 rule)\n"},
      {R"({"permissions": {"edit": "allow"}})",
       {},
       "rule file here: " + rules + " (no \"permission\" object, so no rules)\n"},
      {R"({"permission": {"edit": "always"}})",
       {},
       "rule file here: " + rules +
           " (ignored, permission.edit: use \"allow\", \"ask\", \"deny\" or an object of "
           "pattern -> effect)\n"},
      {"",
       {"--trust-project", "--root", "/w"},
       "rule file here: " + rules +
           " (not there)\nrule file here: /w/.kelmharness/permissions.json (not there)\n"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(home_.file("conf"));
    std::filesystem::create_directory(home_.file("conf"));
    if (!c.content.empty()) {
      ASSERT_TRUE(write_file_atomic(rules, c.content));
    }
    std::vector<std::string> args = {"--help"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProgramRun run = worker(args, {{"KELM_CONFIG", config}});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_NE(run.out.find("\n" + c.line + "notes: "), std::string::npos) << run.out;
    // Nothing is said twice: the help's line is the report.
    EXPECT_EQ(run.err, "");
  }
}

TEST_F(WorkerCli, OptionErrorsExitTwoWithOneLineAndNoOutput) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"--help", "--session"}, "error: --session needs a value\n"},
      {{"--root"}, "error: --root needs a value\n"},
      {{"--port", "65536", "--serve"}, "error: --port needs a number\n"},
      {{"--max-steps", "1.5"}, "error: --max-steps needs a number\n"},
      {{"--prompt-file", "/nonexistent/task.md"},
       "error: --prompt-file /nonexistent/task.md: No such file or directory\n"},
      {{"--root", "/nonexistent/ws", "hi"}, "error: bad --root: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    ProgramRun run = worker(c.args);
    EXPECT_EQ(run.exit_code, 2) << c.line;
    EXPECT_EQ(run.err, c.line);
    EXPECT_EQ(run.out, "");
  }
}

TEST_F(WorkerCli, EmptyLogFileVariableStopsEveryModeThatOpensTheLog) {
  struct Case {
    std::vector<std::string> args;
    int code;
  } cases[] = {
      {{"--sessions"}, 2},      {{"--serve", "--port", "0"}, 2},
      {{"hello"}, 2},           {{}, 2},
      {{"--json", "hello"}, 2}, {{"--help"}, 0},
  };
  for (const Case& c : cases) {
    ProgramRun run = worker(c.args, {{"KELM_LOG_FILE", ""}});
    EXPECT_EQ(run.exit_code, c.code) << ::testing::PrintToString(c.args);
    if (c.code == 2) {
      EXPECT_EQ(run.err, "error: log file : No such file or directory\n");
      EXPECT_EQ(run.out, "");
    }
  }
}

TEST_F(WorkerCli, RejectedSettingsFileIsNamedInAWarning) {
  std::string config = home_.file("kelm.json");
  std::ofstream(config) << R"({"provider": "nope"})";
  ProgramRun run = worker({"--help"}, {{"KELM_CONFIG", config}});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "[config] ignoring " + config +
                         ": unknown provider 'nope' (use anthropic or openai)\n");
}

TEST_F(WorkerCli, ProfileFolderStandsInForAMissingHome) {
  TempDir profile;
  std::string config = profile.path() + "/.config/kelmharness/config.json";
  ASSERT_TRUE(write_file_atomic(config, R"({"max_steps": 0})"));
  ProgramRun run = worker({"--help"}, {{"HOME", std::nullopt}, {"USERPROFILE", profile.path()}});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err,
            "[config] ignoring " + config + ": max_steps must be a number between 1 and 500\n");
  // An empty HOME counts as set: the profile folder is not used.
  run = worker({"--help"}, {{"HOME", ""}, {"USERPROFILE", profile.path()}});
  EXPECT_EQ(run.err, "");
}

}  // namespace
}  // namespace velmora
