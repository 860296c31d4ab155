#include "base/tls_library.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#if VELMORA_TLS_INIT_WRAPPED
// The programs' link routes every call of OPENSSL_init_ssl to __wrap_OPENSSL_init_ssl below
// (--wrap); the library's own function keeps its name with the __real_ prefix.
extern "C" int __real_OPENSSL_init_ssl(std::uint64_t opts, const OPENSSL_INIT_SETTINGS* settings);
#endif

// Defined only in a program that loads the library the first time it calls it
// (tls_on_demand.cc), whose loader makes the choice of no clean-up itself.
extern "C" const bool velmora_tls_loaded_on_demand __attribute__((weak));
extern "C" bool velmora_tls_load(char* why, std::size_t size) __attribute__((weak));

namespace velmora {

namespace {

// Where the library is loaded on demand: loads it now, while a failure can still be told to
// the caller (a call through a stub cannot return one).
Status load_tls_library() {
  if (velmora_tls_load == nullptr) return {};
  char why[1024];
  if (velmora_tls_load(why, sizeof why)) return {};
  return fail(why);
}

}  // namespace

void init_tls_library() {
  static std::once_flag once;
  std::call_once(once, [] {
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    OPENSSL_init_ssl(0, nullptr);
  });
}

#if VELMORA_TLS_INIT_WRAPPED

namespace {

thread_local bool holding_back = false;
std::atomic<bool> held = false;
std::atomic<std::uint64_t> held_opts = 0;

}  // namespace

// True when the call was recorded instead of made (the wrapper below asks).
static bool hold_back_tls_init(std::uint64_t opts) {
  if (!holding_back) return false;
  held_opts.fetch_or(opts, std::memory_order_acq_rel);
  held.store(true, std::memory_order_release);
  return true;
}

void run_holding_back_tls_init(void (*setup)()) {
  // Only the choice of no clean-up at exit is made now (no configuration, engines or TLS
  // state): whichever part of the program uses the library first, it stays made. Where the
  // library is loaded on demand, the loader makes it, and this call would load it.
  if (&velmora_tls_loaded_on_demand == nullptr)
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  holding_back = true;
  setup();
  holding_back = false;
}

Status init_tls_for_transfer() {
  if (Status loaded = load_tls_library(); !loaded) return loaded;
  static std::once_flag once;
  std::call_once(once, [] {
    init_tls_library();
    if (held.load(std::memory_order_acquire))
      __real_OPENSSL_init_ssl(held_opts.load(std::memory_order_acquire), nullptr);
  });
  return {};
}

#else

void run_holding_back_tls_init(void (*setup)()) {
  init_tls_library();
  setup();
}

Status init_tls_for_transfer() {
  if (Status loaded = load_tls_library(); !loaded) return loaded;
  init_tls_library();
  return {};
}

#endif

}  // namespace velmora

#if VELMORA_TLS_INIT_WRAPPED
extern "C" int __wrap_OPENSSL_init_ssl(std::uint64_t opts, const OPENSSL_INIT_SETTINGS* settings) {
  if (settings == nullptr && velmora::hold_back_tls_init(opts)) return 1;
  return __real_OPENSSL_init_ssl(opts, settings);
}
#endif
