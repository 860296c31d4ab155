// Turns the worker's settings into a model provider (wire format, key, base URL, model).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "harness/agent_api.h"
#include "harness/provider/http.h"
#include "harness/settings.h"

namespace velmora::harness {

inline constexpr char kAnthropicDefaultBaseUrl[] = "https://api.anthropic.com";
inline constexpr char kAnthropicDefaultModel[] = "claude-sonnet-5-5";
inline constexpr char kOpenAiDefaultBaseUrl[] = "http://localhost:11434";
inline constexpr char kOpenAiDefaultModel[] = "qwen2.5-coder:7b";

// A new provider with its own HTTP client; no network request is made. The keys found
// are registered as secrets of the log. `tuning` is for tests.
Result<std::unique_ptr<ModelProvider>> provider_from_settings(const WorkerSettings& settings,
                                                              const ProviderTuning& tuning = {});

// What a provider built from the settings would use for the named wire format, and where
// each value comes from: "settings", the environment variable's name, or "default".
struct ModelEndpoint {
  std::string base_url;
  std::string base_url_from;
  std::string model;
  std::string model_from;
};
ModelEndpoint model_endpoint(const WorkerSettings& settings, std::string_view provider);

// The setting when not empty, else the variable when set, valid UTF-8 and not empty,
// else the default. Nothing is trimmed.
std::string setting_or_env(const std::string& setting, const char* variable,
                           const std::string& fallback);

}  // namespace velmora::harness
