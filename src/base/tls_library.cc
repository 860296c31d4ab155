#include "base/tls_library.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <mutex>

namespace velmora {

void init_tls_library() {
  static std::once_flag once;
  std::call_once(once, [] {
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    OPENSSL_init_ssl(0, nullptr);
  });
}

}  // namespace velmora
