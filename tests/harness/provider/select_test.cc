// Choosing the provider from the settings and the environment, and reading error texts.
#include <gtest/gtest.h>

#include <cstdlib>

#include "harness/log.h"
#include "harness/provider/anthropic.h"
#include "harness/provider/openai.h"
#include "harness/provider/select.h"

namespace velmora::harness {
namespace {

struct Env {
  const char* name;
  const char* value;  // nullptr: unset
};

void apply(const std::vector<Env>& env) {
  for (const char* name : {"ANTHROPIC_API_KEY", "ANTHROPIC_BASE_URL", "OPENAI_API_KEY",
                           "OPENAI_BASE_URL", "KELM_MODEL"})
    ::unsetenv(name);
  for (const Env& e : env) ::setenv(e.name, e.value, 1);
}

TEST(ProviderFromSettings, PicksKindKeyUrlAndModel) {
  struct Case {
    const char* name;
    std::string provider, api_key, base_url, model;
    std::vector<Env> env;
    std::string error;  // empty: a provider
    std::string kind, key, url, expect_model;
  } cases[] = {
      {"capital A",
       "Anthropic",
       "k",
       "",
       "",
       {},
       "unknown provider 'Anthropic' (use anthropic or openai)",
       "",
       "",
       "",
       ""},
      {"leading blank",
       " openai",
       "",
       "",
       "",
       {},
       "unknown provider ' openai' (use anthropic or openai)",
       "",
       "",
       "",
       ""},
      {"empty",
       "",
       "",
       "",
       "",
       {},
       "unknown provider '' (use anthropic or openai)",
       "",
       "",
       "",
       ""},
      {"anthropic, key variable empty",
       "anthropic",
       "",
       "",
       "",
       {{"ANTHROPIC_API_KEY", ""}},
       "No API key: set one in Settings or ANTHROPIC_API_KEY",
       "",
       "",
       "",
       ""},
      {"anthropic, settings key wins",
       "anthropic",
       "sk-settings-1",
       "",
       "",
       {{"ANTHROPIC_API_KEY", "sk-env-2"}},
       "",
       "anthropic",
       "sk-settings-1",
       "https://api.anthropic.com",
       "claude-sonnet-5-5"},
      {"anthropic, everything from the environment",
       "anthropic",
       "",
       "",
       "",
       {{"ANTHROPIC_API_KEY", "sk-env-2"},
        {"ANTHROPIC_BASE_URL", "http://127.0.0.1:9/"},
        {"KELM_MODEL", "m1"}},
       "",
       "anthropic",
       "sk-env-2",
       "http://127.0.0.1:9/",
       "m1"},
      {"openai without any key",
       "openai",
       "",
       "",
       "",
       {},
       "",
       "openai",
       "",
       "http://localhost:11434",
       "qwen2.5-coder:7b"},
      {"openai, settings over variables",
       "openai",
       "sk-o",
       "http://a:1",
       "mm",
       {{"OPENAI_API_KEY", "sk-x"}, {"OPENAI_BASE_URL", "http://b:2"}, {"KELM_MODEL", "m2"}},
       "",
       "openai",
       "sk-o",
       "http://a:1",
       "mm"},
      {"blank values count as set",
       "openai",
       "",
       "",
       "",
       {{"KELM_MODEL", " "}},
       "",
       "openai",
       "",
       "http://localhost:11434",
       " "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    apply(c.env);
    WorkerSettings settings;
    settings.provider = c.provider;
    settings.api_key = c.api_key;
    settings.base_url = c.base_url;
    settings.model = c.model;
    settings.stream = false;
    Result<std::unique_ptr<ModelProvider>> made = provider_from_settings(settings);
    if (!c.error.empty()) {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error(), c.error);
      continue;
    }
    ASSERT_TRUE(made) << made.error();
    if (c.kind == "anthropic") {
      auto* p = dynamic_cast<AnthropicProvider*>(made->get());
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(p->base_url(), c.url);
      EXPECT_EQ(p->model(), c.expect_model);
      EXPECT_FALSE(p->stream());
      ProviderRequest r = p->build_request("", Json(), std::vector<Message>{}, 1);
      EXPECT_EQ(r.headers[0].value, c.key);
    } else {
      auto* p = dynamic_cast<OpenAiProvider*>(made->get());
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(p->base_url(), c.url);
      EXPECT_EQ(p->model(), c.expect_model);
      EXPECT_EQ(p->api_key().value_or(""), c.key);
    }
  }
}

TEST(ProviderFromSettings, KeysBecomeSecretsOfTheLog) {
  apply({});
  WorkerSettings settings;
  settings.provider = "anthropic";
  settings.api_key = "sk-ant-registered-42";
  ASSERT_TRUE(provider_from_settings(settings));
  EXPECT_EQ(redact_secrets("key sk-ant-registered-42 here"), "key [redacted] here");
}

TEST(ErrorTexts, OverflowAndHarmonyAreRecognised) {
  struct Case {
    const char* text;
    bool overflow, harmony;
  } cases[] = {
      {"HTTP 400: This model's maximum CONTEXT LENGTH is 8192 tokens", true, false},
      {"prompt is too long: 215000 tokens > 200000 maximum", true, false},
      {R"({"code":"context_length_exceeded"})", true, false},
      {"the request exceeds the available Context Size", true, false},
      {"Too Many Tokens in the request", true, false},
      {"HTTP 429: rate limit reached", false, false},
      {"HTTP 500: FAILED TO PARSE HARMONY message", false, true},
      {"Unexpected tokens remaining in message header", false, true},
      {"harmony parse failure", false, true},
      {"parse error in harmony output", false, false},
      // Full lower-casing: the Kelvin sign becomes a plain k.
      {"too many to\u212Aens", true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_context_overflow(c.text), c.overflow) << c.text;
    EXPECT_EQ(is_harmony_parse_error(c.text), c.harmony) << c.text;
  }
}

}  // namespace
}  // namespace velmora::harness
