// The process's TLS library, set up once before any TLS use.
//
// libcurl's global set-up initialises the TLS library too (reading its configuration file
// and loading its engines: milliseconds at every start), also in a program whose requests
// are all plain http://. The HTTP client therefore runs that set-up with the TLS part held
// back and makes it before the first transfer that may speak TLS.
#pragma once

#include "base/result.h"

namespace velmora {

// Initialises the TLS library without its clean-up at process exit: threads that are still
// running while the process ends (detached readers, link threads) would otherwise touch
// freed library state as they exit. The operating system reclaims everything anyway.
void init_tls_library();

// Runs `setup` on the calling thread; the calls `setup` makes to initialise the TLS library
// are recorded instead of made (calls from other threads, and later ones, are made as
// usual). Only the library's clean-up at exit is turned off at once, as init_tls_library
// does. Where the link cannot route libcurl's call here (a shared libcurl), the TLS
// library is initialised first and `setup` then initialises it as it does.
void run_holding_back_tls_init(void (*setup)());

// Makes sure the TLS library is there (where it is loaded on demand: loads it, failing with
// the sentence that names the library, why it could not be loaded and the package to
// install; a later call tries again), then init_tls_library and the calls recorded by
// run_holding_back_tls_init, in the order an eager set-up makes them. Call it before any
// transfer that may speak TLS, and make none when it fails. Idempotent and thread-safe.
Status init_tls_for_transfer();

}  // namespace velmora
