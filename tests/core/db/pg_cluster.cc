/*
 * Starts one PostgreSQL 15 cluster per test binary through a gtest global environment and hands
 * its details to tests through pg_cluster(). SetUp makes a temporary folder, creates the CAs and
 * the server certificate with openssl, writes the password file and runs initdb as postgres. It
 * then writes the port and TLS settings into postgresql.auto.conf and starts the server with
 * pg_ctl, trying a new port up to three times. Any failure text lands in setup_error, which
 * REQUIRE_PG_CLUSTER checks; TearDown stops the server only if it started and removes the folder
 * either way. The query helpers turn libpq results into strings so that tests compare plain
 * vectors.
 */
#include "core/db/pg_cluster.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "base/file_io.h"
#include "support/closed_port.h"
#include "support/run_program.h"

namespace velmora::testing {
namespace {

// Fixed install paths; before use, start checks only that initdb here is executable.
const std::string kPgBin = "/usr/lib/postgresql/15/bin/";
const std::string kRunuser = "/usr/sbin/runuser";
const std::string kOpenssl = "/usr/bin/openssl";

// A function-local static, so the environment and pg_cluster() share one instance that exists
// whenever either is first called, whatever the static initialisation order across files.
PgCluster& cluster_state() {
  static PgCluster cluster;
  return cluster;
}

// Empty on success, else what failed with the program's own words.
std::string run(const std::vector<std::string>& argv, const std::string& cwd = "") {
  // The two-minute limit is passed to run_program; only exit code 0 counts as success.
  ProgramSpec spec;
  spec.argv = argv;
  spec.cwd = cwd;
  spec.limit = std::chrono::milliseconds(120000);
  ProgramRun done = run_program(spec);
  if (done.exit_code == 0) return "";
  // The message names the program and its first argument, e.g. "/usr/bin/openssl req failed (exit
  // 1): " followed by stderr and then stdout.
  return argv[0] + " " + (argv.size() > 1 ? argv[1] : "") + " failed (exit " +
         std::to_string(done.exit_code) + "): " + done.err + done.out;
}

std::vector<std::string> as_postgres(std::vector<std::string> argv) {
  // Prefixes runuser -u postgres -- so the command runs as the postgres account, since initdb and
  // pg_ctl refuse to run as root; this needs a root process, which start checks.
  argv.insert(argv.begin(), {kRunuser, "-u", "postgres", "--"});
  return argv;
}

std::string random_hex(std::size_t bytes) {
  // Each byte read becomes two lowercase hex digits, high nibble first, so 16 bytes give 32
  // characters; a byte 0xa7 gives "a7".
  std::ifstream random("/dev/urandom", std::ios::binary);
  std::string out;
  static const char* digits = "0123456789abcdef";
  for (std::size_t i = 0; i < bytes; ++i) {
    const int c = random.get();
    out.push_back(digits[(c >> 4) & 15]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string write(const std::string& path, const std::string& text) {
  // Empty on success, else the path and the error, so callers can chain steps on error.empty().
  Status written = write_file_atomic(path, text);
  return written ? "" : path + ": " + written.error();
}

// A self-signed CA (key and certificate) named `name` in `dir`.
std::string make_ca(const std::string& dir, const std::string& name) {
  // Writes <dir>/<name>.key and <dir>/<name>.crt: an unencrypted P-256 key (-nodes) and a two-day
  // certificate whose extensions mark it as a CA allowed to sign certificates and CRLs.
  return run({kOpenssl,
              "req",
              "-x509",
              "-newkey",
              "ec",
              "-pkeyopt",
              "ec_paramgen_curve:prime256v1",
              "-nodes",
              "-keyout",
              dir + "/" + name + ".key",
              "-out",
              dir + "/" + name + ".crt",
              "-days",
              "2",
              "-subj",
              "/CN=" + name,
              "-addext",
              "basicConstraints=critical,CA:TRUE",
              "-addext",
              "keyUsage=critical,keyCertSign,cRLSign"});
}

// The server's key and certificate (for localhost and 127.0.0.1), signed by the CA.
std::string make_server_certificate(const std::string& dir) {
  std::string error = run({kOpenssl, "req", "-new", "-newkey", "ec", "-pkeyopt",
                           "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", dir + "/server.key",
                           "-out", dir + "/server.csr", "-subj", "/CN=localhost"});
  if (error.empty()) {
    error = write(dir + "/server.ext",
                  "subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n");
  }
  if (error.empty()) {
    error = run({kOpenssl, "x509", "-req", "-in", dir + "/server.csr", "-CA", dir + "/ca.crt",
                 "-CAkey", dir + "/ca.key", "-set_serial", "2", "-days", "2", "-sha256", "-extfile",
                 dir + "/server.ext", "-out", dir + "/server.crt"});
  }
  return error;
}

std::string give_to_postgres(const std::string& path) {
  // The uid and gid both come from the postgres account, so the server process owns the path.
  const passwd* account = ::getpwnam("postgres");
  if (account == nullptr) return "there is no user postgres on this machine";
  if (::chown(path.c_str(), account->pw_uid, account->pw_gid) != 0) {
    return path + ": " + system_error_text(errno);
  }
  return "";
}

std::string configuration(const PgCluster& c) {
  return "listen_addresses = '127.0.0.1'\n"
         "port = " +
         std::to_string(c.port) +
         "\n"
         "unix_socket_directories = '" +
         c.base +
         "/sock'\n"
         "ssl = on\n"
         "ssl_cert_file = '" +
         c.base +
         "/server/server.crt'\n"
         "ssl_key_file = '" +
         c.base +
         "/server/server.key'\n"
         "password_encryption = 'scram-sha-256'\n"
         "fsync = off\nsynchronous_commit = off\nfull_page_writes = off\n"
         "max_connections = 120\n";
}

class PgEnvironment : public ::testing::Environment {
 public:
  // Runs once before any test; a failure is printed and stored, not fatal, so each test reports it
  // through REQUIRE_PG_CLUSTER.
  void SetUp() override {
    PgCluster& c = cluster_state();
    c.setup_error = start(c);
    if (!c.setup_error.empty()) std::fprintf(stderr, "PostgreSQL: %s\n", c.setup_error.c_str());
  }
  void TearDown() override {
    PgCluster& c = cluster_state();
    // An immediate stop skips the clean shutdown because the data is removed right after; the
    // error text from run is ignored.
    if (started_)
      run(as_postgres(
          {kPgBin + "pg_ctl", "-D", c.base + "/data", "-m", "immediate", "-w", "stop"}));
    std::error_code ignored;
    // base stays empty when start returned before mkdtemp or mkdtemp failed, so nothing is removed
    // then.
    if (!c.base.empty()) std::filesystem::remove_all(c.base, ignored);
  }

 private:
  std::string start(PgCluster& c) {
    // Root is needed both for runuser and for chown to the postgres account.
    if (::geteuid() != 0) return "the tests must run as root to start the cluster as postgres";
    if (::access((kPgBin + "initdb").c_str(), X_OK) != 0) {
      return kPgBin + "initdb is missing (install postgresql-15)";
    }
    // mkdtemp replaces the six Xs in place and creates the folder with mode 0700, so pattern names
    // the created folder afterwards.
    std::string pattern = "/tmp/velmora-pg-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return "cannot make a temporary folder";
    c.base = pattern;
    std::string error = prepare_files(c);
    // initdb sets the postgres password from pwfile with SCRAM authentication; -N skips fsync for
    // this temporary data, and --locale=C with UTF8 gives the same sorting on every machine.
    if (error.empty())
      error = run(as_postgres({kPgBin + "initdb", "-D", c.base + "/data", "-U", "postgres",
                               "--auth=scram-sha-256", "--pwfile=" + c.base + "/pwfile", "-E",
                               "UTF8", "--locale=C", "-N"}));
    // A port found free may be taken before the server binds it: try a few.
    for (int attempt = 0; error.empty() && attempt < 3; ++attempt) {
      // Each attempt picks a new port and rewrites the file, because configuration() embeds
      // c.port; root writes the file, so it is then chowned to postgres.
      c.port = closed_loopback_port();
      error = write(c.base + "/data/postgresql.auto.conf", configuration(c));
      if (error.empty()) error = give_to_postgres(c.base + "/data/postgresql.auto.conf");
      // A write or chown failure does not depend on the port, so it ends the loop instead of
      // retrying.
      if (!error.empty()) break;
      error = run(as_postgres({kPgBin + "pg_ctl", "-D", c.base + "/data", "-l",
                               c.base + "/server.log", "-w", "-t", "90", "start"}));
      if (error.empty()) started_ = true;
      // The server log is appended to the pg_ctl error so the reason reaches setup_error.
      if (!error.empty()) error += read_file(c.base + "/server.log").value_or("");
      if (started_) break;
    }
    return error;
  }

  std::string prepare_files(PgCluster& c) {
    // base goes to postgres first so the server can reach sock and server below it; the client
    // folder stays owned by root.
    std::string error = give_to_postgres(c.base);
    for (const char* sub : {"/sock", "/server", "/client"}) {
      if (error.empty() && ::mkdir((c.base + sub).c_str(), 0700) != 0)
        error = c.base + sub + ": cannot create";
    }
    if (error.empty()) error = give_to_postgres(c.base + "/sock");
    if (error.empty()) error = make_ca(c.base + "/server", "ca");
    if (error.empty()) error = make_server_certificate(c.base + "/server");
    if (error.empty()) error = make_ca(c.base + "/client", "other");
    // The server folder and its key and certificate are given to postgres only after openssl has
    // written them as root; ca.key and ca.crt keep root as owner.
    for (const char* file : {"/server", "/server/server.key", "/server/server.crt"}) {
      if (error.empty()) error = give_to_postgres(c.base + file);
    }
    // The password is made even after an earlier failure, but the file is written only while error
    // is empty; 16 random bytes give a 32-digit hex password.
    c.password = random_hex(16);
    if (error.empty()) error = write(c.base + "/pwfile", c.password + "\n");
    if (error.empty()) error = give_to_postgres(c.base + "/pwfile");
    // These paths are set whatever error holds.
    c.ca_file = c.base + "/server/ca.crt";
    c.ca_key_file = c.base + "/server/ca.key";
    c.other_ca_file = c.base + "/client/other.crt";
    return error;
  }

  // Set only after pg_ctl start succeeded; TearDown uses it to decide whether to stop the server.
  bool started_ = false;
};

// A namespace-scope initializer registers the environment before main runs the tests; gtest takes
// ownership of the pointer.
[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new PgEnvironment);

}  // namespace

std::string PgCluster::connection_string(const std::string& extra) const {
  // Key/value form for libpq; the hex password needs no quoting. extra follows after a space, e.g.
  // connection_string("sslmode=disable") ends in "dbname=postgres sslmode=disable".
  std::string text = "host=127.0.0.1 port=" + std::to_string(port) +
                     " user=postgres password=" + password + " dbname=postgres";
  if (!extra.empty()) text += " " + extra;
  return text;
}

std::string PgCluster::url(const std::string& query) const {
  // URL form of the same target; the hex password needs no percent-encoding, and query follows a
  // "?", e.g. url("sslmode=require").
  std::string text =
      "postgresql://postgres:" + password + "@127.0.0.1:" + std::to_string(port) + "/postgres";
  if (!query.empty()) text += "?" + query;
  return text;
}

const PgCluster& pg_cluster() { return cluster_state(); }

std::string fresh_schema(const std::string& stem) {
  // Atomic so tests on several threads still get distinct names; the counter is shared across
  // stems, so "pool" then "providers" give "pool_1" and "providers_2".
  static std::atomic<int> counter{0};
  return stem + "_" + std::to_string(++counter);
}

AdminConnection admin_connection() {
  // TLS is off here so admin-side checks do not depend on the certificates. A failed connect marks
  // the test failed but still returns the connection, which PQfinish closes when it is destroyed.
  AdminConnection c(PQconnectdb(pg_cluster().connection_string("sslmode=disable").c_str()));
  if (PQstatus(c.get()) != CONNECTION_OK) {
    ADD_FAILURE() << "admin connection: " << PQerrorMessage(c.get());
  }
  return c;
}

std::vector<std::vector<std::string>> query_rows(PGconn* connection, const std::string& sql) {
  PGresult* result = PQexec(connection, sql.c_str());
  std::vector<std::vector<std::string>> rows;
  const ExecStatusType status = PQresultStatus(result);
  // COMMAND_OK covers statements without rows, such as ALTER TABLE, which then give an empty
  // vector.
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
    rows.push_back({std::string("error: ") + PQresultErrorMessage(result)});
  } else {
    for (int r = 0; r < PQntuples(result); ++r) {
      std::vector<std::string> row;
      for (int f = 0; f < PQnfields(result); ++f) {
        // SQL NULL is shown as "<null>" so that it differs from an empty text.
        row.push_back(PQgetisnull(result, r, f) ? "<null>" : PQgetvalue(result, r, f));
      }
      rows.push_back(std::move(row));
    }
  }
  // Cleared on both paths, after every value has been copied into strings.
  PQclear(result);
  return rows;
}

std::vector<std::string> query_column(PGconn* connection, const std::string& sql) {
  std::vector<std::string> column;
  // A row without columns gives an empty text; a failed query gives its "error: ..." text as the
  // only element.
  for (auto& row : query_rows(connection, sql)) column.push_back(row.empty() ? "" : row[0]);
  return column;
}

}  // namespace velmora::testing
