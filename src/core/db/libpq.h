// The PostgreSQL client library, loaded when the store first needs it rather than at every
// program start: the daemon uses the database only when one is configured, and the client
// library brings a large tree of libraries of its own (Kerberos, LDAP, a second TLS stack)
// that would otherwise sit in every daemon's memory.
//
// Calls go through `libpq()`, whose members carry the library's own names and types. Only
// `load_libpq` may be called before the library has loaded; every path into the store
// calls it first.
#pragma once

#include <libpq-fe.h>

#include "base/result.h"

namespace velmora::core::db {

// clang-format off
#define VELMORA_LIBPQ_FUNCTIONS(X)                                                          \
  X(PQclear) X(PQconnectdbParams) X(PQconninfoFree) X(PQconninfoParse) X(PQerrorMessage)   \
  X(PQescapeIdentifier) X(PQexec) X(PQexecParams) X(PQfinish) X(PQfreemem) X(PQgetvalue)  \
  X(PQntuples) X(PQresultErrorField) X(PQresultErrorMessage) X(PQresultStatus)             \
  X(PQsetNoticeProcessor) X(PQsocket) X(PQstatus) X(PQtransactionStatus)
// clang-format on

struct LibPq {
#define VELMORA_LIBPQ_MEMBER(name) decltype(&::name) name = nullptr;
  VELMORA_LIBPQ_FUNCTIONS(VELMORA_LIBPQ_MEMBER)
#undef VELMORA_LIBPQ_MEMBER
};

// Loads the library once (later calls return the first result): "cannot load the
// PostgreSQL client library (...): why" when it is missing or lacks a function.
Status load_libpq();

// The loaded library's functions; only after load_libpq succeeded.
const LibPq& libpq();

}  // namespace velmora::core::db
