// The PostgreSQL store: a handle on one database schema shared by every thread that uses
// it. A handle migrates its schema to the newest version once, before its first statement
// (an advisory lock keeps concurrent migrators of one database apart), and keeps a small
// pool of open connections. Connections use TLS whenever an SSL mode other than "disable"
// is asked for, in the connection string (in any form the client library reads) or, when
// the string names none, in PGSSLMODE; "require" and the "verify-" modes never fall back
// to plain text. TLS always verifies the server's certificate and host name. No error
// text ever carries the connection string's password.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/mutex.h"
#include "base/result.h"

typedef struct pg_conn PGconn;
typedef struct pg_result PGresult;

namespace velmora::core::db {

struct ConnectionCloser {
  void operator()(PGconn* connection) const;
};
using Connection = std::unique_ptr<PGconn, ConnectionCloser>;

inline constexpr int kSchemaVersion = 7;
inline constexpr const char* kCaFileVariable = "VELMORA_DB_CA_FILE";

class PooledConnection;

class Database {
 public:
  // `max_connections` is the pool's N (at least 1); `busy_wait` is how long a caller waits
  // for a free connection while N are in use.
  Database(std::string connection_string, std::string schema, std::size_t max_connections,
           std::chrono::milliseconds busy_wait = std::chrono::seconds(30));
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  const std::string& connection_string() const { return connection_string_; }
  const std::string& schema() const { return schema_; }
  std::size_t max_connections() const { return max_connections_; }
  std::chrono::milliseconds busy_wait() const { return busy_wait_; }

 private:
  friend Status migration_outcome(Database& database);
  friend class PooledConnection;
  friend Result<PooledConnection> acquire_connection(Database& database);
  friend void release_connection(Database& database);
  friend Connection take_idle(Database& database);

  const std::string connection_string_;
  const std::string schema_;
  const std::size_t max_connections_;
  const std::chrono::milliseconds busy_wait_;

  // The migration outcome: computed once, kept for the handle's lifetime.
  Mutex migration_mutex_;
  std::optional<std::string> migration_error_ VELMORA_GUARDED_BY(migration_mutex_);
  bool migrated_ VELMORA_GUARDED_BY(migration_mutex_) = false;

  // The pool. The two locks are never held together, nor while a statement runs.
  Mutex use_mutex_;
  CondVar slot_freed_;
  std::size_t in_use_ VELMORA_GUARDED_BY(use_mutex_) = 0;
  Mutex idle_mutex_;
  std::vector<Connection> idle_ VELMORA_GUARDED_BY(idle_mutex_);  // last returned on top
};

// One connection taken from the pool. Call succeeded() after a statement that worked:
// the connection then goes back to the idle stack (while it is open and fewer than N are
// idle); otherwise it is closed. Either way the slot is given back. It must not outlive
// its Database.
class PooledConnection {
 public:
  PooledConnection(Database& database, Connection connection)
      : database_(&database), connection_(std::move(connection)) {}
  PooledConnection(PooledConnection&& other) noexcept;
  PooledConnection& operator=(PooledConnection&&) = delete;
  ~PooledConnection();

  PGconn* get() const { return connection_.get(); }
  void succeeded() { succeeded_ = true; }

 private:
  Database* database_;
  Connection connection_;
  bool succeeded_ = false;
};

// An open connection, or "DATABASE_URL: {error}" / "cannot connect to PostgreSQL: {text}"
// / one of the CA file's texts.
Result<Connection> pg_connect(const std::string& connection_string);

// A connection whose search path is the handle's schema; an empty connection string gives
// the set-up message.
Result<Connection> open_store_connection(const Database& database);

// Migrates the schema to kSchemaVersion on a connection of its own, under the advisory
// lock. Runs every time it is called; migration_outcome runs it once per handle.
Status run_migrations(Database& database);

// The handle's migration outcome, running run_migrations on first use (concurrent first
// callers wait for it). An error stays: every later call gives the same text.
Status migration_outcome(Database& database);

// Waits up to the handle's busy wait for a free slot, then gives the most recently
// returned idle connection that is still open, or a new one.
Result<PooledConnection> acquire_connection(Database& database);
void release_connection(Database& database);
// The connection given back last, if one is idle; the slot stays taken.
Connection take_idle(Database& database);

// The `doc` of every provider row, ordered by id.
Result<std::vector<Json>> list_providers_db(Database& database);
// Inserts or replaces the provider row `id`.
Status upsert_provider_db(Database& database, const std::string& id, const Json& doc);

// "database: {message} ({code})" for a server error report in `result`, else
// "database: {error}" with the connection's or the result's own text.
std::string db_error_text(const PGconn* connection, const PGresult* result = nullptr);
std::string migration_error_text(int version, const PGconn* connection,
                                 const PGresult* result = nullptr);

// What an empty connection string gives: how to point the store at a database.
std::string setup_message();

// `text` with every form of the connection string's password replaced by "****".
std::string hide_password(std::string text, const std::string& connection_string);

}  // namespace velmora::core::db
