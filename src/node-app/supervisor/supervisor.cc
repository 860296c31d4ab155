#include "node-app/supervisor/supervisor.h"

#include <iostream>

namespace velmora::app {

int run_supervisor() {
  std::cerr << "Velmora Node: the background supervisor is not available yet\n";
  return 1;
}

}  // namespace velmora::app
