// Pieces the store's own files share: statements on one connection and the schema's
// versions. Not for callers of the store.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "core/db/database.h"

namespace velmora::core::db {

// "SET search_path TO" the schema, quoted as an identifier.
Status set_search_path(PGconn* connection, const std::string& schema);

// `name` quoted as an SQL identifier by the server's own rules; an error text on failure.
Result<std::string> quoted_identifier(PGconn* connection, const std::string& name);

// Runs statements without parameters that return no rows; "database: ..." on failure.
Status run_command(PGconn* connection, const std::string& sql);

// The statements of one schema version, 1 to kSchemaVersion, run as one batch.
std::string_view migration_batch(int version);

}  // namespace velmora::core::db
