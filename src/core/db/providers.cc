// The handle itself and the two provider statements.
#include "core/db/libpq.h"

#include <algorithm>
#include <memory>

#include "core/db/database.h"

namespace velmora::core::db {
namespace {

// Parameter type oids for PQexecParams in upsert_provider_db: the id is sent as text and the
// document as jsonb, so the server parses the JSON text itself.
constexpr unsigned kTextType = 25;  // the server's type oids
constexpr unsigned kJsonbType = 3802;

using ResultPtr = std::unique_ptr<PGresult, decltype(&::PQclear)>;

// Runs `statement` on a pooled connection after the migration outcome allows it; the
// connection goes back to the pool only when the statement worked.
template <class Statement>
auto with_connection(Database& database, Statement statement)
    -> decltype(statement(static_cast<PGconn*>(nullptr))) {
  // The migration outcome is checked before a pool slot is taken, so a failed migration never
  // holds one of the max_connections slots.
  Status migrated = migration_outcome(database);
  if (!migrated) return fail(std::move(migrated).error());
  Result<PooledConnection> pooled = acquire_connection(database);
  if (!pooled) return fail(std::move(pooled).error());
  auto outcome = statement(pooled->get());
  // Only a statement that worked marks the connection reusable; otherwise ~PooledConnection closes
  // it instead of pushing it onto the idle stack, and the slot is freed either way.
  if (outcome) pooled->succeeded();
  return outcome;
}

}  // namespace

// A max_connections of 0 is raised to 1, because with no slot acquire_connection would wait out
// busy_wait and fail on every call.
Database::Database(std::string connection_string, std::string schema, std::size_t max_connections,
                   std::chrono::milliseconds busy_wait)
    : connection_string_(std::move(connection_string)),
      schema_(std::move(schema)),
      max_connections_(std::max<std::size_t>(max_connections, 1)),
      busy_wait_(busy_wait) {}

Result<std::vector<Json>> list_providers_db(Database& database) {
  return with_connection(database, [](PGconn* connection) -> Result<std::vector<Json>> {
    // With zero parameters and result format 0, every value comes back as text; ORDER BY id keeps
    // the order the same between calls.
    ResultPtr rows(libpq().PQexecParams(connection, "SELECT doc FROM providers ORDER BY id", 0,
                                        nullptr, nullptr, nullptr, nullptr, 0),
                   libpq().PQclear);
    // A null result and any status other than returned rows are both reported through
    // db_error_text.
    if (!rows || libpq().PQresultStatus(rows.get()) != PGRES_TUPLES_OK) {
      return fail(db_error_text(connection, rows.get()));
    }
    std::vector<Json> docs;
    const int count = libpq().PQntuples(rows.get());
    docs.reserve(static_cast<std::size_t>(count));
    for (int row = 0; row < count; ++row) {
      std::optional<Json> doc = parse_json(libpq().PQgetvalue(rows.get(), row, 0));
      // The server only hands out valid jsonb; a value we cannot read is a broken reply.
      if (!doc) return fail("database: a provider document is not valid JSON");
      docs.push_back(std::move(*doc));
    }
    return docs;
  });
}

Status upsert_provider_db(Database& database, const std::string& id, const Json& doc) {
  const std::string text = to_json_text(doc);
  return with_connection(database, [&](PGconn* connection) -> Status {
    const Oid types[2] = {kTextType, kJsonbType};
    const char* values[2] = {id.c_str(), text.c_str()};
    // Null lengths and formats send both values as text; ON CONFLICT turns a second write of the
    // same id into a replacement of its doc.
    ResultPtr done(
        libpq().PQexecParams(connection,
                             "INSERT INTO providers (id, doc) VALUES ($1, $2) ON CONFLICT (id) "
                             "DO UPDATE SET doc = EXCLUDED.doc",
                             2, types, values, nullptr, nullptr, 0),
        libpq().PQclear);
    if (!done || libpq().PQresultStatus(done.get()) != PGRES_COMMAND_OK) {
      return fail(db_error_text(connection, done.get()));
    }
    return {};
  });
}

}  // namespace velmora::core::db
