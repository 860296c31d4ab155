// Programs that link the transfer library in have nothing to load.
#include "base/network_library.h"

namespace velmora {

Status load_network_library() { return {}; }

}  // namespace velmora
