#include "harness/provider/select.h"


#include <initializer_list>
#include <optional>

#include "base/utf8.h"
#include "harness/provider/anthropic.h"
#include "harness/provider/openai.h"
#include "platform/env.h"

namespace velmora::harness {
namespace {


bool contains_any(std::string_view error_text, std::initializer_list<std::string_view> needles) {
  std::string lowered = unicode_lowercase(error_text);
  for (std::string_view needle : needles)
    if (lowered.find(needle) != std::string::npos) return true;
  return false;
}

}  // namespace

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

bool is_context_overflow(std::string_view error_text) {
  return contains_any(error_text, {"prompt is too long", "context length", "context size",
                                   "context_length_exceeded", "too many tokens"});
}

bool is_harmony_parse_error(std::string_view error_text) {
  return contains_any(error_text, {"unexpected tokens remaining in message header",
                                   "failed to parse harmony", "harmony parse"});
}

}  // namespace velmora::harness
