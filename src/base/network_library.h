// Where the HTTP client's transfer library comes from.
//
// Most programs link libcurl and the TLS library in. The worker, which starts for every run
// and every sub-agent, opens them from a module beside its own file at its first request
// instead: mapping and relocating their tables was most of its start, also for starts that
// send nothing (help, a refused option, a run that ends before its first request).
#pragma once

#include "base/result.h"

namespace velmora {

// The transfer library's module file, found beside the program that opens it.
inline constexpr const char* kNetworkModuleFile = "velmora-network.so";

// Makes the transfer library ready: nothing to do where it is linked in; otherwise opens
// the module once (only from the program's own folder, never from a search path). An error
// naming the module and the cause when it is missing or not the one this program was built
// with. Thread-safe; a failure is remembered, not retried.
Status load_network_library();

}  // namespace velmora
