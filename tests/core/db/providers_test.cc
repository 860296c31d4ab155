// Providers in the database: the two statements, and the node's provider list and save
// reading and writing the providers table when its store carries a database handle.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/db/database.h"
#include "core/db/pg_cluster.h"
#include "core/home.h"
#include "node/store/providers.h"
#include "support/env_guard.h"
#include "support/temp_dir.h"

namespace velmora::core::db {
namespace {

using velmora::testing::fresh_schema;
using velmora::testing::pg_cluster;
using velmora::testing::query_column;

// A master key in hex, set only by the sealing test.
const std::string kKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

class ProviderRowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PG_CLUSTER();
    // A fresh schema per test starts with an empty providers table; the pool holds two
    // connections.
    database_ =
        std::make_shared<Database>(pg_cluster().connection_string(), fresh_schema("providers"), 2);
    // Unset so that keys from the outer environment cannot affect what is loaded or sealed.
    for (const char* name : {"VELMORA_MASTER_KEY", "OPENAI_API_KEY", "ANTHROPIC_API_KEY"}) {
      env_.unset(name);
    }
  }
  // Each call opens a new store over the same home folder and database handle.
  node::ProviderStore store() const { return node::open_provider_store(home_.path(), database_); }
  std::string stored_doc(const std::string& id) {
    auto admin = velmora::testing::admin_connection();
    // doc::text gives the JSON as stored, to check what is at rest; id is pasted into the SQL, so
    // only the fixed ids of these tests are passed.
    auto docs = query_column(admin.get(), "SELECT doc::text FROM \"" + database_->schema() +
                                              "\".providers WHERE id = '" + id + "'");
    return docs.empty() ? "" : docs[0];
  }
  Status save_quietly(const node::Provider& provider, std::string* warnings = nullptr) {
    ::testing::internal::CaptureStderr();
    Status saved = node::save_provider(store(), provider);
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (warnings) *warnings = err;
    return saved;
  }

  std::shared_ptr<Database> database_;
  velmora::testing::TempDir home_;
  velmora::testing::EnvGuard env_;
};

TEST_F(ProviderRowsTest, UpsertReplacesAndListIsOrderedById) {
  const Json docs[] = {
      Json{{"id", "b"}, {"model", "first"}},
      Json{{"id", "a"}, {"note", "ünïcode ✓"}},
      Json{{"id", "c"}, {"nested", {{"x", 1}, {"y", {true, nullptr}}}}},
      Json{{"id", "b"}, {"model", "second"}},
  };
  for (const Json& doc : docs) {
    // Two docs share id "b"; the later upsert replaces the first, so three rows remain.
    Status upserted = upsert_provider_db(*database_, doc["id"], doc);
    ASSERT_TRUE(upserted) << upserted.error();
  }
  Result<std::vector<Json>> listed = list_providers_db(*database_);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 3u);
  // Listed by id: a, b with model "second", then c; the non-ASCII note and nested values come back
  // unchanged.
  EXPECT_EQ((*listed)[0], docs[1]);
  EXPECT_EQ((*listed)[1], docs[3]);
  EXPECT_EQ((*listed)[2], docs[2]);
}

TEST_F(ProviderRowsTest, ProviderRecordsRoundTripThroughTheTable) {
  node::Provider full;
  full.id = "corp_llm-2";
  full.kind = "openai";
  full.base_url = "https://llm.example/v1";
  full.api_key = "sk-plain";
  full.api_key_env = "CORP_KEY";
  full.stream = "on";
  full.model = "mödel \"quoted\"";
  node::Provider minimal;
  minimal.id = "anthropic";
  minimal.kind = "anthropic";
  for (const node::Provider& provider : {full, minimal}) {
    Status saved = save_quietly(provider);
    ASSERT_TRUE(saved) << saved.error();
  }
  std::string warnings;
  ::testing::internal::CaptureStderr();
  const std::vector<node::Provider> listed = node::list_providers(store());
  warnings = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(warnings, "");
  ASSERT_EQ(listed.size(), 3u);  // the saved two and the built-in "openai"
  EXPECT_EQ(listed[0], minimal);
  EXPECT_EQ(listed[1], full);
  EXPECT_EQ(listed[2].id, "openai");
  // The file is not involved at all.
  struct stat info {};
  // stat fails because no providers file was created in home.
  EXPECT_NE(::stat(core::providers_path(home_.path()).c_str(), &info), 0);
}

TEST_F(ProviderRowsTest, SavingSealsTheKeyAndKeepsAStoredOne) {
  // With the master key set, save seals api_key: the plain value is absent from the stored doc and
  // an "enc:v1:" text appears.
  env_.set("VELMORA_MASTER_KEY", kKeyHex);
  node::Provider provider;
  provider.id = "sealed";
  provider.kind = "openai";
  provider.api_key = "sk-secret-value";
  provider.owner = "someone";
  ASSERT_TRUE(save_quietly(provider));
  EXPECT_EQ(stored_doc("sealed").find("sk-secret-value"), std::string::npos)
      << stored_doc("sealed");
  EXPECT_NE(stored_doc("sealed").find("enc:v1:"), std::string::npos) << stored_doc("sealed");

  // A save without a key keeps the stored one; other fields are replaced.
  provider.api_key.clear();
  provider.owner.clear();
  ASSERT_TRUE(save_quietly(provider));
  // find_provider opens the sealed key again while the master key is still set.
  std::optional<node::Provider> found = node::find_provider(store(), "sealed");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->api_key, "sk-secret-value");
  EXPECT_EQ(found->owner, "");

  // A key this process cannot open survives a save without a key, still sealed.
  const std::string sealed_before = stored_doc("sealed");
  // Without the master key the stored key cannot be opened; save warns, naming the provider, yet
  // keeps the sealed text and stores the new model.
  env_.unset("VELMORA_MASTER_KEY");
  std::string warnings;
  provider.model = "changed";
  ASSERT_TRUE(save_quietly(provider, &warnings));
  EXPECT_NE(warnings.find("[velmora] provider 'sealed': "), std::string::npos) << warnings;
  EXPECT_NE(stored_doc("sealed").find("enc:v1:"), std::string::npos) << stored_doc("sealed");
  EXPECT_NE(stored_doc("sealed").find("changed"), std::string::npos) << stored_doc("sealed");
}

TEST_F(ProviderRowsTest, RowsThatAreNoProviderAreSkipped) {
  // Rows written straight through the db call, bypassing save: one valid doc, one with a numeric
  // kind, one that is an array.
  ASSERT_TRUE(upsert_provider_db(*database_, "good", Json{{"id", "good"}, {"kind", "openai"}}));
  ASSERT_TRUE(upsert_provider_db(*database_, "bad", Json{{"id", "bad"}, {"kind", 5}}));
  ASSERT_TRUE(upsert_provider_db(*database_, "list", Json::array({1, 2})));
  ::testing::internal::CaptureStderr();
  const std::vector<node::Provider> loaded = node::load_providers(store());
  // Skipped rows produce no warning at all.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].id, "good");
}

TEST_F(ProviderRowsTest, UnreachableDatabaseWarnsAndRefusesToSave) {
  // A wrong password makes every connect to this database fail.
  auto unreachable = std::make_shared<Database>(
      pg_cluster().connection_string("sslmode=disable") + " password=not-the-one",
      fresh_schema("unreachable"), 1);
  const node::ProviderStore store = node::open_provider_store(home_.path(), unreachable);
  ::testing::internal::CaptureStderr();
  const std::vector<node::Provider> loaded = node::load_providers(store);
  const std::string warnings = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(loaded.empty());
  // The load gives nothing and warns with the connect error as the reason, without the password.
  EXPECT_EQ(warnings.rfind("[velmora] cannot read providers: cannot connect to PostgreSQL: ", 0),
            0u)
      << warnings;
  EXPECT_EQ(warnings.find("not-the-one"), std::string::npos) << warnings;

  node::Provider provider;
  provider.id = "kept";
  provider.kind = "openai";
  ::testing::internal::CaptureStderr();
  // Its warnings are captured and dropped; only the returned error is checked.
  Status saved = node::save_provider(store, provider);
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().rfind("cannot save the provider: the database is left unchanged", 0), 0u)
      << saved.error();
}

}  // namespace
}  // namespace velmora::core::db
