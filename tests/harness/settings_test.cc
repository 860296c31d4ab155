#include "harness/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/file_io.h"
#include "support/env_guard.h"
#include "support/temp_dir.h"

namespace velmora::harness {
namespace {

using testing::EnvGuard;
using testing::TempDir;

TEST(SettingsUpdate, ValidatesEachKey) {
  struct Case {
    const char* update;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {R"({"provider":" openai "})", nullptr},
      {R"({"provider":"OpenAI"})", "unknown provider 'OpenAI' (use anthropic or openai)"},
      {R"({"provider":"  "})", "unknown provider '' (use anthropic or openai)"},
      {R"({"base_url":"HTTPS://x"})", "base_url must start with http:// or https://"},
      {R"({"base_url":"  "})", nullptr},
      {R"({"max_steps":0})", "max_steps must be a number between 1 and 500"},
      {R"({"max_steps":501})", "max_steps must be a number between 1 and 500"},
      {R"({"max_steps":"30"})", "max_steps must be a number between 1 and 500"},
      {R"({"max_steps":30.5})", "max_steps must be a number between 1 and 500"},
      {R"({"max_steps":-1})", "max_steps must be a number between 1 and 500"},
      {R"({"max_steps":true})", "max_steps must be a number between 1 and 500"},
      {R"({"max_steps":null})", nullptr},
      {R"({"max_steps":500})", nullptr},
      {R"({"max_tokens":15})", "max_tokens must be a number between 16 and 200000"},
      {R"({"max_tokens":16})", nullptr},
      {R"({"ctx_budget":2000000})", nullptr},
      {R"({"ctx_budget":2000001})", "ctx_budget must be a number between 1000 and 2000000"},
      {R"({"provider":"x","max_steps":0})", "unknown provider 'x' (use anthropic or openai)"},
      {R"([1,2])", nullptr},
  };
  for (const Case& c : cases) {
    auto result = apply_settings_update(WorkerSettings{}, Json::parse(c.update));
    if (c.error) {
      ASSERT_FALSE(result) << c.update;
      EXPECT_EQ(result.error(), c.error) << c.update;
    } else {
      EXPECT_TRUE(result) << c.update << ": " << (result ? "" : result.error());
    }
  }
}

TEST(SettingsUpdate, AppliesTrimmedValuesAndLeavesTheCurrentSettingsAlone) {
  WorkerSettings current;
  current.api_key = "old-key";
  current.base_url = "http://old";
  auto next = apply_settings_update(current, Json::parse(R"({
      "provider": " openai ", "base_url": "  ", "model": " m1 ", "api_key": "  ",
      "max_steps": 12, "auto_approve": true, "stream": false, "max_tokens": "x5"})"));
  ASSERT_FALSE(next);  // max_tokens as a string fails the whole update
  next = apply_settings_update(current, Json::parse(R"({
      "provider": " openai ", "base_url": "  ", "model": " m1 ", "api_key": "  ",
      "max_steps": 12, "auto_approve": true, "stream": false, "unknown": 1})"));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->provider, "openai");
  EXPECT_EQ(next->base_url, "");
  EXPECT_EQ(next->model, "m1");
  EXPECT_EQ(next->api_key, "old-key");  // an empty key keeps the old one
  EXPECT_EQ(next->max_steps, 12u);
  EXPECT_TRUE(next->auto_approve);
  EXPECT_FALSE(next->stream);
  EXPECT_EQ(current.provider, "anthropic");
  EXPECT_EQ(current.base_url, "http://old");
}

TEST(SettingsUpdate, ClearKeyWinsOverANewKey) {
  WorkerSettings current;
  current.api_key = "old";
  auto next =
      apply_settings_update(current, Json::parse(R"({"api_key":" new ","clear_key":true})"));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->api_key, "");
  next = apply_settings_update(current, Json::parse(R"({"api_key":" new "})"));
  EXPECT_EQ(next->api_key, "new");
}

TEST(SettingsEnv, DefaultsFromTheEnvironment) {
  EnvGuard env;
  for (const char* name :
       {"KELM_PROVIDER", "KELM_CTX_BUDGET", "KELM_MAX_STEPS", "KELM_MAX_TOKENS", "KELM_STREAM"}) {
    env.unset(name);
  }
  WorkerSettings defaults = settings_from_env();
  EXPECT_EQ(defaults.provider, "anthropic");
  EXPECT_EQ(defaults.ctx_budget, 32000u);
  EXPECT_EQ(defaults.max_steps, 30u);
  EXPECT_EQ(defaults.max_tokens, 4096u);
  EXPECT_TRUE(defaults.stream);

  struct Single {
    const char* name;
    const char* value;
    std::uint64_t WorkerSettings::*field;
    std::uint64_t expected;
  } numbers[] = {
      {"KELM_MAX_STEPS", "40", &WorkerSettings::max_steps, 40},
      {"KELM_MAX_STEPS", " 40", &WorkerSettings::max_steps, 30},
      {"KELM_MAX_STEPS", "+40", &WorkerSettings::max_steps, 40},
      {"KELM_MAX_STEPS", "-40", &WorkerSettings::max_steps, 30},
      {"KELM_MAX_STEPS", "", &WorkerSettings::max_steps, 30},
      {"KELM_CTX_BUDGET", "0", &WorkerSettings::ctx_budget, 0},
      {"KELM_CTX_BUDGET", "99999999999999999999", &WorkerSettings::ctx_budget, 32000},
  };
  for (const Single& c : numbers) {
    EnvGuard one;
    one.set(c.name, c.value);
    EXPECT_EQ(settings_from_env().*c.field, c.expected) << c.name << "=" << c.value;
  }
  struct Tokens {
    const char* value;
    std::uint32_t expected;
  } tokens[] = {{"abc", 4096}, {"+2048", 2048}, {"4294967296", 4096}, {"4294967295", 4294967295u}};
  for (const Tokens& c : tokens) {
    EnvGuard one;
    one.set("KELM_MAX_TOKENS", c.value);
    EXPECT_EQ(settings_from_env().max_tokens, c.expected) << c.value;
  }
  struct Stream {
    const char* value;
    bool expected;
  } streams[] = {{"0", false}, {"false", true}, {"00", true}, {"", true}};
  for (const Stream& c : streams) {
    EnvGuard one;
    one.set("KELM_STREAM", c.value);
    EXPECT_EQ(settings_from_env().stream, c.expected) << c.value;
  }
  EnvGuard provider;
  provider.set("KELM_PROVIDER", "");
  EXPECT_EQ(settings_from_env().provider, "");  // taken without any check
}

TEST(SettingsPath, ConfigVariableThenHome) {
  EnvGuard env;
  env.set("KELM_CONFIG", "/x/c.json");
  EXPECT_EQ(worker_settings_path(), "/x/c.json");
  env.set("KELM_CONFIG", "");
  EXPECT_EQ(worker_settings_path(), "");
  env.unset("KELM_CONFIG");
  env.set("HOME", "/home/u");
  EXPECT_EQ(worker_settings_path(), "/home/u/.config/kelmharness/config.json");
  env.unset("HOME");
  EXPECT_EQ(worker_settings_path(), "./.config/kelmharness/config.json");
}

TEST(SettingsSave, WritesSortedPrettyJsonOwnerOnly) {
  TempDir dir;
  WorkerSettings settings;
  settings.api_key = "sk-secret";
  settings.model = "m";
  std::string path = dir.file("conf/kelm/config.json");
  ASSERT_TRUE(save_worker_settings(settings, path));
  EXPECT_EQ(read_file(path).value(),
            "{\n"
            "  \"api_key\": \"sk-secret\",\n"
            "  \"auto_approve\": false,\n"
            "  \"base_url\": \"\",\n"
            "  \"ctx_budget\": 32000,\n"
            "  \"max_steps\": 30,\n"
            "  \"max_tokens\": 4096,\n"
            "  \"model\": \"m\",\n"
            "  \"provider\": \"anthropic\",\n"
            "  \"stream\": true\n"
            "}");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.file("conf/kelm").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // What was saved reads back to the same settings.
  auto again = apply_settings_update(WorkerSettings{}, Json::parse(read_file(path).value()));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->api_key, "sk-secret");
  EXPECT_EQ(again->model, "m");
}

TEST(SettingsView, HidesTheKeyButHintsItsEnd) {
  struct Case {
    const char* key;
    bool has_key;
    const char* hint;
  } cases[] = {{"", false, ""},
               {"ab", true, "ab"},
               {"sk-123456", true, "3456"},
               {"x\xC3\xB1\xC3\xB1yz", true, "\xC3\xB1\xC3\xB1yz"}};
  for (const Case& c : cases) {
    WorkerSettings settings;
    settings.api_key = c.key;
    Json view = settings_view(settings);
    EXPECT_EQ(view["has_key"], c.has_key);
    EXPECT_EQ(view["key_hint"], c.hint);
    EXPECT_FALSE(view.contains("api_key"));
    EXPECT_EQ(view.size(), 10u);
  }
}

// The settings line reaches the log file and the browser's live log: a base URL's
// credentials, in its user information or its query, never do.
TEST(SettingsChangeMessage, ShowsTheBaseUrlWithoutItsCredentials) {
  struct Case {
    std::string base_url;
    std::string shown;
  } cases[] = {
      {"", "(default)"},
      {"https://api.example.test/v1", "https://api.example.test/v1"},
      {"https://user:PASS-9731@api.example.test/v1", "https://api.example.test/v1"},
      {"http://PASS-9731@127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"https://api.example.test/v1?key=PASS-9731", "https://api.example.test/v1"},
      {"https://u:PASS-9731@api.example.test/?key=PASS-9731#PASS-9731",
       "https://api.example.test/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base_url);
    WorkerSettings settings;
    settings.provider = "openai";
    settings.base_url = c.base_url;
    settings.model = "m1";
    settings.max_steps = 7;
    EXPECT_EQ(settings_change_message(settings),
              "settings changed: provider=openai model=m1 base_url=" + c.shown +
                  " stream=true budget=32000 steps=7 auto_approve=false");
  }
  WorkerSettings defaults;
  defaults.stream = false;
  defaults.auto_approve = true;
  EXPECT_EQ(settings_change_message(defaults),
            "settings changed: provider=anthropic model=(default) base_url=(default) "
            "stream=false budget=32000 steps=30 auto_approve=true");
}

}  // namespace
}  // namespace velmora::harness
