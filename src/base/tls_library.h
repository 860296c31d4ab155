// The process's TLS library, set up once before any TLS use.
#pragma once

namespace velmora {

// Initialises the TLS library without its clean-up at process exit: threads that are still
// running while the process ends (detached readers, link threads) would otherwise touch
// freed library state as they exit. The operating system reclaims everything anyway.
void init_tls_library();

}  // namespace velmora
