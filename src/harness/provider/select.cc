/*
 * Chooses the model provider and its endpoint from the worker's settings, falling back to
 * environment variables and then built-in defaults. setting_or_env and take_setting_or_env apply
 * the same order, settings, then variable, then default. The second also records which source gave
 * the value, for model_endpoint. provider_from_settings picks the wire format by the exact
 * provider name, finds the key, and builds the provider with a new ProviderClient made from the
 * tuning.
 */
#include "harness/provider/select.h"

#include <optional>

#include "base/utf8.h"
#include "harness/provider/anthropic.h"
#include "harness/provider/openai.h"
#include "platform/env.h"

namespace velmora::harness {

std::string setting_or_env(const std::string& setting, const char* variable,
                           const std::string& fallback) {
  // A non-empty setting wins even when the variable is set; an empty setting counts as unset.
  if (!setting.empty()) return setting;
  std::optional<std::string> value = platform::env_text(variable);
  if (value && !value->empty()) return *value;
  return fallback;
}

namespace {

// The value as setting_or_env finds it, with its source.
void take_setting_or_env(const std::string& setting, const char* variable, const char* fallback,
                         std::string& value, std::string& from) {
  if (!setting.empty()) {
    value = setting;
    from = "settings";
    return;
  }
  std::optional<std::string> found = platform::env_text(variable);
  if (found && !found->empty()) {
    value = *found;
    // The source is the variable's own name, for example "KELM_MODEL".
    from = variable;
    return;
  }
  value = fallback;
  from = "default";
}

}  // namespace

ModelEndpoint model_endpoint(const WorkerSettings& settings, std::string_view provider) {
  // Any name other than "openai" gets the Anthropic variables and defaults.
  bool openai = provider == "openai";
  ModelEndpoint endpoint;
  take_setting_or_env(settings.base_url, openai ? "OPENAI_BASE_URL" : "ANTHROPIC_BASE_URL",
                      openai ? kOpenAiDefaultBaseUrl : kAnthropicDefaultBaseUrl, endpoint.base_url,
                      endpoint.base_url_from);
  // Both wire formats read the same model variable; only the default differs.
  take_setting_or_env(settings.model, "KELM_MODEL",
                      openai ? kOpenAiDefaultModel : kAnthropicDefaultModel, endpoint.model,
                      endpoint.model_from);
  return endpoint;
}

Result<std::unique_ptr<ModelProvider>> provider_from_settings(const WorkerSettings& settings,
                                                              const ProviderTuning& tuning) {
  if (settings.provider == "anthropic") {
    std::string key = setting_or_env(settings.api_key, "ANTHROPIC_API_KEY", "");
    // A missing Anthropic key fails before anything is built. The OpenAI branch below goes on
    // without a key and then sends no authorization header.
    if (key.empty()) return fail("No API key: set one in Settings or ANTHROPIC_API_KEY");
    ModelEndpoint endpoint = model_endpoint(settings, settings.provider);
    return std::unique_ptr<ModelProvider>(std::make_unique<AnthropicProvider>(
        std::move(key), std::move(endpoint.base_url), std::move(endpoint.model),
        ProviderClient::make(tuning), settings.stream));
  }
  if (settings.provider == "openai") {
    std::string key = setting_or_env(settings.api_key, "OPENAI_API_KEY", "");
    std::optional<std::string> api_key;
    if (!key.empty()) api_key = std::move(key);
    ModelEndpoint endpoint = model_endpoint(settings, settings.provider);
    return std::unique_ptr<ModelProvider>(std::make_unique<OpenAiProvider>(
        std::move(endpoint.base_url), std::move(endpoint.model), std::move(api_key),
        ProviderClient::make(tuning), settings.stream));
  }
  // Provider names are matched exactly, so "OpenAI" with capitals, or an empty name, fails here.
  return fail("unknown provider '" + settings.provider + "' (use anthropic or openai)");
}

}  // namespace velmora::harness
