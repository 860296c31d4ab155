/*
 * Keeps the node's model provider records, read from the providers file or, when the store has a
 * database, from its rows. Each stored key is opened through the master key on load, and keys are
 * sealed on save when a master key is set. load_and_open is the single reader: it keeps each key's
 * stored text and marks which ones failed to open, so save_provider can write unopenable sealed
 * keys back unchanged. list_providers adds default anthropic and openai records and sorts by id,
 * and find_provider searches that list. The remaining functions turn one record into its streaming
 * choice, its key, the worker's environment and a JSON summary.
 */
#include "node/store/providers.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "base/file_io.h"
#include "base/strict_json_writer.h"
#include "base/utf8.h"
#include "core/db/database.h"
#include "core/home.h"
#include "core/settings.h"
#include "node/store/files.h"
#include "platform/env.h"

namespace velmora::node {
namespace {

// What the file holds, before and after opening the keys. `stored_keys` keeps each key
// exactly as written, so a sealed key this process cannot open survives a save.
struct LoadedList {
  // After load_and_open the three vectors run in parallel: stored_keys[i] and key_unopened[i]
  // describe providers[i], and all three are filled in the same loop.
  std::vector<Provider> providers;  // keys opened; empty where opening failed
  std::vector<std::string> stored_keys;
  std::vector<bool> key_unopened;
  std::string damage;  // why the stored list could not be used; empty when it could
};

// The prefix, text and line break are joined first so the whole line goes out in one fputs call
// and is flushed at once.
void warn(const std::string& text) {
  const std::string line = "[velmora] " + text + "\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

bool is_anthropic(const Provider& provider) { return provider.kind == "anthropic"; }

// The file's records as written. A missing file is an empty list; a file that exists but
// cannot be used is an empty list with the reason kept for save_provider.
LoadedList read_provider_file(const std::string& path) {
  LoadedList loaded;
  struct stat info {};
  // Only a missing file or path counts as an empty list; any other stat failure, such as
  // permission denied, falls through to read_file and is reported as damage.
  if (::stat(path.c_str(), &info) != 0 && (errno == ENOENT || errno == ENOTDIR)) return loaded;
  Result<std::string> text = read_file(path);
  if (!text) {
    loaded.damage = "it cannot be read (" + text.error() + ")";
    return loaded;
  }
  // A file with bad bytes counts as damage rather than as an empty list, so save_provider refuses
  // to overwrite it.
  if (!is_valid_utf8(*text)) {
    loaded.damage = "it is not valid UTF-8 text";
    return loaded;
  }
  Result<std::vector<Provider>> parsed = proto::parse_provider_list(*text);
  if (!parsed) {
    loaded.damage = "it is not a list of provider records (" + parsed.error() + ")";
    return loaded;
  }
  loaded.providers = std::move(parsed).value();
  return loaded;
}

// The database's rows; documents that do not read as a provider are skipped.
LoadedList read_provider_rows(core::db::Database& database) {
  LoadedList loaded;
  // A failed query marks the whole list as damaged, which blocks save_provider; a single row that
  // does not read is only skipped in the loop below.
  Result<std::vector<Json>> docs = core::db::list_providers_db(database);
  if (!docs) {
    loaded.damage = "the providers cannot be read (" + docs.error() + ")";
    warn("cannot read providers: " + docs.error());
    return loaded;
  }
  for (const Json& doc : *docs) {
    // Each row is turned back into text and strictly parsed, so that proto::read_provider reads it
    // just like a file record. Skipped rows set no damage; in database mode save_provider upserts
    // only its own row, so they stay in the table.
    Result<StrictValue> tree = parse_strict_json(to_json_text(doc));
    if (!tree) continue;
    Result<Provider> provider = proto::read_provider(std::move(tree).value());
    if (provider) loaded.providers.push_back(std::move(provider).value());
  }
  return loaded;
}

LoadedList load_and_open(const ProviderStore& store) {
  LoadedList loaded =
      store.database ? read_provider_rows(*store.database) : read_provider_file(store.path);
  // With a database, a failed read returns before the key warning because there is nothing to
  // open; a damaged file still reaches the warning, with an empty list.
  if (store.database && !loaded.damage.empty()) return loaded;  // nothing to open
  // A master key that failed to parse is reported once per load; each sealed key then also fails
  // to open in the loop.
  if (store.master_key.has_error()) warn(store.master_key.error);
  for (Provider& provider : loaded.providers) {
    loaded.stored_keys.push_back(provider.api_key);
    // Unsealed text comes back as it is, while sealed text needs a usable key. On failure the key
    // is cleared, so callers never receive sealed text as a key, and provider_api_key then falls
    // back to the environment for that record.
    Result<std::string> opened = open_if_sealed(store.master_key, provider.api_key);
    if (opened) {
      provider.api_key = std::move(opened).value();
      loaded.key_unopened.push_back(false);
    } else {
      warn("provider '" + provider.id + "': " + opened.error());
      provider.api_key.clear();
      loaded.key_unopened.push_back(true);
    }
  }
  return loaded;
}

// id and kind are the same string, so both defaults pass validate_provider's kind check; with no
// stored key they take theirs from the environment.
Provider built_in(const char* id) {
  Provider provider;
  provider.id = id;
  provider.kind = id;
  return provider;
}

}  // namespace

// The same rule as node ids: a few safe bytes, usable as a folder name.
bool is_valid_provider_id(std::string_view id) { return core::is_valid_node_id(id); }

// The master key is read from the environment once, here; the store keeps that outcome for every
// later load and save.
ProviderStore open_provider_store(const std::string& home,
                                  std::shared_ptr<core::db::Database> database) {
  return ProviderStore{core::providers_path(home), load_master_key(), std::move(database)};
}

std::vector<Provider> load_providers(const ProviderStore& store) {
  return load_and_open(store).providers;
}

// A default is added only when no record already has its id, so a stored "openai" replaces it. For
// example, stored ["zeta", "anthropic"] gives anthropic, openai, zeta. stable_sort keeps file
// order among duplicate ids.
std::vector<Provider> list_providers(const ProviderStore& store) {
  std::vector<Provider> providers = load_providers(store);
  for (const char* id : {"anthropic", "openai"}) {
    const bool present = std::any_of(providers.begin(), providers.end(),
                                     [&](const Provider& p) { return p.id == id; });
    if (!present) providers.push_back(built_in(id));
  }
  std::stable_sort(providers.begin(), providers.end(),
                   [](const Provider& a, const Provider& b) { return a.id < b.id; });
  return providers;
}

// Built-in defaults are found too; among duplicate ids the first in file order wins, because the
// sort is stable.
std::optional<Provider> find_provider(const ProviderStore& store, const std::string& id) {
  for (Provider& provider : list_providers(store)) {
    if (provider.id == id) return std::move(provider);
  }
  return std::nullopt;
}

Status validate_provider(const Provider& provider) {
  if (!is_valid_provider_id(provider.id)) return fail("provider id must be a-z 0-9 - _");
  if (provider.kind != "openai" && provider.kind != "anthropic") {
    return fail("kind must be anthropic or openai");
  }
  const std::string& stream = provider.stream;
  if (!stream.empty() && stream != "on" && stream != "off" && stream != "auto") {
    return fail("stream must be auto, on or off");
  }
  const std::string& url = provider.base_url;
  if (!url.empty() && url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) {
    return fail("base_url must start with http:// or https://");
  }
  return {};
}

Status save_provider(const ProviderStore& store, Provider provider) {
  Status valid = validate_provider(provider);
  if (!valid) return valid;
  LoadedList loaded = load_and_open(store);
  // Writing the list back would drop every record we could not read; a row written
  // without its stored key would lose that key.
  if (!loaded.damage.empty()) {
    const std::string where = store.database ? std::string("the database") : store.path;
    return fail("cannot save the provider: " + where + " is left unchanged because " +
                loaded.damage);
  }

  // Each entry with the key text to store: the opened key, or the sealed text as it was
  // when it could not be opened.
  std::vector<Provider> entries = loaded.providers;
  // Entries start from the opened keys; an entry whose key would not open gets its sealed text
  // back, which seal_if_keyed later leaves untouched.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (loaded.key_unopened[i]) entries[i].api_key = loaded.stored_keys[i];
  }

  // An empty incoming key keeps the stored one, opened or still sealed, so a caller can change
  // other fields without sending the key again.
  if (provider.api_key.empty()) {
    for (const Provider& entry : entries) {
      if (entry.id == provider.id) {
        provider.api_key = entry.api_key;
        break;
      }
    }
  }
  // A malformed master key stops the save rather than writing keys unsealed.
  if (store.master_key.has_error()) return fail(store.master_key.error);
  if (store.database) {
    // Only this provider's row changes; the others keep what they hold.
    Result<std::string> sealed = seal_if_keyed(store.master_key.key, provider.api_key);
    if (!sealed) return fail(sealed.error());
    provider.api_key = std::move(sealed).value();
    std::optional<Json> doc = parse_json(providers_file_text({provider}));
    if (!doc || !doc->is_array() || doc->empty())
      return fail("the provider cannot be written as JSON");
    return core::db::upsert_provider_db(*store.database, provider.id, (*doc)[0]);
  }
  // Every entry with this id is removed, duplicates included, and the new record is added last;
  // list order is not kept because list_providers sorts anyway.
  std::erase_if(entries, [&](const Provider& entry) { return entry.id == provider.id; });
  entries.push_back(std::move(provider));

  // Every entry is sealed at write time, so plain keys from an unkeyed file become sealed once a
  // master key is set.
  for (Provider& entry : entries) {
    Result<std::string> sealed = seal_if_keyed(store.master_key.key, entry.api_key);
    if (!sealed) return fail(sealed.error());
    entry.api_key = std::move(sealed).value();
  }
  return write_file_atomic_at(store.path, providers_file_text(entries), 0600);
}

// Auto (empty or "auto") streams only for the anthropic kind; for example, openai with stream ""
// gives false.
bool provider_streams(const Provider& provider) {
  if (provider.stream == "on") return true;
  if (provider.stream == "off") return false;
  return is_anthropic(provider);
}

// A stored key comes first. Records with an owner or from the server never fall back to this
// node's environment; the others read api_key_env or their kind's default variable, and an unset
// variable gives "".
std::string provider_api_key(const Provider& provider) {
  if (!provider.api_key.empty()) return provider.api_key;
  if (!provider.owner.empty() || provider.from_server) return "";
  std::string variable = provider.api_key_env;
  if (variable.empty()) variable = is_anthropic(provider) ? "ANTHROPIC_API_KEY" : "OPENAI_API_KEY";
  return platform::env_text(variable.c_str()).value_or("");
}

// The key's variable name follows the kind and not api_key_env: with kind openai and api_key_env
// "MY_KEY", the worker gets OPENAI_API_KEY set to MY_KEY's value. KELM_STREAM is always set.
std::vector<std::pair<std::string, std::string>> worker_env_for_provider(const Provider& provider) {
  std::vector<std::pair<std::string, std::string>> env;
  env.emplace_back("KELM_STREAM", provider_streams(provider) ? "1" : "0");
  const bool anthropic = is_anthropic(provider);
  std::string key = provider_api_key(provider);
  if (!key.empty()) {
    env.emplace_back(anthropic ? "ANTHROPIC_API_KEY" : "OPENAI_API_KEY", std::move(key));
  }
  if (!provider.base_url.empty()) {
    env.emplace_back(anthropic ? "ANTHROPIC_BASE_URL" : "OPENAI_BASE_URL", provider.base_url);
  }
  return env;
}

// The key itself is never included. key_source is "stored" when the record holds a key,
// "environment" when one came from a variable, and "none" otherwise; a key that failed to open was
// cleared, so it shows as environment or none.
Json provider_summary(const Provider& provider) {
  const bool has_key = !provider_api_key(provider).empty();
  std::string source = "environment";
  if (!provider.api_key.empty()) {
    source = "stored";
  } else if (!has_key) {
    source = "none";
  }
  Json summary = Json::object();
  summary["id"] = provider.id;
  summary["owner"] = provider.owner;
  summary["kind"] = provider.kind;
  summary["base_url"] = provider.base_url;
  summary["model"] = provider.model;
  summary["api_key_env"] = provider.api_key_env;
  summary["stream"] = provider.stream.empty() ? std::string("auto") : provider.stream;
  summary["streaming"] = provider_streams(provider);
  summary["has_key"] = has_key;
  summary["key_source"] = source;
  return summary;
}

std::string providers_file_text(const std::vector<Provider>& providers) {
  JsonWriter writer(true);
  writer.begin_array();
  for (const Provider& provider : providers) proto::write_provider(writer, provider);
  writer.end_array();
  return writer.take();
}

}  // namespace velmora::node
