// The daemon's local commands: `policy show|init` and `provider list|set`, their exact
// output and their errors.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/file_io.h"
#include "core/home.h"
#include "node/commands/local_commands.h"
#include "node/store/policy.h"
#include "node/store/providers.h"
#include "support/env_guard.h"
#include "support/temp_dir.h"

namespace velmora::node {
namespace {

using Args = std::vector<std::string>;

// The exact text that policy init writes and that policy show prints for the defaults. It has no
// trailing newline, so show adds its own line after it.
const std::string kDefaultPolicyText =
    "{\n"
    "  \"allowed_workspace_roots\": [],\n"
    "  \"deny_tools\": [],\n"
    "  \"force_sandbox\": \"\",\n"
    "  \"min_approval\": \"auto\",\n"
    "  \"max_timeout_secs\": 0,\n"
    "  \"allowed_agents\": []\n"
    "}";

// 64 hex characters, the length that VELMORA_MASTER_KEY must have according to the last test's
// error.
const std::string kKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// Printed after each successful provider set, quoting the id.
std::string saved_text(const std::string& id) {
  return "saved the key for provider '" + id +
         "' on this machine. Note: a node now uses only the URL, key and model that the "
         "Velmora server sends from its Providers page, so this saved key is no longer used "
         "when running jobs.\n";
}

class CommandsTest : public ::testing::Test {
 protected:
  // Clears the three variables that the provider commands read, so keys in the test machine's
  // environment do not change listings, key sources or sealing.
  void SetUp() override {
    for (const char* name : {"VELMORA_MASTER_KEY", "ANTHROPIC_API_KEY", "OPENAI_API_KEY"}) {
      env_.unset(name);
    }
  }
  // Runs a command; warnings on standard error are collected in `err_`.
  Status policy(const Args& args, std::string& out) {
    // policy_command writes only to out; errors come back in the Status.
    return policy_command(args, home_.path(), out);
  }
  // Standard error is captured around the call because warnings about sealed keys go there, not to
  // out. err_ is overwritten on every call.
  Status provider(const Args& args, std::string& out) {
    ::testing::internal::CaptureStderr();
    Status done = provider_command(args, home_.path(), out);
    err_ = ::testing::internal::GetCapturedStderr();
    return done;
  }
  // Appended after saving a record that holds a key while no master key is set. It names the
  // providers file path.
  std::string unsealed_note() const {
    return "The key is stored unencrypted in " + core::providers_path(home_.path()) +
           " (readable only by you): VELMORA_MASTER_KEY is not set. Set it (64 hex characters) "
           "and save the key again to keep it encrypted.\n";
  }
  std::string providers_file() const {
    return read_file(core::providers_path(home_.path())).value_or("<none>");
  }

  testing::TempDir home_;
  testing::EnvGuard env_;
  std::string err_;
};

// No arguments, "show", and "show" with extra arguments all behave alike. Before init they print
// the defaults with a note. init writes the file and warns that empty roots confine agents to
// home/workspaces. A second init refuses and prints nothing, and show then names the file instead.
TEST_F(CommandsTest, PolicyShowInitShow) {
  const std::string path = home_.path() + "/policy.json";
  for (const Args& args : {Args{}, Args{"show"}, Args{"show", "ignored"}}) {
    std::string out;
    ASSERT_TRUE(policy(args, out));
    EXPECT_EQ(out, kDefaultPolicyText + "\n(no policy.json: these are the defaults)\n");
  }

  std::string out;
  ASSERT_TRUE(policy({"init"}, out));
  EXPECT_EQ(out, "wrote " + path +
                     "\nallowed_workspace_roots is empty: agents may only work under " +
                     home_.path() + "/workspaces\n");
  EXPECT_EQ(read_file(path).value_or(""), kDefaultPolicyText);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // Only the permission bits are compared: 0600 is read and write for the owner only.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  out.clear();
  Status again = policy({"init"}, out);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), path + " already exists");
  EXPECT_EQ(out, "");

  ASSERT_TRUE(policy({}, out));
  EXPECT_EQ(out, kDefaultPolicyText + "\n(" + path + ")\n");
}

// Errors print nothing. An unknown subcommand is refused by name, and an invalid min_approval in
// an existing file makes show fail.
TEST_F(CommandsTest, PolicyErrorsPrintNothing) {
  std::string out;
  Status unknown = policy({"edit"}, out);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "unknown policy command 'edit'");

  ASSERT_TRUE(write_file_atomic(policy_path(home_.path()), "{\"min_approval\": \"never\"}"));
  Status bad = policy({"show"}, out);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "policy: min_approval must be auto, ask or deny");
  EXPECT_EQ(out, "");
}

// init creates a home whose parent folders do not exist yet.
TEST_F(CommandsTest, PolicyInitCreatesAMissingHome) {
  const std::string nested = home_.path() + "/a/b";
  std::string out;
  ASSERT_TRUE(policy_command({"init"}, nested, out));
  EXPECT_EQ(read_file(nested + "/policy.json").value_or(""), kDefaultPolicyText);
}

// list works without any providers file. Ids are padded to 15 columns and kinds to 11, so a
// 20-character id is followed by one space. Key sources read none, stored, or environment when
// OPENAI_API_KEY is set.
TEST_F(CommandsTest, ProviderListShowsBuiltInsWithPadding) {
  std::string out;
  ASSERT_TRUE(provider({}, out));
  EXPECT_EQ(out,
            "anthropic      anthropic  key: none\n"
            "openai         openai     key: none\n");
  // Running a provider command also creates these four folders under the home.
  for (const char* folder : {"agents", "workflows", "runs", "workspaces"}) {
    struct stat info {};
    EXPECT_EQ(::stat((home_.path() + "/" + folder).c_str(), &info), 0) << folder;
  }

  env_.set("OPENAI_API_KEY", "sk-env");
  ASSERT_TRUE(provider({"set", "a-very-long-name-20c", "--key", "k"}, out));
  out.clear();
  ASSERT_TRUE(provider({"list"}, out));
  EXPECT_EQ(out,
            "a-very-long-name-20c openai     key: stored\n"
            "anthropic      anthropic  key: none\n"
            "openai         openai     key: environment\n");
}

// Cases run in order on one home, so later cases see what earlier ones stored. "anthropic-eu" and
// "anthropic" get the anthropic kind and "mine" gets openai. A repeated --key keeps the last
// value, --key-env stores the variable's name, and an omitted option keeps the stored value.
TEST_F(CommandsTest, ProviderSetKindsAndKeys) {
  struct Case {
    Args args;
    std::string id;
    std::string kind;
    std::string key;
    std::string key_env;
  };
  const std::vector<Case> cases = {
      {{"set", "anthropic-eu", "--key", "k1"}, "anthropic-eu", "anthropic", "k1", ""},
      {{"set", "anthropic", "--key", "k2"}, "anthropic", "anthropic", "k2", ""},
      {{"set", "mine", "--key", "k3", "--key", "k4"}, "mine", "openai", "k4", ""},
      {{"set", "openai", "--key-env", "MY_KEY"}, "openai", "openai", "", "MY_KEY"},
      // Without --key the stored key stays; the stored key_env stays without --key-env.
      {{"set", "mine", "--key-env", "OTHER"}, "mine", "openai", "k4", "OTHER"},
      {{"set", "mine"}, "mine", "openai", "k4", "OTHER"},
  };
  for (const Case& c : cases) {
    std::string out;
    // args[0] is always "set", so args[1] names the id in failure messages.
    ASSERT_TRUE(provider(c.args, out)) << c.args[1];
    // Without a master key, a record that holds a key says that it is kept unencrypted.
    EXPECT_EQ(out, saved_text(c.id) + (c.key.empty() ? "" : unsealed_note()));
    // Reads the record back from the store, so the saved fields are checked, not just the printed
    // text.
    const std::optional<Provider> stored = find_provider(open_provider_store(home_.path()), c.id);
    ASSERT_TRUE(stored) << c.id;
    EXPECT_EQ(stored->kind, c.kind) << c.id;
    EXPECT_EQ(stored->api_key, c.key) << c.id;
    EXPECT_EQ(stored->api_key_env, c.key_env) << c.id;
  }
}

// Setting an existing record clears owner and model but keeps base_url, stream and the key. The
// whole file is compared with the text of the expected record.
TEST_F(CommandsTest, ProviderSetDropsOwnerAndModelButKeepsUrlAndStream) {
  Provider existing;
  existing.id = "team";
  existing.kind = "anthropic";
  existing.base_url = "https://models.example";
  existing.api_key = "k";
  existing.stream = "off";
  existing.owner = "someone";
  existing.model = "big";
  ASSERT_TRUE(
      write_file_atomic(core::providers_path(home_.path()), providers_file_text({existing})));
  std::string out;
  ASSERT_TRUE(provider({"set", "team"}, out));
  Provider expected = existing;
  expected.owner.clear();
  expected.model.clear();
  EXPECT_EQ(providers_file(), providers_file_text({expected}));
}

// "--" and a leading option leave no id and give the usage text, while "-" reaches the id check.
// The final check shows that no failed call created a providers file.
TEST_F(CommandsTest, ProviderErrors) {
  const std::string usage = node::kProviderUsage;
  struct Case {
    Args args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"set"}, usage},
      {{"set", "--key", "k"}, usage},
      {{"set", "--"}, usage},
      {{"set", "-"}, "provider id must be a-z 0-9 - _"},
      {{"set", "Upper", "--key", "k"}, "provider id must be a-z 0-9 - _"},
      {{"set", "x", "extra"}, "unexpected argument 'extra'"},
      {{"set", "x", "--bogus", "v"}, "unknown option --bogus"},
      {{"set", "x", "--key"}, "--key needs a value"},
      {{"remove", "x"}, "unknown provider command 'remove'"},
  };
  for (const Case& c : cases) {
    std::string out;
    Status done = provider(c.args, out);
    // args[0] is the subcommand, which labels the failing case.
    ASSERT_FALSE(done) << c.args[0];
    EXPECT_EQ(done.error(), c.error);
    EXPECT_EQ(out, "");
  }
  EXPECT_EQ(providers_file(), "<none>");
}

// Without a master key the plain key appears in the file, with the note. Saving with the master
// key set seals the earlier entry too, since the file then holds neither plain key but does hold
// the enc:v1: marker.
TEST_F(CommandsTest, MasterKeyKeepsPlainKeysOutOfTheFile) {
  std::string out;
  ASSERT_TRUE(provider({"set", "plain", "--key", "sk-plain-1"}, out));
  EXPECT_NE(providers_file().find("sk-plain-1"), std::string::npos);
  EXPECT_EQ(out, saved_text("plain") + unsealed_note());

  env_.set("VELMORA_MASTER_KEY", kKeyHex);
  out.clear();
  ASSERT_TRUE(provider({"set", "sealed", "--key", "sk-plain-2"}, out));
  EXPECT_EQ(out, saved_text("sealed"));
  const std::string text = providers_file();
  EXPECT_EQ(text.find("sk-plain"), std::string::npos) << text;
  EXPECT_NE(text.find("enc:v1:"), std::string::npos);

  out.clear();
  ASSERT_TRUE(provider({"list"}, out));
  EXPECT_EQ(out,
            "anthropic      anthropic  key: none\n"
            "openai         openai     key: none\n"
            "plain          openai     key: stored\n"
            "sealed         openai     key: stored\n");
  EXPECT_EQ(err_, "");

  // Without the key the sealed entries cannot be opened: warned, shown without a key.
  env_.unset("VELMORA_MASTER_KEY");
  out.clear();
  ASSERT_TRUE(provider({"list"}, out));
  EXPECT_EQ(out,
            "anthropic      anthropic  key: none\n"
            "openai         openai     key: none\n"
            "plain          openai     key: none\n"
            "sealed         openai     key: none\n");
  // One warning for each sealed entry goes to standard error, while the listing itself still
  // succeeds.
  EXPECT_EQ(err_,
            "[velmora] provider 'plain': a stored secret is encrypted but VELMORA_MASTER_KEY is "
            "not set\n"
            "[velmora] provider 'sealed': a stored secret is encrypted but VELMORA_MASTER_KEY is "
            "not set\n");

  // A master key that is not valid hex blocks saving with an error, instead of storing the key
  // unencrypted.
  env_.set("VELMORA_MASTER_KEY", "not hex");
  Status blocked = provider({"set", "third", "--key", "k"}, out);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(),
            "VELMORA_MASTER_KEY must be 64 hex characters (32 bytes); create one with `velmora "
            "keygen`");
}

}  // namespace
}  // namespace velmora::node
