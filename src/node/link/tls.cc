/*
 * Builds OpenSSL client contexts that require TLS 1.2 or newer and verify the peer. Each context
 * trusts either OpenSSL's default CA paths or only the certificates of one PEM file, which are
 * loaded into an X509 store that the context then owns. A TlsClientConfig holds the context and
 * frees it when destroyed. For each session, prepare_tls_session decides whether the host is an IP
 * address or a DNS name and sets up SNI and name or address checking to match.
 */
#include "node/link/tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/file_io.h"
#include "base/pem_certificates.h"
#include "base/tls_library.h"

namespace velmora::node {
namespace {

SSL_CTX* new_client_context() {
  init_tls_library();
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (context == nullptr) return nullptr;
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  return context;
}

// The buffer is sized for an in6_addr, which is large enough for either family, so the same buffer
// serves the IPv4 and the IPv6 parse.
bool is_ip_address(const std::string& host) {
  unsigned char buffer[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buffer) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// Each dot-separated label must be 1 to 63 letters, digits, '-' or '_'. "a..b" and ".a" fail at
// the empty label. "a." passes, because the last label is never checked for emptiness.
bool is_dns_name(const std::string& host) {
  if (host.empty() || host.size() > 253) return false;
  std::size_t label = 0;
  for (std::size_t i = 0; i < host.size(); ++i) {
    char c = host[i];
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok || ++label > 63) return false;
  }
  return true;
}

}  // namespace

TlsClientConfig::~TlsClientConfig() { SSL_CTX_free(context_); }

std::string openssl_error_text() { return tls_library_error_text(); }

TlsConfigPtr system_tls_config() {
  SSL_CTX* context = new_client_context();
  // Building a client context only fails when memory runs out; the program cannot go on.
  if (context == nullptr) std::abort();
  // A failure here is ignored, and the queue is cleared so that a later openssl_error_text reports
  // the newest error, not a stale one from loading paths.
  SSL_CTX_set_default_verify_paths(context);
  ERR_clear_error();
  return TlsConfigPtr(new TlsClientConfig(context, ""));
}

TlsConfigPtr default_tls_config(TlsConfigPtr given) {
  if (given) return given;
  return system_tls_config();
}

Result<TlsConfigPtr> tls_config_from_ca(const std::string& path) {
  // The null pointer means "no CA file"; default_tls_config later replaces it with the system
  // store.
  if (path.empty()) return TlsConfigPtr{};
  return load_ca_config(path);
}

Result<TlsConfigPtr> load_ca_config(const std::string& path) {
  Result<std::string> content = read_file(path);
  if (!content) return fail(path + ": " + content.error());
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) std::abort();
  Result<int> added = add_pem_certificates(*content, store);
  if (!added) {
    X509_STORE_free(store);
    return fail(path + ": " + added.error());
  }
  // A file that parses but holds only non-certificate sections is refused rather than trusting
  // nothing.
  if (*added == 0) {
    X509_STORE_free(store);
    return fail(path + " holds no certificate");
  }
  SSL_CTX* context = new_client_context();
  if (context == nullptr) std::abort();
  SSL_CTX_set_cert_store(context, store);  // the context owns the store from here on
  return TlsConfigPtr(new TlsClientConfig(context, path));
}

bool is_valid_tls_host(const std::string& host) { return is_ip_address(host) || is_dns_name(host); }

Status prepare_tls_session(SSL* session, const std::string& host) {
  X509_VERIFY_PARAM* param = SSL_get0_param(session);
  if (is_ip_address(host)) {
    // Names in the SNI extension must not be addresses; the address is checked instead.
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) return fail(openssl_error_text());
  } else {
    if (!is_dns_name(host)) return fail(host + ": invalid dns name");
    if (SSL_set_tlsext_host_name(session, host.c_str()) != 1) return fail(openssl_error_text());
    // A wildcard then matches only a whole leftmost label: "*.example.com" counts,
    // "w*.example.com" does not.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1) {
      return fail(openssl_error_text());
    }
  }
  SSL_set_verify(session, SSL_VERIFY_PEER, nullptr);
  return {};
}

}  // namespace velmora::node
