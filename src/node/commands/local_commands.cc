/*
 * Carries out the policy and provider subcommands on a home folder. Policy shows the rules loaded
 * from policy.json, falling back to the defaults when the file is absent, or writes the default
 * rules once. Provider makes sure the home folders exist, opens the provider store and then lists
 * providers or saves one key. Each public command writes into a local buffer first and appends it
 * to out only when the step succeeds, so a failure leaves out unchanged.
 */
#include "node/commands/local_commands.h"

#include <sys/stat.h>

#include "base/file_io.h"
#include "base/utf8.h"
#include "core/home.h"
#include "node/commands/options.h"
#include "node/store/files.h"
#include "node/store/policy.h"
#include "node/store/providers.h"

namespace velmora::node {
namespace {

std::string provider_saved_text(const std::string& id) {
  return "saved the key for provider '" + id +
         "' on this machine. Note: a node now uses only the URL, key and model that the Velmora "
         "server sends from its Providers page, so this saved key is no longer used when "
         "running jobs.\n";
}

// Any successful stat counts, so a directory at that path also counts as existing.
bool path_exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// Left-aligned in at least `width` characters; longer texts stay whole.
std::string padded(const std::string& text, std::size_t width) {
  // Width is counted in UTF-8 characters, not bytes: "abc" padded to 5 becomes "abc  ", and a
  // 16-character id padded to 14 stays as it is.
  const std::size_t length = utf8_length(text);
  if (length >= width) return text;
  return text + std::string(width - length, ' ');
}

Status policy_show(const std::string& home, std::string& out) {
  Result<NodePolicy> policy = load_policy(home);
  if (!policy) return fail(policy.error());
  const std::string path = policy_path(home);
  // The note names the file only when it exists; otherwise it says these are the defaults.
  const std::string note = path_exists(path) ? path : "no policy.json: these are the defaults";
  out += policy_pretty_json(*policy) + "\n(" + note + ")\n";
  return {};
}

// Never overwrites an existing policy.json. Creates the home folder first, then writes the default
// policy atomically with owner-only 0600 permissions.
Status policy_init(const std::string& home, std::string& out) {
  const std::string path = policy_path(home);
  if (path_exists(path)) return fail(path + " already exists");
  Status created = create_directories(home);
  if (!created) return created;
  Status written =
      write_file_atomic_at(path, policy_pretty_json(proto::default_node_policy()), 0600);
  if (!written) return written;
  out += "wrote " + path + "\nallowed_workspace_roots is empty: agents may only work under " +
         home + "/workspaces\n";
  return {};
}

std::string provider_listing(const ProviderStore& store) {
  std::string out;
  for (const Provider& provider : list_providers(store)) {
    const Json summary = provider_summary(provider);
    std::string source(json_str(summary, "key_source"));
    // A provider without a key source is listed as "none" rather than with a blank column.
    if (source.empty()) source = "none";
    out += padded(provider.id, 14) + " " + padded(provider.kind, 10) + " key: " + source + "\n";
  }
  return out;
}

Status provider_set(const std::vector<std::string>& args, const ProviderStore& store,
                    std::string& out) {
  // The second word must be an id, not an option: "set --key K" and "set --" fail with the
  // provider usage, while "set -x" is taken as an id.
  if (args.size() < 2 || (args[1].size() >= 2 && args[1].rfind("--", 0) == 0)) {
    return fail(kProviderUsage);
  }
  const std::string& id = args[1];
  Result<Options> options = parse_options({args.begin() + 2, args.end()});
  if (!options) return fail(options.error());

  const std::optional<Provider> stored = find_provider(store, id);
  Provider provider;
  provider.id = id;
  // An existing provider keeps its kind, URL, stream setting and, unless --key-env is given, its
  // key variable. A new id that begins with "anthropic", such as "anthropic-eu", gets that kind;
  // every other new id gets "openai".
  if (stored) {
    provider.kind = stored->kind;
    provider.base_url = stored->base_url;
    provider.stream = stored->stream;
  } else {
    provider.kind = id.rfind("anthropic", 0) == 0 ? "anthropic" : "openai";
  }
  // Without --key this stays empty, which save_provider treats as keeping the stored key.
  provider.api_key = find_option(*options, "key").value_or("");
  provider.api_key_env =
      find_option(*options, "key-env").value_or(stored ? stored->api_key_env : std::string());
  // save_provider keeps the stored key when none is given.
  const bool holds_key = !provider.api_key.empty() || (stored && !stored->api_key.empty());
  Status saved = save_provider(store, std::move(provider));
  if (!saved) return saved;

  out += provider_saved_text(id);
  // The warning follows only when a key is actually held, either new or kept, and no master key is
  // configured.
  if (holds_key && !store.master_key.key) {
    // Said every time: whoever stores a key must know it sits in the file as typed.
    out += "The key is stored unencrypted in " + store.path +
           " (readable only by you): VELMORA_MASTER_KEY is not set. Set it (64 hex characters) "
           "and save the key again to keep it encrypted.\n";
  }
  return {};
}

}  // namespace

Status policy_command(const std::vector<std::string>& args, const std::string& home,
                      std::string& out) {
  // No words means "show".
  const std::string word = args.empty() ? "show" : args[0];
  std::string text;
  Status done;
  if (word == "show") {
    done = policy_show(home, text);
  } else if (word == "init") {
    done = policy_init(home, text);
  } else {
    return fail("unknown policy command '" + word + "'");
  }
  if (done) out += text;
  return done;
}

Status provider_command(const std::vector<std::string>& args, const std::string& home,
                        std::string& out) {
  // The home folders are created before the store is opened, so even "list" on a fresh home has
  // them in place.
  Status dirs = core::ensure_home_dirs(home);
  if (!dirs) return dirs;
  const ProviderStore store = open_provider_store(home);
  // No words means "list".
  const std::string word = args.empty() ? "list" : args[0];
  if (word == "list") {
    out += provider_listing(store);
    return {};
  }
  if (word == "set") {
    std::string text;
    Status done = provider_set(args, store, text);
    if (done) out += text;
    return done;
  }
  return fail("unknown provider command '" + word + "'");
}

}  // namespace velmora::node
