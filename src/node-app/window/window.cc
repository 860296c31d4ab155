#include "node-app/window/window.h"

#include <iostream>

namespace velmora::app {

int run_window(int, char**) {
  std::cerr << "Velmora Node: the window is not available yet\n";
  return 1;
}

}  // namespace velmora::app
