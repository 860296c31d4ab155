// Reading trust anchors from PEM text: the one walk over PEM sections that every CA file
// of this system goes through, so that all of them accept and refuse the same files.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

typedef struct x509_store_st X509_STORE;

namespace velmora {

// Adds every certificate section of `content` to `store`, in order, skipping sections of
// other kinds (keys, requests, revocation lists). Gives the number of certificates added,
// or the TLS library's description of a malformed section or of a certificate the store
// refuses.
Result<int> add_pem_certificates(std::string_view content, X509_STORE* store);

// The description of OpenSSL's newest queued error (the queue is emptied).
std::string tls_library_error_text();

}  // namespace velmora
