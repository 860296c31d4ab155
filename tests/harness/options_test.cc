#include "harness/options.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/env_guard.h"
#include "support/temp_dir.h"

namespace velmora::harness {
namespace {

using testing::EnvGuard;
using testing::TempDir;

// Runs the parser with a clean worker environment and no settings file.
class ParseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"KELM_PROVIDER", "KELM_CTX_BUDGET", "KELM_MAX_STEPS",
                             "KELM_MAX_TOKENS", "KELM_STREAM", "KELM_VERBOSE", "KELM_LOG_FILE"}) {
      env_.unset(name);
    }
  }
  Result<RunOptions> parse(std::vector<std::string> args) {
    return parse_command_line(args, dir_.file("missing.json"));
  }
  EnvGuard env_;
  TempDir dir_;
};

std::string prompt_of(const RunOptions& options) {
  const auto* prompt = std::get_if<PromptMode>(&options.mode);
  return prompt ? prompt->prompt : "<not a prompt>";
}

TEST_F(ParseTest, OptionErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--session"}, "--session needs a value"},
      {{"--help", "--model"}, "--model needs a value"},
      {{"--port", "65536"}, "--port needs a number"},
      {{"--port", "-1"}, "--port needs a number"},
      {{"--port", "+"}, "--port needs a number"},
      {{"--port", " 80"}, "--port needs a number"},
      {{"--max-steps", "18446744073709551616"}, "--max-steps needs a number"},
      {{"--max-steps", "-"}, "--max-steps needs a number"},
      {{"--prompt-file", "/nonexistent/p.md"},
       "--prompt-file /nonexistent/p.md: No such file or directory"},
  };
  for (const Case& c : cases) {
    auto result = parse(c.args);
    ASSERT_FALSE(result) << c.error;
    EXPECT_EQ(result.error(), c.error);
  }
}

TEST_F(ParseTest, ModeChoiceFirstMatchWins) {
  struct Case {
    std::vector<std::string> args;
    std::size_t tag;
  } cases[] = {
      {{}, 7},
      {{"-h", "--serve"}, 0},
      {{"--serve", "--mcp-check", "f"}, 2},
      {{"--mcp-call", "f", "--ssh-check", "g"}, 3},
      {{"--ssh-check", "g", "--sessions"}, 4},
      {{"--sessions", "--serve"}, 1},
      {{"--serve", "hello"}, 5},
      {{"hello"}, 6},
      {{"--verbos"}, 6},
      {{"-Y"}, 6},
  };
  for (const Case& c : cases) {
    auto result = parse(c.args);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->mode.index(), c.tag) << ::testing::PrintToString(c.args);
  }
}

TEST_F(ParseTest, ValuesAndFlags) {
  auto result = parse({"--root",
                       "/w",
                       "-y",
                       "--no-stream",
                       "--provider",
                       "",
                       "--model",
                       "--json",
                       "--max-steps",
                       "0",
                       "--port",
                       "+80",
                       "--serve",
                       "--host",
                       "::1",
                       "--session",
                       "s1",
                       "--tools",
                       " read , glob ,,",
                       "-c",
                       "--ephemeral",
                       "--trust-project",
                       "--stop-after-tools",
                       "-v",
                       "--log-file",
                       "/l",
                       "--system-file",
                       "/s",
                       "--ssh-config",
                       "/m"});
  ASSERT_TRUE(result);
  const RunOptions& o = *result;
  EXPECT_EQ(o.root, "/w");
  EXPECT_TRUE(o.settings.auto_approve);
  EXPECT_FALSE(o.settings.stream);
  EXPECT_EQ(o.settings.provider, "");
  EXPECT_EQ(o.settings.model, "--json");
  EXPECT_FALSE(o.json);
  EXPECT_EQ(o.settings.max_steps, 0u);
  const auto& serve = std::get<ServeMode>(o.mode);
  EXPECT_EQ(serve.host, "::1");
  EXPECT_EQ(serve.port, 80);
  EXPECT_EQ(o.session, "s1");
  EXPECT_EQ(o.tools, (std::vector<std::string>{"read", "glob"}));
  EXPECT_TRUE(o.continue_latest && o.ephemeral && o.trust_project && o.stop_after_tools &&
              o.verbose);
  EXPECT_EQ(o.log_file, "/l");
  EXPECT_EQ(o.system_file, "/s");
  EXPECT_EQ(o.ssh_config, "/m");
}

TEST_F(ParseTest, DefaultsWithoutOptions) {
  auto result = parse({});
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->tools.has_value());
  EXPECT_FALSE(result->log_file.has_value());
  EXPECT_FALSE(result->json);
  EXPECT_EQ(result->settings.max_steps, 30u);
  EXPECT_FALSE(result->root.empty());
  auto empty_tools = parse({"--tools", ""});
  ASSERT_TRUE(empty_tools);
  EXPECT_EQ(empty_tools->tools, std::vector<std::string>{});
}

TEST_F(ParseTest, PromptFilesBecomeWordsInPlace) {
  std::ofstream(dir_.file("p.md")) << "-- dash leading\ntext";
  std::ofstream(dir_.file("empty.md"));
  auto result = parse({"fix", "--prompt-file", dir_.file("p.md"), "now"});
  ASSERT_TRUE(result);
  EXPECT_EQ(prompt_of(*result), "fix -- dash leading\ntext now");
  auto empty = parse({"--prompt-file", dir_.file("empty.md")});
  ASSERT_TRUE(empty);
  EXPECT_EQ(prompt_of(*empty), "");
  std::ofstream(dir_.file("bad.md")) << "ok\xFF";
  auto bad = parse({"--prompt-file", dir_.file("bad.md")});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(),
            "--prompt-file " + dir_.file("bad.md") + ": stream did not contain valid UTF-8");
}

TEST_F(ParseTest, EnvironmentThenSettingsFileThenOptions) {
  env_.set("KELM_MAX_STEPS", "40");
  env_.set("KELM_MAX_TOKENS", "1000");
  env_.set("KELM_VERBOSE", "1");
  env_.set("KELM_LOG_FILE", "");
  std::string file = dir_.file("config.json");
  std::ofstream(file) << R"({"max_steps": 12, "model": "from-file", "provider": "openai"})";

  auto only_env = parse_command_line({}, dir_.file("missing.json"));
  ASSERT_TRUE(only_env);
  EXPECT_EQ(only_env->settings.max_steps, 40u);
  EXPECT_TRUE(only_env->verbose);
  EXPECT_EQ(only_env->log_file, "");

  auto with_file = parse_command_line({}, file);
  ASSERT_TRUE(with_file);
  EXPECT_EQ(with_file->settings.max_steps, 12u);
  EXPECT_EQ(with_file->settings.max_tokens, 1000u);  // the file leaves other fields alone
  EXPECT_EQ(with_file->settings.model, "from-file");
  EXPECT_EQ(with_file->settings_path, file);

  auto with_options = parse_command_line({"--max-steps", "7", "--provider", "anthropic"}, file);
  ASSERT_TRUE(with_options);
  EXPECT_EQ(with_options->settings.max_steps, 7u);
  EXPECT_EQ(with_options->settings.provider, "anthropic");
  EXPECT_EQ(with_options->settings.model, "from-file");
}

TEST_F(ParseTest, RejectedSettingsFileIsIgnoredWholeWithAWarning) {
  std::string file = dir_.file("config.json");
  std::ofstream(file) << R"({"model": "m", "max_steps": 0})";
  ::testing::internal::CaptureStderr();
  auto result = parse_command_line({}, file);
  std::string warning = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->settings.model, "");
  EXPECT_EQ(warning,
            "[config] ignoring " + file + ": max_steps must be a number between 1 and 500\n");

  std::ofstream(file) << "not json";
  ::testing::internal::CaptureStderr();
  result = parse_command_line({}, file);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(result);
}

}  // namespace
}  // namespace velmora::harness
