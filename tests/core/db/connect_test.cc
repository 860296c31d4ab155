// Connections to a real server: the transport each SSL mode chooses, the trust anchors of
// TLS, SCRAM channel binding, and the error texts (never with the password).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/file_io.h"
#include "core/db/database.h"
#include "core/db/pg_cluster.h"
#include "support/env_guard.h"
#include "support/loopback_listener.h"
#include "support/temp_dir.h"

namespace velmora::core::db {
namespace {

using velmora::testing::pg_cluster;

std::string server_side_ssl(PGconn* connection) {
  auto rows = velmora::testing::query_column(
      connection, "SELECT ssl::text FROM pg_stat_ssl WHERE pid = pg_backend_pid()");
  return rows.empty() ? "<none>" : rows[0];
}

class ConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PG_CLUSTER();
    env_.set(kCaFileVariable, pg_cluster().ca_file);
    env_.unset("PGSSLMODE");
    env_.unset("PGREQUIRESSL");
  }
  std::string file(const std::string& name, const std::string& text) {
    const std::string path = files_.file(name);
    EXPECT_TRUE(write_file_atomic(path, text));
    return path;
  }
  velmora::testing::EnvGuard env_;
  velmora::testing::TempDir files_;
};

TEST_F(ConnectTest, SslModeChoosesTheTransport) {
  struct Case {
    std::string connection_string;
    std::string pgsslmode;   // empty: unset
    std::string requiressl;  // PGREQUIRESSL; empty: unset
    bool tls;
  };
  const auto& c = pg_cluster();
  const Case cases[] = {
      {c.connection_string(), "", "", false},
      {c.connection_string("sslmode=disable"), "", "", false},
      {c.connection_string("sslmode=require"), "", "", true},
      {c.connection_string("sslmode=prefer"), "", "", true},
      {c.url(), "", "", false},
      {c.url("sslmode=disable"), "", "", false},
      {c.url("sslmode=require"), "", "", true},
      // Every form the client library reads as an SSL mode counts as one.
      {c.connection_string("sslmode = require"), "", "", true},
      {c.connection_string("sslmode	=	'require'"), "", "", true},
      {c.connection_string("requiressl=1"), "", "", true},
      {c.url("ssl%6Dode=require"), "", "", true},
      {c.url("%73slmode=%72equire"), "", "", true},
      // The environment speaks only where the string is silent.
      {c.connection_string(), "require", "", true},
      {c.url(), "require", "", true},
      {c.connection_string(), "disable", "", false},
      {c.connection_string("sslmode=disable"), "require", "", false},
      {c.connection_string("sslmode = disable"), "require", "", false},
      {c.connection_string("sslmode=require"), "disable", "", true},
      {c.connection_string(), "", "1", true},
      {c.connection_string(), "", "0", false},
      {c.connection_string(), "disable", "1", false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.connection_string + " PGSSLMODE=" + test.pgsslmode +
                 " PGREQUIRESSL=" + test.requiressl);
    velmora::testing::EnvGuard env;
    if (test.pgsslmode.empty())
      env.unset("PGSSLMODE");
    else
      env.set("PGSSLMODE", test.pgsslmode);
    if (test.requiressl.empty())
      env.unset("PGREQUIRESSL");
    else
      env.set("PGREQUIRESSL", test.requiressl);
    Result<Connection> connection = pg_connect(test.connection_string);
    ASSERT_TRUE(connection) << connection.error();
    EXPECT_EQ(PQsslInUse(connection->get()) == 1, test.tls);
    EXPECT_EQ(server_side_ssl(connection->get()), test.tls ? "true" : "false");
  }
}

TEST_F(ConnectTest, TlsTrustsOnlyTheChosenAnchors) {
  const auto& c = pg_cluster();
  const std::string ca_pem = read_file(c.ca_file).value_or("");
  const std::string key_pem = read_file(c.ca_key_file).value_or("");
  const std::string key_then_ca = file("key-then-ca.pem", key_pem + ca_pem);
  const std::string key_only = file("key-only.pem", key_pem);
  const std::string empty = file("empty.pem", "");
  const std::string bad_cert =
      file("bad.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  const std::string missing = files_.file("missing.pem");
  struct Case {
    std::string name;
    std::optional<std::string> ca_file;  // nothing: the variable is unset
    std::string mode;
    std::string error_prefix;  // empty: connects with TLS
  };
  const Case cases[] = {
      {"the signing CA", c.ca_file, "require", ""},
      {"a key before the CA", key_then_ca, "require", ""},
      {"an empty variable uses the system store", std::string(), "require",
       "cannot connect to PostgreSQL: "},
      {"no variable uses the system store", std::nullopt, "require",
       "cannot connect to PostgreSQL: "},
      {"an unrelated CA", c.other_ca_file, "require", "cannot connect to PostgreSQL: "},
      {"an unrelated CA never falls back to plain", c.other_ca_file, "prefer",
       "cannot connect to PostgreSQL: "},
      {"only a key", key_only, "require",
       "VELMORA_DB_CA_FILE " + key_only + " holds no certificate"},
      {"an empty file", empty, "require", "VELMORA_DB_CA_FILE " + empty + " holds no certificate"},
      {"a certificate that does not decode", bad_cert, "require", bad_cert + ": "},
      {"a missing file", missing, "require", "VELMORA_DB_CA_FILE " + missing + ": "},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    if (test.ca_file) {
      env_.set(kCaFileVariable, *test.ca_file);
    } else {
      env_.unset(kCaFileVariable);
    }
    Result<Connection> connection = pg_connect(c.connection_string("sslmode=" + test.mode));
    if (test.error_prefix.empty()) {
      ASSERT_TRUE(connection) << connection.error();
      EXPECT_EQ(PQsslInUse(connection->get()), 1);
    } else {
      ASSERT_FALSE(connection);
      EXPECT_EQ(connection.error().rfind(test.error_prefix, 0), 0u) << connection.error();
    }
  }
}

TEST_F(ConnectTest, TlsChecksTheHostName) {
  // The address is right but the name the certificate is checked against is not in it.
  Result<Connection> connection = pg_connect(
      "host=db.invalid hostaddr=127.0.0.1 port=" + std::to_string(pg_cluster().port) +
      " user=postgres password=" + pg_cluster().password + " dbname=postgres sslmode=require");
  ASSERT_FALSE(connection);
  EXPECT_NE(connection.error().find("db.invalid"), std::string::npos) << connection.error();
}

TEST_F(ConnectTest, ChannelBindingIsOfferedOnTls) {
  // A connection that insists on channel binding only succeeds when SCRAM-SHA-256-PLUS
  // was used, so the binding data of the server certificate went through.
  Result<Connection> bound =
      pg_connect(pg_cluster().connection_string("sslmode=require channel_binding=require"));
  ASSERT_TRUE(bound) << bound.error();
  EXPECT_EQ(server_side_ssl(bound->get()), "true");
  Result<Connection> plain =
      pg_connect(pg_cluster().connection_string("sslmode=disable channel_binding=require"));
  ASSERT_FALSE(plain);
  EXPECT_NE(plain.error().find("channel binding"), std::string::npos) << plain.error();
}

TEST_F(ConnectTest, ErrorTextsNeverShowThePassword) {
  const auto& c = pg_cluster();
  const std::string port = std::to_string(c.port);
  struct Case {
    std::string connection_string;
    std::string error_prefix;
    std::string password;
  };
  const Case cases[] = {
      {"postgresql://postgres:s3cr%zzet@127.0.0.1:" + port + "/postgres",
       "DATABASE_URL: ", "s3cr%zzet"},
      {"host=127.0.0.1 password='un closed", "DATABASE_URL: ", "un closed"},
      {"host=127.0.0.1 port=" + port +
           " user=postgres password=Wr0ngPass dbname=postgres sslmode=disable",
       "cannot connect to PostgreSQL: database: ", "Wr0ngPass"},
      {"postgresql://postgres:Wr0ng%40Pass@127.0.0.1:" + port + "/postgres",
       "cannot connect to PostgreSQL: database: ", "Wr0ng@Pass"},
      {"host=127.0.0.1 port=" + port + " user=nobody_here password=Wr0ngPass dbname=postgres",
       "cannot connect to PostgreSQL: database: ", "Wr0ngPass"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.connection_string);
    Result<Connection> connection = pg_connect(test.connection_string);
    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error().rfind(test.error_prefix, 0), 0u) << connection.error();
    EXPECT_EQ(connection.error().find(test.password), std::string::npos) << connection.error();
  }
}

// A server that answers every TLS request with "no" and refuses every plain start-up with
// an error naming the connection's number; it records what each connection asked for.
class NoTlsServer {
 public:
  NoTlsServer() {
    thread_ = std::thread([this] {
      try {
        serve();
      } catch (...) {
      }
    });
  }
  ~NoTlsServer() {
    stop_ = true;
    thread_.join();
  }
  int port() const { return listener_.port(); }
  // "tls" or "plain" per connection, in order.
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  static bool read_exact(int fd, char* out, std::size_t size) {
    for (std::size_t got = 0; got < size;) {
      pollfd watch{fd, POLLIN, 0};
      if (::poll(&watch, 1, 10000) != 1) return false;
      const ssize_t n = ::recv(fd, out + got, size - got, 0);
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    return true;
  }
  static std::uint32_t be32(const char* p) {
    return (std::uint32_t(std::uint8_t(p[0])) << 24) | (std::uint32_t(std::uint8_t(p[1])) << 16) |
           (std::uint32_t(std::uint8_t(p[2])) << 8) | std::uint32_t(std::uint8_t(p[3]));
  }
  // One packet: length, code; a TLS request gets "N" and the packet after it is read too.
  void answer(int fd) {
    for (int packet = 0; packet < 2; ++packet) {
      char head[8];
      if (!read_exact(fd, head, sizeof(head))) return;
      const std::uint32_t length = be32(head);
      if (length < 8 || length > 10000) return;
      std::string rest(length - 8, '\0');
      if (!read_exact(fd, rest.data(), rest.size())) return;
      const bool tls_request = be32(head + 4) == 80877103;
      record(tls_request ? "tls" : "plain");
      if (tls_request) {
        ::send(fd, "N", 1, MSG_NOSIGNAL);
        continue;
      }
      const std::string fields = std::string("SFATAL") + '\0' + "C28000" + '\0' +
                                 "Mthe fake refuses plain start-ups" + '\0' + '\0';
      const std::uint32_t size = htonl(static_cast<std::uint32_t>(fields.size() + 4));
      std::string reply = "E" + std::string(reinterpret_cast<const char*>(&size), 4) + fields;
      ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      return;
    }
  }
  void record(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(what);
  }
  void serve() {
    // Bounded: the test ends within the 60 s of its own waits.
    for (int round = 0; round < 600 && !stop_; ++round) {
      pollfd watch{listener_.fd(), POLLIN, 0};
      if (::poll(&watch, 1, 100) != 1) continue;
      const int fd = listener_.accept();
      if (fd < 0) continue;
      answer(fd);
      ::close(fd);
    }
  }

  velmora::testing::LoopbackListener listener_{4};
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

TEST_F(ConnectTest, PreferFallsBackOnlyWhenTheServerOffersNoTls) {
  struct Case {
    std::string mode;
    std::vector<std::string> requests;
    std::string error_part;
  };
  const Case cases[] = {
      {"prefer", {"tls", "plain"}, "the fake refuses plain start-ups"},
      {"require", {"tls"}, "server does not support SSL"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.mode);
    NoTlsServer server;
    ASSERT_NE(server.port(), 0);
    Result<Connection> connection =
        pg_connect("host=127.0.0.1 port=" + std::to_string(server.port()) +
                   " user=u password=pw dbname=d connect_timeout=10 sslmode=" + test.mode);
    ASSERT_FALSE(connection);
    EXPECT_NE(connection.error().find(test.error_part), std::string::npos) << connection.error();
    EXPECT_EQ(server.requests(), test.requests);
  }
}

// However TLS is asked for, a server that offers none never sees a plain start-up, which
// would carry the user name and, for password authentication, the password in clear.
TEST_F(ConnectTest, TlsAskedForInAnyFormNeverFallsBackToPlainText) {
  struct Case {
    std::string options;  // after host and port, user, password and dbname
    std::string pgsslmode;
    bool url;
  };
  const Case cases[] = {
      {"sslmode=require", "", false},   {"sslmode = require", "", false},
      {"sslmode=verify-ca", "", false}, {"sslmode=verify-full", "", false},
      {"requiressl=1", "", false},      {"", "require", false},
      {"", "verify-full", false},       {"ssl%6Dode=require", "", true},
      {"sslmode=%72equire", "", true},  {"", "require", true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.options + " PGSSLMODE=" + test.pgsslmode + (test.url ? " (URL)" : ""));
    velmora::testing::EnvGuard env;
    if (test.pgsslmode.empty())
      env.unset("PGSSLMODE");
    else
      env.set("PGSSLMODE", test.pgsslmode);
    env.unset("PGREQUIRESSL");
    NoTlsServer server;
    ASSERT_NE(server.port(), 0);
    const std::string port = std::to_string(server.port());
    std::string connection_string;
    if (test.url) {
      connection_string =
          "postgresql://u:pw-never-sent@127.0.0.1:" + port + "/d?connect_timeout=10";
      if (!test.options.empty()) connection_string += "&" + test.options;
    } else {
      connection_string = "host=127.0.0.1 port=" + port +
                          " user=u password=pw-never-sent dbname=d connect_timeout=10 " +
                          test.options;
    }
    Result<Connection> connection = pg_connect(connection_string);
    ASSERT_FALSE(connection);
    EXPECT_NE(connection.error().find("server does not support SSL"), std::string::npos)
        << connection.error();
    EXPECT_EQ(server.requests(), std::vector<std::string>{"tls"});
  }
}

TEST(HidePassword, EveryFormOfThePasswordIsMasked) {
  struct Case {
    std::string connection_string;
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"postgresql://u:pa%21ss@h/db", "x pa%21ss y pa!ss", "x **** y ****"},
      {"postgres://u:pw@h:5432/db?password=other", "pw other", "**** ****"},
      {"postgresql://u@h/db?sslmode=require&password=q%20r", "q r", "****"},
      {"host=h password = 'it\\'s a secret' user=u", "it's a secret", "****"},
      {"host=h password=plain user=u", "plain text", "**** text"},
      {"host=h user=u", "nothing to hide", "nothing to hide"},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(hide_password(test.text, test.connection_string), test.expected)
        << test.connection_string;
  }
}

TEST_F(ConnectTest, EmptyConnectionStringGivesTheSetUpMessage) {
  Database database("", "store", 1);
  Result<Connection> connection = open_store_connection(database);
  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.error(), setup_message());
  Status migrated = run_migrations(database);
  ASSERT_FALSE(migrated);
  EXPECT_EQ(migrated.error(), setup_message());
  for (const char* part : {"DATABASE_URL", "PostgreSQL", "postgresql://", ":5432/"}) {
    EXPECT_NE(setup_message().find(part), std::string::npos) << part;
  }
}

TEST_F(ConnectTest, ServerErrorsCarryTheirCode) {
  Result<Connection> connection = pg_connect(pg_cluster().connection_string());
  ASSERT_TRUE(connection) << connection.error();
  PGresult* result = PQexec(connection->get(), "SELECT * FROM no_such_table");
  EXPECT_EQ(db_error_text(connection->get(), result),
            "database: relation \"no_such_table\" does not exist (42P01)");
  EXPECT_EQ(migration_error_text(4, connection->get(), result),
            "migration 4: database: relation \"no_such_table\" does not exist (42P01)");
  PQclear(result);
}

TEST_F(ConnectTest, SchemaNameIsQuotedAsAnIdentifier) {
  // A name that would end the statement and run another one if spliced in as it is.
  const std::string schema =
      "odd\"; DROP TABLE pg_temp.x; --" + velmora::testing::fresh_schema("s");
  Database database(pg_cluster().connection_string(), schema, 2);
  ASSERT_TRUE(migration_outcome(database));
  Result<Connection> connection = open_store_connection(database);
  ASSERT_TRUE(connection) << connection.error();
  EXPECT_EQ(velmora::testing::query_column(connection->get(), "SELECT current_schema()"),
            std::vector<std::string>{schema});
  EXPECT_EQ(
      velmora::testing::query_column(connection->get(), "SELECT count(*) FROM schema_migrations"),
      std::vector<std::string>{"7"});
}

}  // namespace
}  // namespace velmora::core::db
