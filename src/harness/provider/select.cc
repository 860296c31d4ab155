#include "harness/provider/select.h"

#include <optional>

#include "base/utf8.h"
#include "harness/provider/anthropic.h"
#include "harness/provider/openai.h"
#include "platform/env.h"

namespace velmora::harness {

std::string setting_or_env(const std::string& setting, const char* variable,
                           const std::string& fallback) {
  if (!setting.empty()) return setting;
  std::optional<std::string> value = platform::env_text(variable);
  if (value && !value->empty()) return *value;
  return fallback;
}

Result<std::unique_ptr<ModelProvider>> provider_from_settings(const WorkerSettings& settings,
                                                              const ProviderTuning& tuning) {
  if (settings.provider == "anthropic") {
    std::string key = setting_or_env(settings.api_key, "ANTHROPIC_API_KEY", "");
    if (key.empty()) return fail("No API key: set one in Settings or ANTHROPIC_API_KEY");
    std::string base_url =
        setting_or_env(settings.base_url, "ANTHROPIC_BASE_URL", kAnthropicDefaultBaseUrl);
    std::string model = setting_or_env(settings.model, "KELM_MODEL", kAnthropicDefaultModel);
    return std::unique_ptr<ModelProvider>(std::make_unique<AnthropicProvider>(
        std::move(key), std::move(base_url), std::move(model), ProviderClient::make(tuning),
        settings.stream));
  }
  if (settings.provider == "openai") {
    std::string key = setting_or_env(settings.api_key, "OPENAI_API_KEY", "");
    std::optional<std::string> api_key;
    if (!key.empty()) api_key = std::move(key);
    std::string base_url =
        setting_or_env(settings.base_url, "OPENAI_BASE_URL", kOpenAiDefaultBaseUrl);
    std::string model = setting_or_env(settings.model, "KELM_MODEL", kOpenAiDefaultModel);
    return std::unique_ptr<ModelProvider>(std::make_unique<OpenAiProvider>(
        std::move(base_url), std::move(model), std::move(api_key), ProviderClient::make(tuning),
        settings.stream));
  }
  return fail("unknown provider '" + settings.provider + "' (use anthropic or openai)");
}

}  // namespace velmora::harness
