// TLS trust for every connection the daemon makes to its server. A configuration trusts
// either Debian's CA store or the certificates of one given PEM file, never both, and is
// shared read-only between connections on any thread. Every client session made from it
// sends SNI (for host names) and verifies the certificate's host name or IP address.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace velmora::node {

class TlsClientConfig {
 public:
  ~TlsClientConfig();
  TlsClientConfig(const TlsClientConfig&) = delete;
  TlsClientConfig& operator=(const TlsClientConfig&) = delete;

  // The OpenSSL context (TLS 1.2 and 1.3, peer verification on, the trust anchors).
  SSL_CTX* context() const { return context_; }
  // The CA file the anchors came from; empty for the system's store. HTTP requests made
  // through libcurl are given this file.
  const std::string& ca_file() const { return ca_file_; }

 private:
  friend std::shared_ptr<const TlsClientConfig> system_tls_config();
  friend Result<std::shared_ptr<const TlsClientConfig>> load_ca_config(const std::string&);
  TlsClientConfig(SSL_CTX* context, std::string ca_file)
      : context_(context), ca_file_(std::move(ca_file)) {}
  SSL_CTX* context_;
  std::string ca_file_;
};

using TlsConfigPtr = std::shared_ptr<const TlsClientConfig>;

// The system's CA store (Debian's ca-certificates through OpenSSL's default paths).
TlsConfigPtr system_tls_config();

// The given configuration, or a new one trusting the system's store.
TlsConfigPtr default_tls_config(TlsConfigPtr given);

// Nothing for an empty path; else a configuration trusting only the certificates of the
// PEM file: "{path}: {error}" when it cannot be read or a section is malformed,
// "{path} holds no certificate" when it has none.
Result<TlsConfigPtr> tls_config_from_ca(const std::string& path);
Result<TlsConfigPtr> load_ca_config(const std::string& path);

// True for a host that can be checked against a certificate: a DNS name or an IP address.
bool is_valid_tls_host(const std::string& host);

// Prepares a client session for `host`: SNI for names, host-name or IP verification.
// The error is "{host}: invalid dns name" or OpenSSL's description.
Status prepare_tls_session(SSL* session, const std::string& host);

// The description of OpenSSL's newest queued error (the queue is emptied).
std::string openssl_error_text();

}  // namespace velmora::node
