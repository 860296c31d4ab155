// A throw-away PostgreSQL 15 cluster for the store's tests: made with initdb as the
// postgres user (SCRAM passwords, a random password per run), TLS on with a test CA and
// server certificate made here, listening on a free loopback port with its socket in a
// temporary folder. One cluster serves the whole test binary; everything is removed at
// the end. When the cluster cannot start, every test fails with the reason.
#pragma once

#include <libpq-fe.h>

#include <memory>
#include <string>
#include <vector>

namespace velmora::testing {

struct PgCluster {
  std::string base;  // everything lives below this folder
  int port = 0;
  std::string password;       // of the user postgres
  std::string ca_file;        // the CA that signed the server certificate
  std::string other_ca_file;  // an unrelated CA
  std::string ca_key_file;    // the CA's private key (a PEM file holding only a key)
  std::string setup_error;    // why the cluster is not running; empty when it is

  // "host=127.0.0.1 port=... user=postgres password=... dbname=postgres" plus `extra`.
  std::string connection_string(const std::string& extra = "") const;
  std::string url(const std::string& query = "") const;
};

// The cluster of this test binary (started by its global environment).
const PgCluster& pg_cluster();

// A fresh schema name for one test (unique within the run).
std::string fresh_schema(const std::string& stem);

// A plain connection for checking the server's side; aborts the test on failure.
struct PgConnCloser {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using AdminConnection = std::unique_ptr<PGconn, PgConnCloser>;
AdminConnection admin_connection();

// The rows of a query as texts (NULL as "<null>"); a failed query gives one row holding
// "error: ..." so that comparisons show it.
std::vector<std::vector<std::string>> query_rows(PGconn* connection, const std::string& sql);
// The first column of every row.
std::vector<std::string> query_column(PGconn* connection, const std::string& sql);

}  // namespace velmora::testing

// Fails the current test (and leaves it) when the cluster is not running.
#define REQUIRE_PG_CLUSTER()                                        \
  do {                                                              \
    if (!::velmora::testing::pg_cluster().setup_error.empty()) {    \
      GTEST_FAIL() << "the test PostgreSQL cluster did not start: " \
                   << ::velmora::testing::pg_cluster().setup_error; \
    }                                                               \
  } while (0)
