// The worker's command line as the daemon and a person meet it: usage text, option errors,
// settings precedence and the log file, driven through the real program.
#include <gtest/gtest.h>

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
  // The usage, then a note on the protection this machine gives the commands nobody was
  // asked about.
  std::string expected =
      read_file(std::string(VELMORA_SOURCE_DIR) + "/tests/e2e/fixtures/worker_usage.txt").value() +
      "notes: " + platform::describe_confinement() + "\n";
  for (const char* flag : {"--help", "-h"}) {
    ProgramRun run = worker({flag, "--serve", "ignored words"});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, expected);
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
