// Migrations against a real server: the whole schema read back from the catalog, an
// older database brought forward, a failing version, and migrators racing each other.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <thread>

#include "core/db/database.h"
#include "core/db/internal.h"
#include "core/db/pg_cluster.h"

namespace velmora::core::db {
namespace {

using velmora::testing::admin_connection;
using velmora::testing::fresh_schema;
using velmora::testing::pg_cluster;
using velmora::testing::query_column;
using velmora::testing::query_rows;
using Rows = std::vector<std::vector<std::string>>;

std::string literal(const std::string& text) { return "'" + text + "'"; }

std::vector<std::string> versions(PGconn* admin, const std::string& schema) {
  return query_column(admin,
                      "SELECT version FROM \"" + schema + "\".schema_migrations ORDER BY version");
}

std::vector<std::string> tables(PGconn* admin, const std::string& schema) {
  return query_column(admin,
                      "SELECT table_name FROM information_schema.tables WHERE table_schema = " +
                          literal(schema) + " ORDER BY table_name");
}

class MigrateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PG_CLUSTER();
    admin_ = admin_connection();
  }
  velmora::testing::AdminConnection admin_;
};

TEST_F(MigrateTest, FreshDatabaseReachesTheNewestVersion) {
  const std::string schema = fresh_schema("fresh");
  Database database(pg_cluster().connection_string(), schema, 2);
  ASSERT_TRUE(run_migrations(database));
  PGconn* admin = admin_.get();
  EXPECT_EQ(versions(admin, schema), (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7"}));
  EXPECT_EQ(tables(admin, schema), (std::vector<std::string>{"agents",
                                                             "api_tokens",
                                                             "audit_log",
                                                             "control_lease",
                                                             "devices",
                                                             "node_credentials",
                                                             "node_enrollments",
                                                             "orgs",
                                                             "providers",
                                                             "quotas",
                                                             "remote_jobs",
                                                             "resource_access",
                                                             "resource_shares",
                                                             "role_permissions",
                                                             "roles",
                                                             "run_events",
                                                             "run_owners",
                                                             "runs",
                                                             "schema_migrations",
                                                             "server_secrets",
                                                             "session_nodes",
                                                             "tool_calls",
                                                             "tools",
                                                             "usage",
                                                             "users",
                                                             "workflow_state",
                                                             "workflows"}));

  // Primary keys: table and key columns in order.
  const Rows keys = query_rows(
      admin,
      "SELECT tc.table_name, string_agg(k.column_name, ',' ORDER BY k.ordinal_position) "
      "FROM information_schema.table_constraints tc JOIN information_schema.key_column_usage k "
      "ON k.constraint_name = tc.constraint_name AND k.table_schema = tc.table_schema "
      "WHERE tc.table_schema = " +
          literal(schema) +
          " AND tc.constraint_type = 'PRIMARY KEY' "
          "GROUP BY tc.table_name ORDER BY tc.table_name");
  const Rows expected_keys = {{"agents", "id"},
                              {"api_tokens", "id"},
                              {"audit_log", "id"},
                              {"control_lease", "name"},
                              {"devices", "id"},
                              {"node_credentials", "id"},
                              {"node_enrollments", "id"},
                              {"orgs", "id"},
                              {"providers", "id"},
                              {"quotas", "scope,scope_id"},
                              {"remote_jobs", "id"},
                              {"resource_access", "kind,id"},
                              {"resource_shares", "kind,id,user_id"},
                              {"role_permissions", "role_id,permission"},
                              {"roles", "id"},
                              {"run_events", "run_id,seq"},
                              {"run_owners", "run_id"},
                              {"runs", "id"},
                              {"schema_migrations", "version"},
                              {"server_secrets", "id"},
                              {"session_nodes", "id"},
                              {"tool_calls", "id"},
                              {"tools", "id"},
                              {"usage", "user_id,day,source"},
                              {"users", "id"},
                              {"workflow_state", "run_id"},
                              {"workflows", "id"}};
  EXPECT_EQ(keys, expected_keys);

  // Every index other than the primary keys', with its definition.
  const Rows indexes = query_rows(
      admin,
      "SELECT indexname, regexp_replace(indexdef, '^.* USING btree ', '') FROM pg_indexes "
      "WHERE schemaname = " +
          literal(schema) + " AND indexname NOT LIKE '%_pkey' ORDER BY indexname");
  const Rows expected_indexes = {
      {"api_tokens_hash_idx", "(token_hash)"},
      {"audit_log_ts_idx", "(ts DESC, id DESC)"},
      {"devices_pairing_idx", "(pairing_hash) WHERE (pairing_hash <> ''::text)"},
      {"devices_token_idx", "(token_hash) WHERE (token_hash <> ''::text)"},
      {"devices_user_name_idx", "(user_id, lower(name))"},
      {"resource_shares_user_idx", "(user_id)"},
      {"runs_started_idx", "(started DESC, id DESC)"},
      {"tool_calls_target_idx", "(target, status)"},
      {"tool_calls_user_idx", "(user_id, created DESC)"},
      {"tools_user_name_idx", "(user_id, COALESCE(device_id, ''::text), name)"},
      {"usage_org_day_idx", "(org_id, day)"},
      {"users_phone_idx", "(phone) WHERE (phone IS NOT NULL)"},
      {"users_username_idx", "(lower(username))"},
      {"workflow_state_active_idx", "(run_id) WHERE (NOT finished)"}};
  EXPECT_EQ(indexes, expected_indexes);
  const std::vector<std::string> unique = query_column(
      admin,
      "SELECT indexname FROM pg_indexes WHERE schemaname = " + literal(schema) +
          " AND indexdef LIKE 'CREATE UNIQUE%' AND indexname NOT LIKE '%_pkey' ORDER BY indexname");
  EXPECT_EQ(unique, (std::vector<std::string>{"api_tokens_hash_idx", "devices_user_name_idx",
                                              "tools_user_name_idx", "users_phone_idx",
                                              "users_username_idx"}));

  // Only the columns the schema leaves optional accept NULL.
  const std::vector<std::string> nullable =
      query_column(admin,
                   "SELECT table_name || '.' || column_name FROM information_schema.columns WHERE "
                   "table_schema = " +
                       literal(schema) + " AND is_nullable = 'YES' ORDER BY 1");
  EXPECT_EQ(nullable, (std::vector<std::string>{"api_tokens.user_id", "resource_access.owner_id",
                                                "run_owners.owner_id", "tool_calls.result",
                                                "tools.device_id", "users.phone"}));

  // Foreign keys with what a deleted parent does to them.
  const Rows references =
      query_rows(admin,
                 "SELECT k.table_name || '.' || k.column_name, u.table_name, r.delete_rule "
                 "FROM information_schema.referential_constraints r "
                 "JOIN information_schema.key_column_usage k ON k.constraint_name = "
                 "r.constraint_name AND k.table_schema = r.constraint_schema "
                 "JOIN information_schema.constraint_column_usage u ON u.constraint_name = "
                 "r.constraint_name AND u.constraint_schema = r.constraint_schema "
                 "WHERE r.constraint_schema = " +
                     literal(schema) + " ORDER BY 1");
  const Rows expected_references = {{"api_tokens.user_id", "users", "CASCADE"},
                                    {"devices.user_id", "users", "CASCADE"},
                                    {"resource_access.owner_id", "users", "SET NULL"},
                                    {"resource_shares.user_id", "users", "CASCADE"},
                                    {"role_permissions.role_id", "roles", "CASCADE"},
                                    {"run_owners.owner_id", "users", "SET NULL"},
                                    {"tools.device_id", "devices", "CASCADE"},
                                    {"tools.user_id", "users", "CASCADE"},
                                    {"users.org_id", "orgs", "NO ACTION"},
                                    {"users.role_id", "roles", "NO ACTION"}};
  EXPECT_EQ(references, expected_references);

  // Defaults that rows rely on, and the default organisation.
  const Rows defaults = query_rows(
      admin,
      "SELECT table_name || '.' || column_name, column_default FROM information_schema.columns "
      "WHERE table_schema = " +
          literal(schema) +
          " AND (table_name, column_name) IN "
          "(('devices','info'), ('users','org_id'), ('resource_access','visibility'), "
          "('control_lease','epoch'), ('tools','enabled'), ('api_tokens','kind')) ORDER BY 1");
  EXPECT_EQ(defaults, (Rows{{"api_tokens.kind", "'user'::text"},
                            {"control_lease.epoch", "1"},
                            {"devices.info", "'{}'::jsonb"},
                            {"resource_access.visibility", "'private'::text"},
                            {"tools.enabled", "true"},
                            {"users.org_id", "'default'::text"}}));
  EXPECT_EQ(query_rows(admin, "SELECT id, name FROM \"" + schema + "\".orgs"),
            (Rows{{"default", "Default"}}));
}

TEST_F(MigrateTest, CurrentDatabaseRunsNothingAndReleasesTheLock) {
  const std::string schema = fresh_schema("current");
  Database first(pg_cluster().connection_string(), schema, 1);
  ASSERT_TRUE(run_migrations(first));
  PGconn* admin = admin_.get();
  const auto applied = query_column(
      admin, "SELECT applied_at::text FROM \"" + schema + "\".schema_migrations ORDER BY version");
  Database second(pg_cluster().connection_string(), schema, 1);
  ASSERT_TRUE(run_migrations(second));
  EXPECT_EQ(query_column(admin, "SELECT applied_at::text FROM \"" + schema +
                                    "\".schema_migrations ORDER BY version"),
            applied);
  // The lock is free again: another session takes it at once.
  EXPECT_EQ(query_column(admin, "SELECT pg_try_advisory_lock(24283042013991489)"),
            std::vector<std::string>{"t"});
  query_column(admin, "SELECT pg_advisory_unlock(24283042013991489)");
}

TEST_F(MigrateTest, OlderDatabaseReceivesTheLaterVersions) {
  const std::string schema = fresh_schema("older");
  PGconn* admin = admin_.get();
  std::string setup = "CREATE SCHEMA \"" + schema + "\"; SET search_path TO \"" + schema +
                      "\";"
                      "CREATE TABLE schema_migrations (version integer PRIMARY KEY, applied_at "
                      "timestamptz NOT NULL DEFAULT now());";
  for (int version = 1; version <= 3; ++version) {
    setup += std::string(migration_batch(version)) +
             "INSERT INTO schema_migrations (version) VALUES (" + std::to_string(version) + ");";
  }
  setup +=
      "INSERT INTO providers (id, doc) VALUES ('kept', '{\"id\":\"kept\"}'); RESET search_path;";
  ASSERT_EQ(query_rows(admin, setup), Rows{});

  Database database(pg_cluster().connection_string(), schema, 1);
  ASSERT_TRUE(run_migrations(database));
  EXPECT_EQ(versions(admin, schema), (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7"}));
  EXPECT_EQ(tables(admin, schema).size(), 27u);
  Result<std::vector<Json>> providers = list_providers_db(database);
  ASSERT_TRUE(providers) << providers.error();
  ASSERT_EQ(providers->size(), 1u);
  EXPECT_EQ((*providers)[0]["id"], "kept");
}

TEST_F(MigrateTest, FailingVersionStopsAndStays) {
  const std::string schema = fresh_schema("failing");
  PGconn* admin = admin_.get();
  // A table in the way of version 5.
  ASSERT_EQ(query_rows(admin, "CREATE SCHEMA \"" + schema + "\"; CREATE TABLE \"" + schema +
                                  "\".users (other integer)"),
            Rows{});
  Database database(pg_cluster().connection_string(), schema, 1);
  const std::string expected = "migration 5: database: relation \"users\" already exists (42P07)";
  Status outcome = migration_outcome(database);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), expected);
  EXPECT_EQ(versions(admin, schema), (std::vector<std::string>{"1", "2", "3", "4"}));
  const auto present = tables(admin, schema);
  for (const char* absent : {"roles", "role_permissions", "orgs", "resource_access", "devices"}) {
    EXPECT_EQ(std::count(present.begin(), present.end(), absent), 0) << absent;
  }

  // The obstacle goes, but this handle keeps its outcome; every operation fails with it.
  ASSERT_EQ(query_rows(admin, "DROP TABLE \"" + schema + "\".users"), Rows{});
  Result<std::vector<Json>> listed = list_providers_db(database);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), expected);
  Status upserted = upsert_provider_db(database, "p", Json::object());
  ASSERT_FALSE(upserted);
  EXPECT_EQ(upserted.error(), expected);
  EXPECT_EQ(migration_outcome(database).error(), expected);
  EXPECT_EQ(versions(admin, schema), (std::vector<std::string>{"1", "2", "3", "4"}));

  Database fresh(pg_cluster().connection_string(), schema, 1);
  ASSERT_TRUE(migration_outcome(fresh));
  EXPECT_EQ(versions(admin, schema), (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7"}));
}

TEST_F(MigrateTest, ConcurrentMigratorsAreSerialised) {
  const std::string schema = fresh_schema("race");
  constexpr int kMigrators = 4;
  std::vector<std::unique_ptr<Database>> handles;
  for (int i = 0; i < kMigrators; ++i) {
    handles.push_back(std::make_unique<Database>(pg_cluster().connection_string(), schema, 1));
  }
  std::vector<std::string> errors(kMigrators);
  std::vector<std::thread> threads;
  for (int i = 0; i < kMigrators; ++i) {
    threads.emplace_back([&, i] {
      try {
        Status outcome = run_migrations(*handles[i]);
        if (!outcome) errors[i] = outcome.error();
      } catch (...) {
        errors[i] = "exception";
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::string& error : errors) EXPECT_EQ(error, "");
  EXPECT_EQ(versions(admin_.get(), schema),
            (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7"}));
}

TEST_F(MigrateTest, FirstUsersOfOneHandleShareOneMigration) {
  const std::string schema = fresh_schema("first");
  Database database(pg_cluster().connection_string(), schema, 4);
  std::vector<std::string> errors(6);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < errors.size(); ++i) {
    threads.emplace_back([&, i] {
      try {
        Result<std::vector<Json>> listed = list_providers_db(database);
        if (!listed) errors[i] = listed.error();
      } catch (...) {
        errors[i] = "exception";
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::string& error : errors) EXPECT_EQ(error, "");
}

}  // namespace
}  // namespace velmora::core::db
