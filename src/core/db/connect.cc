// Making one connection: the connection string's options, the TLS choice and its trust
// anchors, and texts for everything that fails on the way.
#include <openssl/x509.h>
#include "core/db/libpq.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "base/file_io.h"
#include "base/pem_certificates.h"
#include "core/db/database.h"
#include "core/db/internal.h"
#include "platform/env.h"

namespace velmora::core::db {
namespace {

// How the transport is chosen: plain, verified TLS, or verified TLS with plain TCP only
// when the server offers no TLS at all. A failed verification never falls back.
enum class Transport { plain, tls, tls_or_plain, as_given };

struct Option {
  std::string key;
  std::string value;
};

struct ParsedString {
  std::vector<Option> options;  // without the ones this module sets itself
  std::optional<std::string> sslmode;
  bool has_client_encoding = false;
  bool several_hosts = false;
};

// libpq ends its texts with a line break and may span several lines.
std::string one_line(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

bool is_set_here(const std::string& key) {
  return key == "sslmode" || key == "sslrootcert" || key == "ssl_min_protocol_version";
}

Result<ParsedString> parse_connection_string(const std::string& connection_string) {
  // Every path into the store starts here, so the client library is loaded here.
  if (Status loaded = load_libpq(); !loaded) return fail(std::move(loaded).error());
  char* error = nullptr;
  PQconninfoOption* options = libpq().PQconninfoParse(connection_string.c_str(), &error);
  if (options == nullptr) {
    std::string text = error != nullptr ? one_line(error) : "out of memory";
    libpq().PQfreemem(error);
    return fail("DATABASE_URL: " + hide_password(text, connection_string));
  }
  ParsedString parsed;
  for (PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
    if (option->val == nullptr) continue;
    const std::string key = option->keyword;
    if (key == "sslmode") parsed.sslmode = option->val;
    if (key == "client_encoding") parsed.has_client_encoding = true;
    if ((key == "host" || key == "hostaddr") &&
        std::string(option->val).find(',') != std::string::npos) {
      parsed.several_hosts = true;
    }
    if (!is_set_here(key)) parsed.options.push_back({key, option->val});
  }
  libpq().PQconninfoFree(options);
  return parsed;
}

// The SSL mode the client library itself would use: the string's own (libpq's parser has
// already undone URL escapes, blanks around "=" and the old "requiressl"), else the
// environment's PGSSLMODE, else the old PGREQUIRESSL=1. Read the same way, so that no form
// of asking for TLS can be taken for a plain connection.
std::optional<std::string> requested_sslmode(const ParsedString& parsed) {
  if (parsed.sslmode) return parsed.sslmode;
  std::optional<std::string> from_env = platform::env_text("PGSSLMODE");
  if (from_env && !from_env->empty()) return from_env;
  std::optional<std::string> require = platform::env_text("PGREQUIRESSL");
  if (require && require->starts_with("1")) return "require";
  return std::nullopt;
}

Transport choose_transport(const std::optional<std::string>& sslmode) {
  if (!sslmode) return Transport::plain;
  const std::string& mode = *sslmode;
  if (mode == "disable") return Transport::plain;
  if (mode == "prefer" || mode == "allow") return Transport::tls_or_plain;
  if (mode == "require" || mode == "verify-ca" || mode == "verify-full") return Transport::tls;
  return Transport::as_given;  // libpq names the unknown mode in its own error
}

// The bundle OpenSSL uses by default (SSL_CERT_FILE when set), as the daemon's links do.
std::string system_root_file() {
  std::optional<std::string> given = platform::env_text(X509_get_default_cert_file_env());
  if (given && !given->empty()) return *given;
  return X509_get_default_cert_file();
}

// The root file TLS verifies against: VELMORA_DB_CA_FILE, checked here so that its faults
// read the same as everywhere else, or the system's bundle.
Result<std::string> tls_root_file() {
  std::optional<std::string> path = platform::env_text(kCaFileVariable);
  if (!path || path->empty()) return system_root_file();
  Result<std::string> content = read_file(*path);
  if (!content) return fail(std::string(kCaFileVariable) + " " + *path + ": " + content.error());
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) std::abort();  // only when memory runs out
  Result<int> added = add_pem_certificates(*content, store);
  X509_STORE_free(store);
  if (!added) return fail(*path + ": " + added.error());
  if (*added == 0) {
    return fail(std::string(kCaFileVariable) + " " + *path + " holds no certificate");
  }
  return *path;
}

Connection connect_with(const ParsedString& parsed, const std::vector<Option>& extra) {
  std::vector<const char*> keys;
  std::vector<const char*> values;
  for (const std::vector<Option>* list : {&parsed.options, &extra}) {
    for (const Option& option : *list) {
      keys.push_back(option.key.c_str());
      values.push_back(option.value.c_str());
    }
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  return Connection(libpq().PQconnectdbParams(keys.data(), values.data(), 0));
}

std::vector<Option> transport_options(Transport transport, const ParsedString& parsed,
                                      const std::optional<std::string>& sslmode,
                                      const std::string& root_file) {
  std::vector<Option> extra;
  // Our texts are UTF-8; a server whose default client encoding differs would convert them.
  if (!parsed.has_client_encoding) extra.push_back({"client_encoding", "UTF8"});
  switch (transport) {
    case Transport::plain:
      // Set even when absent: libpq's own default would try unverified TLS.
      extra.push_back({"sslmode", "disable"});
      break;
    case Transport::tls:
    case Transport::tls_or_plain:
      extra.push_back({"sslmode", "verify-full"});
      extra.push_back({"sslrootcert", root_file});
      extra.push_back({"ssl_min_protocol_version", "TLSv1.2"});
      break;
    case Transport::as_given:
      extra.push_back({"sslmode", sslmode.value_or("")});
      break;
  }
  return extra;
}

// True when the attempt failed only because the server answered the TLS request with "no".
// With several hosts one text may mix that answer with a failed verification of another
// host, so those strings never fall back.
bool server_offers_no_tls(const ParsedString& parsed, const PGconn* connection) {
  if (parsed.several_hosts) return false;
  const char* text = libpq().PQerrorMessage(connection);
  return text != nullptr &&
         std::string(text).find("server does not support SSL") != std::string::npos;
}

void ignore_notice(void*, const char*) {}

}  // namespace

void ConnectionCloser::operator()(PGconn* connection) const { libpq().PQfinish(connection); }

std::string db_error_text(const PGconn* connection, const PGresult* result) {
  if (result != nullptr) {
    const char* code = libpq().PQresultErrorField(result, PG_DIAG_SQLSTATE);
    const char* message = libpq().PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
    if (code != nullptr && message != nullptr) {
      return "database: " + std::string(message) + " (" + code + ")";
    }
    const char* text = libpq().PQresultErrorMessage(result);
    if (text != nullptr && *text != '\0') return "database: " + one_line(text);
  }
  if (connection == nullptr) return "database: out of memory";
  return "database: " + one_line(libpq().PQerrorMessage(connection));
}

std::string migration_error_text(int version, const PGconn* connection, const PGresult* result) {
  return "migration " + std::to_string(version) + ": " + db_error_text(connection, result);
}

std::string setup_message() {
  return "DATABASE_URL is not set: the store keeps all of its data in PostgreSQL, so set it "
         "to a connection string such as "
         "postgresql://velmora:PASSWORD@localhost:5432/velmora (the database guide explains "
         "the set-up, and its script starts a local database for development)";
}

Result<Connection> pg_connect(const std::string& connection_string) {
  Result<ParsedString> parsed = parse_connection_string(connection_string);
  if (!parsed) return fail(std::move(parsed).error());
  const std::optional<std::string> sslmode = requested_sslmode(*parsed);
  const Transport transport = choose_transport(sslmode);
  std::string root_file;
  if (transport == Transport::tls || transport == Transport::tls_or_plain) {
    Result<std::string> root = tls_root_file();
    if (!root) return fail(std::move(root).error());
    root_file = std::move(root).value();
  }
  Connection connection =
      connect_with(*parsed, transport_options(transport, *parsed, sslmode, root_file));
  if (connection && libpq().PQstatus(connection.get()) != CONNECTION_OK &&
      transport == Transport::tls_or_plain && server_offers_no_tls(*parsed, connection.get())) {
    connection.reset();  // the refused attempt's socket is closed before the next one
    connection = connect_with(*parsed, transport_options(Transport::plain, *parsed, sslmode, ""));
  }
  if (!connection || libpq().PQstatus(connection.get()) != CONNECTION_OK) {
    return fail("cannot connect to PostgreSQL: " +
                hide_password(db_error_text(connection.get()), connection_string));
  }
  // The server's notices ("already exists, skipping") are no concern of our callers; by
  // default libpq would print them to standard error.
  libpq().PQsetNoticeProcessor(connection.get(), ignore_notice, nullptr);
  return connection;
}

Result<Connection> open_store_connection(const Database& database) {
  if (database.connection_string().empty()) return fail(setup_message());
  Result<Connection> connection = pg_connect(database.connection_string());
  if (!connection) return connection;
  Status path = set_search_path(connection->get(), database.schema());
  if (!path) return fail(std::move(path).error());
  return connection;
}

}  // namespace velmora::core::db
