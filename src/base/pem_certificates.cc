/*
 * Walks PEM text one section at a time with OpenSSL's PEM reader, decodes each certificate section
 * into an X509 and adds it to the given store, passing over sections of other kinds. Failures are
 * read from OpenSSL's error queue: the queue is cleared before the walk, so that an older entry
 * cannot be taken for the end-of-input condition or for a decode fault. The walk stops at the
 * first refused section, and certificates added before it stay in the store.
 */
#include "base/pem_certificates.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>

namespace velmora {
namespace {

bool is_certificate_section(const std::string& kind) {
  return kind == "CERTIFICATE" || kind == "X509 CERTIFICATE" || kind == "TRUSTED CERTIFICATE";
}

// Adds one certificate section; the error text when it is refused, else empty.
std::string add_section(X509_STORE* store, const std::string& kind, const unsigned char* data,
                        long length) {
  const unsigned char* cursor = data;
  // Trusted certificate sections carry trust settings after the certificate, which only the AUX
  // decoder reads.
  X509* certificate = kind == "TRUSTED CERTIFICATE" ? d2i_X509_AUX(nullptr, &cursor, length)
                                                    : d2i_X509(nullptr, &cursor, length);
  std::string error;
  if (certificate == nullptr || X509_STORE_add_cert(store, certificate) != 1) {
    error = tls_library_error_text();
  }
  // The store keeps its own reference to a certificate it accepts, so this one is released in
  // every case.
  X509_free(certificate);
  return error;
}

}  // namespace

std::string tls_library_error_text() {
  unsigned long code = ERR_get_error();
  // Keeps the last non-zero code: a queue holding A then B gives B's text.
  unsigned long newer;
  while ((newer = ERR_get_error()) != 0) code = newer;
  if (code == 0) return "unknown TLS error";
  char text[256];
  ERR_error_string_n(code, text, sizeof(text));
  return text;
}

Result<int> add_pem_certificates(std::string_view content, X509_STORE* store) {
  BIO* input = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
  if (input == nullptr) std::abort();  // only when memory runs out
  int added = 0;
  std::string error;
  ERR_clear_error();
  while (error.empty()) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (PEM_read_bio(input, &name, &header, &data, &length) != 1) {
      unsigned long code = ERR_peek_last_error();
      // Running out of sections is the normal end; anything else is a malformed section.
      if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
      } else {
        error = tls_library_error_text();
      }
      break;
    }
    const std::string kind = name;
    if (is_certificate_section(kind)) {
      error = add_section(store, kind, data, length);
      if (error.empty()) ++added;
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  BIO_free(input);
  if (!error.empty()) return fail(error);
  return added;
}

}  // namespace velmora
