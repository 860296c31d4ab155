/*
 * Builds and changes the worker's settings. settings_from_env gives the starting values from
 * environment variables. apply_settings_update checks an update object against a copy and returns
 * either the whole new settings or the first failure. save_worker_settings, settings_view and
 * settings_change_message each render one settings value, for the file, the browser and the event
 * log. Every numeric update passes through apply_range, which accepts both the unsigned and the
 * signed JSON integer forms and checks the range before any field is written.
 */
#include "harness/settings.h"

#include "base/file_io.h"
#include "base/number.h"
#include "base/url.h"
#include "base/utf8.h"
#include "platform/env.h"

namespace velmora::harness {
namespace {

using platform::env_text;

// Checks a numeric key: missing or null leaves the field, anything but an integer within
// [lo, hi] fails.
template <class T>
Status apply_range(const Json& update, const char* key, std::uint64_t lo, std::uint64_t hi,
                   T& field) {
  // A missing key or a null value is not an error: the field keeps the value from the copy of the
  // current settings.
  auto it = update.find(key);
  if (it == update.end() || it->is_null()) return {};
  // in_range stays false for floats, strings and booleans, so 2.5 or "10" is refused rather than
  // converted.
  bool in_range = false;
  if (it->is_number_unsigned()) {
    auto value = it->get<std::uint64_t>();
    in_range = value >= lo && value <= hi;
  } else if (it->is_number_integer()) {
    auto value = it->get<std::int64_t>();
    in_range = value >= 0 && static_cast<std::uint64_t>(value) >= lo &&
               static_cast<std::uint64_t>(value) <= hi;
  }
  if (!in_range) {
    return fail(std::string(key) + " must be a number between " + std::to_string(lo) + " and " +
                std::to_string(hi));
  }
  // The narrowing cast to T cannot lose bits at any call in this file, because each hi fits its
  // field; max_tokens, for example, is a uint32 with hi 200000.
  field = static_cast<T>(it->is_number_unsigned()
                             ? it->get<std::uint64_t>()
                             : static_cast<std::uint64_t>(it->get<std::int64_t>()));
  return {};
}

// Returns null both for a missing key and for a value of another type, so a non-string provider or
// model is ignored rather than refused. The pointer points into `update` and is valid only as long
// as it is.
const std::string* string_member(const Json& update, const char* key) {
  auto it = update.find(key);
  if (it == update.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

}  // namespace

// Through value_or, a variable that is set but does not parse behaves exactly like an unset one.
std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  auto value = env_text(name);
  if (!value) return fallback;
  return parse_plus_digits<std::uint64_t>(*value).value_or(fallback);
}

WorkerSettings settings_from_env() {
  WorkerSettings settings;
  // The provider from the environment is taken as given; only apply_settings_update checks it
  // against anthropic and openai.
  if (auto provider = env_text("KELM_PROVIDER")) settings.provider = *provider;
  settings.ctx_budget = env_number("KELM_CTX_BUDGET", 32000);
  settings.max_steps = env_number("KELM_MAX_STEPS", 30);
  // Unlike the other numbers, max_tokens is only touched when the variable is set; a set value
  // that does not parse as a uint32 gives 4096.
  if (auto tokens = env_text("KELM_MAX_TOKENS")) {
    settings.max_tokens = parse_plus_digits<std::uint32_t>(*tokens).value_or(4096);
  }
  auto stream = env_text("KELM_STREAM");
  // Only the exact text "0" turns streaming off; unset, empty, "false" or "no" all leave it on.
  settings.stream = !(stream && *stream == "0");
  return settings;
}

std::string worker_settings_path() {
  if (auto config = env_text("KELM_CONFIG")) return *config;
  // Unset HOME gives "./.config/kelmharness/config.json"; a set but empty HOME becomes "/" and
  // gives "/.config/kelmharness/config.json".
  std::string home = env_text("HOME").value_or(".");
  if (home.empty() || home.back() != '/') home += '/';
  return home + ".config/kelmharness/config.json";
}

Result<WorkerSettings> apply_settings_update(const WorkerSettings& current, const Json& update) {
  // The update starts from a full copy, so it only has to name the fields it changes.
  WorkerSettings next = current;
  if (!update.is_object()) return next;

  if (const std::string* provider = string_member(update, "provider")) {
    // The trimmed name must match exactly, so "Anthropic" or "open ai" fails the whole update.
    std::string_view name = trim(*provider);
    if (name != "anthropic" && name != "openai") {
      return fail("unknown provider '" + std::string(name) + "' (use anthropic or openai)");
    }
    next.provider = name;
  }
  if (const std::string* base_url = string_member(update, "base_url")) {
    std::string_view url = trim(*base_url);
    // An empty or all-blank base_url passes the check and clears the field.
    if (!url.empty() && !url.starts_with("http://") && !url.starts_with("https://")) {
      return fail("base_url must start with http:// or https://");
    }
    next.base_url = url;
  }
  // model is not checked; a blank string clears it.
  if (const std::string* model = string_member(update, "model")) next.model = trim(*model);
  if (const std::string* key = string_member(update, "api_key")) {
    // A blank api_key leaves the stored key in place; only clear_key removes it.
    std::string_view trimmed = trim(*key);
    if (!trimmed.empty()) next.api_key = trimmed;
  }
  // Comparing with true matches only a JSON boolean true, not 1 or "true". Because this runs after
  // api_key, an update with both a new key and clear_key true ends with no key.
  if (auto clear = update.find("clear_key"); clear != update.end() && *clear == true) {
    next.api_key.clear();
  }
  // Each failure returns before `next` does, so fields already set on the copy are dropped and the
  // caller's settings stay as they were. The checks run in this order, and the first failing key
  // is the one named.
  if (Status s = apply_range(update, "ctx_budget", 1000, 2000000, next.ctx_budget); !s)
    return fail(std::move(s).error());
  if (Status s = apply_range(update, "max_steps", 1, 500, next.max_steps); !s)
    return fail(std::move(s).error());
  if (Status s = apply_range(update, "max_tokens", 16, 200000, next.max_tokens); !s)
    return fail(std::move(s).error());
  // A non-boolean auto_approve or stream is ignored, not refused.
  if (auto it = update.find("auto_approve"); it != update.end() && it->is_boolean()) {
    next.auto_approve = it->get<bool>();
  }
  if (auto it = update.find("stream"); it != update.end() && it->is_boolean()) {
    next.stream = it->get<bool>();
  }
  return next;
}

Status save_worker_settings(const WorkerSettings& settings, const std::string& path) {
  Json file = {
      {"provider", settings.provider},     {"base_url", settings.base_url},
      {"api_key", settings.api_key},       {"model", settings.model},
      {"ctx_budget", settings.ctx_budget}, {"max_steps", settings.max_steps},
      {"max_tokens", settings.max_tokens}, {"auto_approve", settings.auto_approve},
      {"stream", settings.stream},
  };
  // The file holds the provider key: owner-only file, owner-only new folders.
  return write_file_atomic(path, to_pretty_json(file), {.mode = 0600, .folder_mode = 0700});
}

Json settings_view(const WorkerSettings& settings) {
  // The last four characters (not bytes) of the key.
  std::string_view key_hint = utf8_tail(settings.api_key, 4);
  return {
      {"provider", settings.provider},
      {"base_url", settings.base_url},
      {"model", settings.model},
      {"has_key", !settings.api_key.empty()},
      {"key_hint", std::string(key_hint)},
      {"ctx_budget", settings.ctx_budget},
      {"max_steps", settings.max_steps},
      {"max_tokens", settings.max_tokens},
      {"auto_approve", settings.auto_approve},
      {"stream", settings.stream},
  };
}

std::string settings_change_message(const WorkerSettings& s) {
  // An empty model or base_url is shown as "(default)". max_tokens and the key never appear in the
  // line.
  auto or_default = [](const std::string& text) {
    return text.empty() ? std::string("(default)") : text;
  };
  auto flag = [](bool on) { return on ? "true" : "false"; };
  return "settings changed: provider=" + s.provider + " model=" + or_default(s.model) +
         " base_url=" + or_default(url_for_logs(s.base_url)) + " stream=" + flag(s.stream) +
         " budget=" + std::to_string(s.ctx_budget) + " steps=" + std::to_string(s.max_steps) +
         " auto_approve=" + flag(s.auto_approve);
}

}  // namespace velmora::harness
