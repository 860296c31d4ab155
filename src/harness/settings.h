// The worker's user-adjustable settings: environment defaults (KELM_*), then the settings
// file, then command-line options.
#pragma once

#include <cstdint>
#include <string>

#include "base/json.h"
#include "base/result.h"

namespace velmora::harness {

struct WorkerSettings {
  std::string provider = "anthropic";  // "anthropic" or "openai"
  std::string base_url;                // empty: the provider's variable or default
  std::string api_key;                 // empty: the provider's key variable
  std::string model;                   // empty: KELM_MODEL or the provider's default
  std::uint64_t ctx_budget = 32000;    // context budget in estimated tokens
  std::uint64_t max_steps = 30;        // step budget of one turn
  std::uint32_t max_tokens = 4096;     // reply length limit of each request
  bool auto_approve = false;           // approve every "ask" decision
  bool stream = true;                  // stream model replies
};

// The variable read as "+digits" u64, else the default (unset, empty, signs, blanks, overflow).
std::uint64_t env_number(const char* name, std::uint64_t fallback);

// Defaults from KELM_PROVIDER, KELM_CTX_BUDGET, KELM_MAX_STEPS, KELM_MAX_TOKENS, KELM_STREAM.
WorkerSettings settings_from_env();

// KELM_CONFIG, else $HOME/.config/kelmharness/config.json ("." when HOME is unset).
std::string worker_settings_path();

// Validates and applies an update object to a copy of `current`; nothing is applied when a
// check fails. A value that is not an object changes nothing.
Result<WorkerSettings> apply_settings_update(const WorkerSettings& current, const Json& update);

// Writes the nine fields, pretty-printed, through a temporary sibling; mode 0600.
Status save_worker_settings(const WorkerSettings& settings, const std::string& path);

// The browser's view: the settings without the key, plus "has_key" and "key_hint".
Json settings_view(const WorkerSettings& settings);

// "settings changed: provider=… model=… base_url=… stream=… budget=… steps=…
// auto_approve=…" for the event log, the URL without the user information, query and
// fragment that may carry credentials.
std::string settings_change_message(const WorkerSettings& settings);

inline WorkerSettings clone_worker_settings(const WorkerSettings& settings) { return settings; }

}  // namespace velmora::harness
