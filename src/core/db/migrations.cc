// The schema's versions and the migration that brings a database to the newest one. Each
// version runs in one transaction and is recorded in schema_migrations; an advisory lock
// keeps two migrators of one database (threads or processes) from interleaving.
#include "core/db/libpq.h"

#include <array>
#include <cstdlib>
#include <memory>

#include "core/db/database.h"
#include "core/db/internal.h"

namespace velmora::core::db {
namespace {

constexpr const char* kLockKey = "24283042013991489";  // 0x56454C4D4F5241
constexpr unsigned kInt8Type = 20;                     // the server's type oid of bigint
constexpr unsigned kInt4Type = 23;

constexpr std::array<std::string_view, kSchemaVersion> kVersions = {
    R"sql(
CREATE TABLE agents (id text PRIMARY KEY, doc jsonb NOT NULL, updated bigint NOT NULL DEFAULT 0);
CREATE TABLE workflows (id text PRIMARY KEY, doc jsonb NOT NULL, updated bigint NOT NULL DEFAULT 0);
CREATE TABLE providers (id text PRIMARY KEY, doc jsonb NOT NULL);
CREATE TABLE runs (id text PRIMARY KEY, kind text NOT NULL, status text NOT NULL,
  started bigint NOT NULL, doc jsonb NOT NULL);
CREATE INDEX runs_started_idx ON runs (started DESC, id DESC);
CREATE TABLE run_events (run_id text NOT NULL, seq integer NOT NULL, ev jsonb NOT NULL,
  PRIMARY KEY (run_id, seq));
)sql",
    R"sql(
CREATE TABLE workflow_state (run_id text PRIMARY KEY, finished boolean NOT NULL DEFAULT false,
  doc jsonb NOT NULL);
CREATE INDEX workflow_state_active_idx ON workflow_state (run_id) WHERE NOT finished;
)sql",
    R"sql(
CREATE TABLE node_credentials (id text PRIMARY KEY, doc jsonb NOT NULL, updated bigint NOT NULL DEFAULT 0);
CREATE TABLE node_enrollments (id text PRIMARY KEY, doc jsonb NOT NULL, updated bigint NOT NULL DEFAULT 0);
CREATE TABLE server_secrets (id text PRIMARY KEY, doc jsonb NOT NULL, updated bigint NOT NULL DEFAULT 0);
CREATE TABLE audit_log (id bigserial PRIMARY KEY, ts bigint NOT NULL, actor text NOT NULL,
  action text NOT NULL, target text NOT NULL, detail text NOT NULL);
CREATE INDEX audit_log_ts_idx ON audit_log (ts DESC, id DESC);
)sql",
    R"sql(
CREATE TABLE control_lease (name text PRIMARY KEY, holder text NOT NULL,
  expires double precision NOT NULL, epoch bigint NOT NULL DEFAULT 1);
CREATE TABLE remote_jobs (id text PRIMARY KEY, doc jsonb NOT NULL, updated bigint NOT NULL DEFAULT 0);
CREATE TABLE session_nodes (id text PRIMARY KEY, doc jsonb NOT NULL, updated bigint NOT NULL DEFAULT 0);
)sql",
    R"sql(
CREATE TABLE roles (id text PRIMARY KEY, name text NOT NULL, description text NOT NULL DEFAULT '',
  builtin boolean NOT NULL DEFAULT false, created bigint NOT NULL DEFAULT 0);
CREATE TABLE role_permissions (role_id text NOT NULL REFERENCES roles(id) ON DELETE CASCADE,
  permission text NOT NULL, PRIMARY KEY (role_id, permission));
CREATE TABLE users (id text PRIMARY KEY, username text NOT NULL,
  display_name text NOT NULL DEFAULT '', password_hash text NOT NULL,
  role_id text NOT NULL REFERENCES roles(id), disabled boolean NOT NULL DEFAULT false,
  created bigint NOT NULL DEFAULT 0, last_login bigint NOT NULL DEFAULT 0);
CREATE UNIQUE INDEX users_username_idx ON users (lower(username));
)sql",
    R"sql(
CREATE TABLE resource_access (kind text NOT NULL, id text NOT NULL,
  owner_id text REFERENCES users(id) ON DELETE SET NULL,
  visibility text NOT NULL DEFAULT 'private', PRIMARY KEY (kind, id));
CREATE TABLE resource_shares (kind text NOT NULL, id text NOT NULL,
  user_id text NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  level text NOT NULL DEFAULT 'use', PRIMARY KEY (kind, id, user_id));
CREATE INDEX resource_shares_user_idx ON resource_shares (user_id);
CREATE TABLE run_owners (run_id text PRIMARY KEY,
  owner_id text REFERENCES users(id) ON DELETE SET NULL);
)sql",
    R"sql(
CREATE TABLE orgs (id text PRIMARY KEY, name text NOT NULL, created bigint NOT NULL DEFAULT 0);
INSERT INTO orgs (id, name) VALUES ('default', 'Default');
ALTER TABLE users ADD COLUMN org_id text NOT NULL DEFAULT 'default' REFERENCES orgs(id),
  ADD COLUMN phone text;
CREATE UNIQUE INDEX users_phone_idx ON users (phone) WHERE phone IS NOT NULL;
CREATE TABLE devices (id text PRIMARY KEY, org_id text NOT NULL DEFAULT 'default',
  user_id text NOT NULL REFERENCES users(id) ON DELETE CASCADE, kind text NOT NULL,
  name text NOT NULL, token_hash text NOT NULL DEFAULT '', pairing_hash text NOT NULL DEFAULT '',
  pairing_expires bigint NOT NULL DEFAULT 0, push_token text NOT NULL DEFAULT '',
  last_seen bigint NOT NULL DEFAULT 0, info jsonb NOT NULL DEFAULT '{}'::jsonb,
  created bigint NOT NULL DEFAULT 0);
CREATE UNIQUE INDEX devices_user_name_idx ON devices (user_id, lower(name));
CREATE INDEX devices_pairing_idx ON devices (pairing_hash) WHERE pairing_hash <> '';
CREATE INDEX devices_token_idx ON devices (token_hash) WHERE token_hash <> '';
CREATE TABLE tools (id text PRIMARY KEY, org_id text NOT NULL DEFAULT 'default',
  user_id text NOT NULL REFERENCES users(id) ON DELETE CASCADE, name text NOT NULL,
  kind text NOT NULL, runs_on jsonb NOT NULL,
  device_id text REFERENCES devices(id) ON DELETE CASCADE, doc jsonb NOT NULL,
  enabled boolean NOT NULL DEFAULT true, updated bigint NOT NULL DEFAULT 0);
CREATE UNIQUE INDEX tools_user_name_idx ON tools (user_id, COALESCE(device_id, ''), name);
CREATE TABLE tool_calls (id text PRIMARY KEY, org_id text NOT NULL DEFAULT 'default',
  user_id text NOT NULL, tool_id text NOT NULL DEFAULT '', tool_name text NOT NULL,
  target text NOT NULL, args jsonb NOT NULL DEFAULT '{}'::jsonb, status text NOT NULL,
  result jsonb, error text NOT NULL DEFAULT '', depth integer NOT NULL DEFAULT 0,
  caller text NOT NULL DEFAULT '', created bigint NOT NULL DEFAULT 0,
  started bigint NOT NULL DEFAULT 0, finished bigint NOT NULL DEFAULT 0,
  expires bigint NOT NULL DEFAULT 0);
CREATE INDEX tool_calls_target_idx ON tool_calls (target, status);
CREATE INDEX tool_calls_user_idx ON tool_calls (user_id, created DESC);
CREATE TABLE api_tokens (id text PRIMARY KEY, org_id text NOT NULL DEFAULT 'default',
  user_id text REFERENCES users(id) ON DELETE CASCADE, name text NOT NULL,
  kind text NOT NULL DEFAULT 'user', token_hash text NOT NULL,
  created bigint NOT NULL DEFAULT 0, last_used bigint NOT NULL DEFAULT 0,
  expires bigint NOT NULL DEFAULT 0, revoked boolean NOT NULL DEFAULT false);
CREATE UNIQUE INDEX api_tokens_hash_idx ON api_tokens (token_hash);
CREATE TABLE quotas (scope text NOT NULL, scope_id text NOT NULL,
  daily_tokens bigint NOT NULL DEFAULT 0, monthly_tokens bigint NOT NULL DEFAULT 0,
  requests_per_minute integer NOT NULL DEFAULT 0, concurrent_runs integer NOT NULL DEFAULT 0,
  tool_calls_per_day integer NOT NULL DEFAULT 0, updated bigint NOT NULL DEFAULT 0,
  PRIMARY KEY (scope, scope_id));
CREATE TABLE usage (user_id text NOT NULL, org_id text NOT NULL DEFAULT 'default',
  day text NOT NULL, source text NOT NULL, requests bigint NOT NULL DEFAULT 0,
  prompt_tokens bigint NOT NULL DEFAULT 0, completion_tokens bigint NOT NULL DEFAULT 0,
  tool_calls bigint NOT NULL DEFAULT 0, PRIMARY KEY (user_id, day, source));
CREATE INDEX usage_org_day_idx ON usage (org_id, day);
)sql",
};

using ResultPtr = std::unique_ptr<PGresult, decltype(&::PQclear)>;

ResultPtr exec(PGconn* connection, const std::string& sql) {
  return ResultPtr(libpq().PQexec(connection, sql.c_str()), libpq().PQclear);
}

ResultPtr exec_with(PGconn* connection, const char* sql, unsigned type, const std::string& value) {
  const Oid types[1] = {type};
  const char* values[1] = {value.c_str()};
  return ResultPtr(libpq().PQexecParams(connection, sql, 1, types, values, nullptr, nullptr, 0),
                   libpq().PQclear);
}

bool worked(const ResultPtr& result) {
  const ExecStatusType status = result ? libpq().PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
  return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

Status checked(PGconn* connection, const ResultPtr& result) {
  if (worked(result)) return {};
  return fail(db_error_text(connection, result.get()));
}

// Schema, search path and bookkeeping table; then the highest recorded version.
Result<int> prepare_schema(PGconn* connection, const std::string& schema) {
  Result<std::string> quoted = quoted_identifier(connection, schema);
  if (!quoted) return fail(std::move(quoted).error());
  Status step = run_command(connection, "CREATE SCHEMA IF NOT EXISTS " + *quoted);
  if (step) step = set_search_path(connection, schema);
  if (step) {
    step = run_command(connection,
                       "CREATE TABLE IF NOT EXISTS schema_migrations (version integer PRIMARY "
                       "KEY, applied_at timestamptz NOT NULL DEFAULT now())");
  }
  if (!step) return fail(std::move(step).error());
  ResultPtr current = exec(connection, "SELECT COALESCE(MAX(version), 0) FROM schema_migrations");
  if (!worked(current)) return fail(db_error_text(connection, current.get()));
  return static_cast<int>(std::strtol(libpq().PQgetvalue(current.get(), 0, 0), nullptr, 10));
}

// One version in its own transaction; an unfinished transaction is rolled back.
Status apply_version(PGconn* connection, int version) {
  Status begun = run_command(connection, "BEGIN");
  if (!begun) return begun;
  ResultPtr batch = exec(connection, std::string(migration_batch(version)));
  Status step;
  if (!worked(batch)) {
    step = fail(migration_error_text(version, connection, batch.get()));
  } else {
    step = checked(connection,
                   exec_with(connection, "INSERT INTO schema_migrations (version) VALUES ($1)",
                             kInt4Type, std::to_string(version)));
    if (step) step = run_command(connection, "COMMIT");
  }
  if (!step && libpq().PQtransactionStatus(connection) != PQTRANS_IDLE)
    exec(connection, "ROLLBACK");
  return step;
}

Status migrate_locked(PGconn* connection, const std::string& schema) {
  Result<int> current = prepare_schema(connection, schema);
  if (!current) return fail(std::move(current).error());
  for (int version = *current + 1; version <= kSchemaVersion; ++version) {
    Status applied = apply_version(connection, version);
    if (!applied) return applied;
  }
  return {};
}

}  // namespace

std::string_view migration_batch(int version) { return kVersions.at(version - 1); }

Result<std::string> quoted_identifier(PGconn* connection, const std::string& name) {
  char* quoted = libpq().PQescapeIdentifier(connection, name.c_str(), name.size());
  if (quoted == nullptr) return fail(db_error_text(connection));
  std::string text = quoted;
  libpq().PQfreemem(quoted);
  return text;
}

Status run_command(PGconn* connection, const std::string& sql) {
  return checked(connection, exec(connection, sql));
}

Status set_search_path(PGconn* connection, const std::string& schema) {
  Result<std::string> quoted = quoted_identifier(connection, schema);
  if (!quoted) return fail(std::move(quoted).error());
  return run_command(connection, "SET search_path TO " + *quoted);
}

Status run_migrations(Database& database) {
  if (database.connection_string().empty()) return fail(setup_message());
  Result<Connection> connection = pg_connect(database.connection_string());
  if (!connection) return fail(std::move(connection).error());
  PGconn* conn = connection->get();
  Status locked =
      checked(conn, exec_with(conn, "SELECT pg_advisory_lock($1)", kInt8Type, kLockKey));
  if (!locked) return locked;
  Status outcome = migrate_locked(conn, database.schema());
  // A failed step may have left an aborted transaction, in which the unlock would fail.
  if (libpq().PQtransactionStatus(conn) != PQTRANS_IDLE) exec(conn, "ROLLBACK");
  exec_with(conn, "SELECT pg_advisory_unlock($1)", kInt8Type, kLockKey);
  return outcome;
}

Status migration_outcome(Database& database) {
  MutexLock lock(database.migration_mutex_);
  if (!database.migrated_) {
    Status outcome = run_migrations(database);
    if (!outcome) database.migration_error_ = outcome.error();
    database.migrated_ = true;
  }
  if (database.migration_error_) return fail(*database.migration_error_);
  return {};
}

}  // namespace velmora::core::db
