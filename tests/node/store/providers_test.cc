// The node's provider records: validation, the worker environment, the list with its
// built-in entries, and providers.json with keys sealed at rest.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/file_io.h"
#include "core/home.h"
#include "node/store/providers.h"
#include "support/env_guard.h"
#include "support/temp_dir.h"

namespace velmora::node {
namespace {

// Tests provider records: the order and wording of validation errors, the variables handed to a
// worker, the summary's key source, the listed set with built-in anthropic and openai entries, and
// providers.json on disk. The file is written pretty with owner-only mode, and every key is sealed
// when VELMORA_MASTER_KEY holds a valid key. Loading never fails: a damaged file reads as empty
// and keys that cannot be opened become empty with a warning on stderr. Saving refuses to
// overwrite a file it cannot parse and keeps sealed keys it could not open. The two constants are
// distinct well-formed master keys.
const std::string kKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const std::string kOtherHex = "ff0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// Only id, kind and key are set; the expectations below rely on every other field keeping its
// default, such as an empty stream and base_url.
Provider make(std::string id, std::string kind, std::string key = "") {
  Provider p;
  p.id = std::move(id);
  p.kind = std::move(kind);
  p.api_key = std::move(key);
  return p;
}

class ProviderStoreTest : public ::testing::Test {
 protected:
  // The master key and the three key variables start unset, so results depend only on what each
  // test sets.
  void SetUp() override {
    for (const char* name :
         {"VELMORA_MASTER_KEY", "ANTHROPIC_API_KEY", "OPENAI_API_KEY", "MY_PROVIDER_KEY"}) {
      env_.unset(name);
    }
  }
  ProviderStore store() const { return open_provider_store(home_.path()); }
  std::string file_text() const {
    // A missing or unreadable file shows as a marker rather than an empty string, so it cannot be
    // confused with a file that is really empty.
    return read_file(core::providers_path(home_.path())).value_or("<unreadable>");
  }
  void write_file(const std::string& text) const {
    ASSERT_TRUE(write_file_atomic(core::providers_path(home_.path()), text));
  }
  // stderr is captured around the call so warnings can be compared exactly and stay out of the
  // test output.
  std::vector<Provider> load_quietly(std::string* warnings = nullptr) const {
    ::testing::internal::CaptureStderr();
    std::vector<Provider> loaded = load_providers(store());
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (warnings) *warnings = err;
    return loaded;
  }
  Status save_quietly(const Provider& p, std::string* warnings = nullptr) const {
    ::testing::internal::CaptureStderr();
    Status saved = save_provider(store(), p);
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (warnings) *warnings = err;
    return saved;
  }

  testing::TempDir home_;
  testing::EnvGuard env_;
};

TEST(ProviderValidation, ChecksInOrder) {
  struct Case {
    Provider provider;
    std::string error;  // empty: valid
  };
  auto with = [](std::string id, std::string kind, std::string stream = "", std::string url = "") {
    Provider p = make(std::move(id), std::move(kind));
    p.stream = std::move(stream);
    p.base_url = std::move(url);
    return p;
  };
  const std::string bad_id = "provider id must be a-z 0-9 - _";
  const std::vector<Case> cases = {
      {with("a", "openai"), ""},
      {with("7", "anthropic"), ""},
      {with("a_-b", "openai", "auto", "http://"), ""},
      {with(std::string(48, 'k'), "openai", "on", "https://x"), ""},
      {with("x", "openai", "off"), ""},
      {with("", "openai"), bad_id},
      {with("-a", "openai"), bad_id},
      {with("Abc", "openai"), bad_id},
      {with("a.b", "openai"), bad_id},
      {with(std::string(49, 'k'), "openai"), bad_id},
      {with("Abc", "gemini", "ON", "ftp://"), bad_id},
      {with("a", "Openai"), "kind must be anthropic or openai"},
      {with("a", ""), "kind must be anthropic or openai"},
      {with("a", "openai", "ON"), "stream must be auto, on or off"},
      {with("a", "openai", "ON", "ftp://x"), "stream must be auto, on or off"},
      {with("a", "openai", "", "https:/x"), "base_url must start with http:// or https://"},
      {with("a", "openai", "", "ftp://x"), "base_url must start with http:// or https://"},
  };
  for (const Case& c : cases) {
    Status valid = validate_provider(c.provider);
    if (c.error.empty()) {
      EXPECT_TRUE(valid) << c.provider.id << ": " << (valid ? "" : valid.error());
    } else {
      ASSERT_FALSE(valid) << c.provider.id;
      EXPECT_EQ(valid.error(), c.error) << c.provider.id;
    }
  }
}

TEST(ProviderEnvironment, WorkerVariablesFollowKindStreamKeyAndOrigin) {
  testing::EnvGuard env;
  env.set("OPENAI_API_KEY", "env-openai");
  env.set("ANTHROPIC_API_KEY", "env-anthropic");
  env.set("MY_PROVIDER_KEY", "env-mine");
  using Env = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string name;
    Provider provider;
    Env expected;
  };
  auto p = [](std::string kind, std::string stream, std::string key, std::string key_env,
              std::string owner, bool from_server, std::string url) {
    Provider x = make("x", std::move(kind), std::move(key));
    x.stream = std::move(stream);
    x.api_key_env = std::move(key_env);
    x.owner = std::move(owner);
    x.from_server = from_server;
    x.base_url = std::move(url);
    return x;
  };
  // KELM_STREAM is 1 for on and 0 for off; empty or auto follows the kind, anthropic streaming and
  // openai not. The key comes from the stored api_key, else from the variable named by
  // api_key_env, else from the kind's standard variable, and is always passed under the standard
  // name. A provider with an owner or from the server takes nothing from this machine's variables,
  // though its stored key still goes through. base_url adds the kind's _BASE_URL, and kinds other
  // than anthropic use the openai names.
  const std::vector<Case> cases = {
      {"openai from the environment",
       p("openai", "", "", "", "", false, ""),
       {{"KELM_STREAM", "0"}, {"OPENAI_API_KEY", "env-openai"}}},
      {"anthropic streams by default",
       p("anthropic", "auto", "", "", "", false, ""),
       {{"KELM_STREAM", "1"}, {"ANTHROPIC_API_KEY", "env-anthropic"}}},
      {"key_env read, passed under the standard name",
       p("anthropic", "off", "", "MY_PROVIDER_KEY", "", false, ""),
       {{"KELM_STREAM", "0"}, {"ANTHROPIC_API_KEY", "env-mine"}}},
      {"owner set: no key from this machine",
       p("openai", "on", "", "", "team", false, ""),
       {{"KELM_STREAM", "1"}}},
      {"job's provider: no key from this machine",
       p("openai", "", "", "MY_PROVIDER_KEY", "", true, ""),
       {{"KELM_STREAM", "0"}}},
      {"stored key and url",
       p("anthropic", "", "sk-1", "", "team", true, "http://h:1"),
       {{"KELM_STREAM", "1"}, {"ANTHROPIC_API_KEY", "sk-1"}, {"ANTHROPIC_BASE_URL", "http://h:1"}}},
      {"unknown kind acts as openai",
       p("other", "", "k", "", "", false, "https://h"),
       {{"KELM_STREAM", "0"}, {"OPENAI_API_KEY", "k"}, {"OPENAI_BASE_URL", "https://h"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(worker_env_for_provider(c.provider), c.expected) << c.name;
  }
  // With the variable gone no key entry appears at all, not an empty one.
  env.unset("OPENAI_API_KEY");
  EXPECT_EQ(worker_env_for_provider(make("x", "openai")), (Env{{"KELM_STREAM", "0"}}));
}

TEST(ProviderSummary, KeySourceAndStreaming) {
  testing::EnvGuard env;
  env.set("OPENAI_API_KEY", "env-openai");
  env.unset("ANTHROPIC_API_KEY");
  Provider owned = make("o", "openai");
  owned.owner = "team";
  const Json owned_summary = provider_summary(owned);
  // The owner keeps this machine's key out, so the source is none although OPENAI_API_KEY is set;
  // an empty stream shows as auto, and streaming is the value resolved for the kind.
  EXPECT_EQ(owned_summary["key_source"], "none");
  EXPECT_EQ(owned_summary["has_key"], false);
  EXPECT_EQ(owned_summary["stream"], "auto");
  EXPECT_EQ(owned_summary["streaming"], false);
  EXPECT_EQ(provider_summary(make("o", "openai"))["key_source"], "environment");
  // ANTHROPIC_API_KEY is unset, so this record has no key source.
  EXPECT_EQ(provider_summary(make("a", "anthropic"))["key_source"], "none");
  const Json stored = provider_summary(make("a", "anthropic", "k"));
  EXPECT_EQ(stored["key_source"], "stored");
  EXPECT_EQ(stored["streaming"], true);
  EXPECT_EQ(stored["has_key"], true);
}

TEST_F(ProviderStoreTest, ListAddsBuiltInsAndSortsById) {
  auto ids = [](const std::vector<Provider>& list) {
    std::vector<std::string> out;
    for (const Provider& p : list) out.push_back(p.id + ":" + p.kind);
    return out;
  };
  EXPECT_EQ(ids(list_providers(store())),
            (std::vector<std::string>{"anthropic:anthropic", "openai:openai"}));
  // A stored record with a built-in id replaces that built-in, so anthropic keeps the stored kind
  // openai; the openai built-in is still added because no record uses its id, and the list is
  // sorted by id.
  write_file(providers_file_text(
      {make("zeta", "openai"), make("anthropic", "openai"), make("beta", "anthropic")}));
  EXPECT_EQ(ids(list_providers(store())),
            (std::vector<std::string>{"anthropic:openai", "beta:anthropic", "openai:openai",
                                      "zeta:openai"}));
  EXPECT_EQ(find_provider(store(), "anthropic")->kind, "openai");
  EXPECT_EQ(find_provider(store(), "openai")->kind, "openai");
  // Ids match exactly, so 'Beta' does not find beta.
  EXPECT_FALSE(find_provider(store(), "Beta").has_value());
}

TEST_F(ProviderStoreTest, FileIsPrettyOwnerOnlyAndASaveWithoutKeyKeepsTheStoredOne) {
  Provider first = make("mine", "openai", "sk-1");
  first.base_url = "http://h";
  ASSERT_TRUE(save_quietly(first));
  // Two-space indents, a fixed field order and no trailing newline; the key is plain because no
  // master key is set.
  EXPECT_EQ(file_text(),
            "[\n"
            "  {\n"
            "    \"id\": \"mine\",\n"
            "    \"kind\": \"openai\",\n"
            "    \"base_url\": \"http://h\",\n"
            "    \"api_key\": \"sk-1\",\n"
            "    \"api_key_env\": \"\",\n"
            "    \"stream\": \"\",\n"
            "    \"owner\": \"\",\n"
            "    \"model\": \"\"\n"
            "  }\n"
            "]");
  struct stat info {};
  ASSERT_EQ(::stat(core::providers_path(home_.path()).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  ASSERT_TRUE(save_quietly(make("other", "anthropic", "sk-2")));
  // This save has no key, so the stored sk-1 survives, while every other field comes from the new
  // record, which is why base_url becomes empty.
  Provider again = make("mine", "openai");
  again.api_key_env = "MY_PROVIDER_KEY";
  ASSERT_TRUE(save_quietly(again));
  const std::vector<Provider> loaded = load_quietly();
  ASSERT_EQ(loaded.size(), 2u);
  // Saving an existing id moves the record to the end: other, saved second, now comes first.
  EXPECT_EQ(loaded[0].id, "other");
  EXPECT_EQ(loaded[1].id, "mine");
  EXPECT_EQ(loaded[1].api_key, "sk-1");
  EXPECT_EQ(loaded[1].api_key_env, "MY_PROVIDER_KEY");
  EXPECT_EQ(loaded[1].base_url, "");  // the record saved is the one given
  // An empty list is written as [] with no line breaks.
  EXPECT_EQ(providers_file_text({}), "[]");
}

TEST_F(ProviderStoreTest, MasterKeySealsEveryPlainKeyOnSave) {
  write_file(providers_file_text({make("a", "openai", "plain-a"), make("b", "openai", "")}));
  // The key is set only after the plain file exists, so this save must seal the keys already
  // stored for a and b as well as the new one.
  env_.set("VELMORA_MASTER_KEY", kKeyHex);
  ASSERT_TRUE(save_quietly(make("c", "anthropic", "plain-c")));
  const std::string text = file_text();
  // No plain key text may remain anywhere in the file.
  EXPECT_EQ(text.find("plain-"), std::string::npos) << text;
  const std::vector<Provider> loaded = load_quietly();
  ASSERT_EQ(loaded.size(), 3u);
  EXPECT_EQ(loaded[0].api_key, "plain-a");
  EXPECT_EQ(loaded[1].api_key, "");
  EXPECT_EQ(loaded[2].api_key, "plain-c");

  // Parsing the text directly, without the store, shows the values as stored rather than opened.
  Result<std::vector<Provider>> raw = proto::parse_provider_list(text);
  ASSERT_TRUE(raw);
  EXPECT_TRUE(is_sealed((*raw)[0].api_key));
  EXPECT_EQ((*raw)[1].api_key, "");  // an empty key stays empty
  EXPECT_TRUE(is_sealed((*raw)[2].api_key));
}

TEST_F(ProviderStoreTest, UnopenableSealedKeysAreWarnedAboutAndKeptThroughASave) {
  env_.set("VELMORA_MASTER_KEY", kKeyHex);
  ASSERT_TRUE(save_quietly(make("locked", "openai", "sk-locked")));
  const std::string sealed = proto::parse_provider_list(file_text())->at(0).api_key;
  ASSERT_TRUE(is_sealed(sealed));

  struct Case {
    std::string name;
    std::optional<std::string> master_key;
    std::string warning;
  };
  // With no key, or with a different valid key, the sealed key loads as empty and one warning
  // names the provider and the cause.
  const std::vector<Case> cases = {
      {"no master key", std::nullopt,
       "[velmora] provider 'locked': a stored secret is encrypted but VELMORA_MASTER_KEY is "
       "not set\n"},
      {"another master key", kOtherHex,
       "[velmora] provider 'locked': cannot decrypt a stored secret: VELMORA_MASTER_KEY is not "
       "the key it was encrypted with\n"},
  };
  for (const Case& c : cases) {
    if (c.master_key) {
      env_.set("VELMORA_MASTER_KEY", *c.master_key);
    } else {
      env_.unset("VELMORA_MASTER_KEY");
    }
    std::string warnings;
    const std::vector<Provider> loaded = load_quietly(&warnings);
    ASSERT_FALSE(loaded.empty()) << c.name;
    EXPECT_EQ(loaded.back().id, "locked");
    EXPECT_EQ(loaded.back().api_key, "") << c.name;
    EXPECT_EQ(warnings, c.warning) << c.name;

    // Saving another provider rewrites the file, which must still hold the sealed key it could not
    // open.
    ASSERT_TRUE(save_quietly(make("fresh", "openai", "sk-fresh"))) << c.name;
    Provider same = make("locked", "openai");  // a save without a key keeps the stored one
    same.api_key_env = "MY_PROVIDER_KEY";
    // The record keeps its sealed key but takes the new api_key_env, and it ends up second because
    // it was saved last.
    ASSERT_TRUE(save_quietly(same)) << c.name;
    Result<std::vector<Provider>> raw = proto::parse_provider_list(file_text());
    ASSERT_TRUE(raw) << c.name;
    ASSERT_EQ(raw->size(), 2u) << c.name;
    EXPECT_EQ((*raw)[1].id, "locked");
    EXPECT_EQ((*raw)[1].api_key, sealed) << c.name;
    EXPECT_EQ((*raw)[1].api_key_env, "MY_PROVIDER_KEY");
  }
  // Restoring the original key opens the value again, showing both saves kept the sealed text
  // unchanged.
  env_.set("VELMORA_MASTER_KEY", kKeyHex);
  EXPECT_EQ(find_provider(store(), "locked")->api_key, "sk-locked");
}

// A master key that is set but malformed is named as the reason a sealed key stays shut,
// never reported as missing.
TEST_F(ProviderStoreTest, AMalformedMasterKeyIsTheReasonGivenForASealedKey) {
  env_.set("VELMORA_MASTER_KEY", kKeyHex);
  ASSERT_TRUE(save_quietly(make("locked", "openai", "sk-locked")));
  env_.set("VELMORA_MASTER_KEY", "not-a-key");
  std::string warnings;
  const std::vector<Provider> loaded = load_quietly(&warnings);
  ASSERT_FALSE(loaded.empty());
  EXPECT_EQ(loaded.back().api_key, "");
  // Two warnings appear: the general key-format message first, then the provider's reason naming a
  // key that is set but invalid.
  EXPECT_EQ(warnings,
            "[velmora] VELMORA_MASTER_KEY must be 64 hex characters (32 bytes); create one with "
            "`velmora keygen`\n"
            "[velmora] provider 'locked': cannot decrypt a stored secret: VELMORA_MASTER_KEY is "
            "set but is not a valid key\n");
}

TEST_F(ProviderStoreTest, DamagedFileReadsAsEmptyAndIsNeverOverwritten) {
  // Each text fails to parse as a provider list, from bad JSON and duplicate or mistyped fields to
  // trailing text, a top-level object, an out-of-place byte and an empty file.
  const std::vector<std::string> damaged = {
      "not json",
      "[{\"id\": \"a\", \"id\": \"b\"}]",
      "[{\"id\": 7}]",
      "[{\"id\": null}]",
      "[] trailing",
      "{\"id\": \"a\"}",
      "[\"a\", \"openai\", \"\", \"\", \"\", \"\", \"\", \"\", \"extra\"]",
      "[{\"id\": \"a\xff\"}]",
      "",
  };
  for (const std::string& text : damaged) {
    write_file(text);
    std::string warnings;
    EXPECT_TRUE(load_quietly(&warnings).empty()) << text;
    // A damaged file is not reported on load; only the refused save reports it.
    EXPECT_EQ(warnings, "") << text;
    Status saved = save_quietly(make("new", "openai", "k"));
    // The save fails, names the file, and leaves its text exactly as it was, so the damaged data
    // is not lost.
    ASSERT_FALSE(saved) << text;
    EXPECT_NE(saved.error().find(core::providers_path(home_.path())), std::string::npos)
        << saved.error();
    EXPECT_EQ(file_text(), text);
  }

  // A path that cannot be read at all is kept too.
  const std::string path = core::providers_path(home_.path());
  ASSERT_EQ(::unlink(path.c_str()), 0);
  // A folder at the path cannot be read as a file, and the save refuses again instead of replacing
  // it.
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  Status saved = save_quietly(make("new", "openai", "k"));
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().find("cannot be read"), std::string::npos) << saved.error();
}

TEST_F(ProviderStoreTest, ArrayFormRecordsAreRead) {
  // Records may also be arrays of fields by position: id, kind, base_url, api_key, as the first
  // entry shows; fields left off stay empty.
  write_file("[[\"a\", \"anthropic\", \"\", \"k\"], [\"b\"]]");
  const std::vector<Provider> loaded = load_quietly();
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[0].kind, "anthropic");
  EXPECT_EQ(loaded[0].api_key, "k");
  EXPECT_EQ(loaded[1].id, "b");
  EXPECT_EQ(loaded[1].kind, "");
}

TEST_F(ProviderStoreTest, MalformedMasterKeyIsWarnedOnLoadAndBlocksSaving) {
  write_file(providers_file_text({make("a", "openai", "plain")}));
  env_.set("VELMORA_MASTER_KEY", "abc");
  const std::string key_error =
      "VELMORA_MASTER_KEY must be 64 hex characters (32 bytes); create one with `velmora keygen`";
  std::string warnings;
  // A malformed key does not block loading: plain keys still load, with a single warning.
  const std::vector<Provider> loaded = load_quietly(&warnings);
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].api_key, "plain");
  EXPECT_EQ(warnings, "[velmora] " + key_error + "\n");
  const std::string before = file_text();
  Status saved = save_quietly(make("b", "openai", "k"));
  ASSERT_FALSE(saved);
  // The save fails with the bare key message, with no prefix, and leaves the file untouched.
  EXPECT_EQ(saved.error(), key_error);
  EXPECT_EQ(file_text(), before);

  // Also reported when the list is empty.
  ASSERT_EQ(::unlink(core::providers_path(home_.path()).c_str()), 0);
  // The warning depends only on the variable, not on whether a file exists.
  load_quietly(&warnings);
  EXPECT_EQ(warnings, "[velmora] " + key_error + "\n");
}

}  // namespace
}  // namespace velmora::node
