// velmora-node-app: with --background the invisible supervisor of the daemon; otherwise the
// desktop window.
#include <string_view>

#include "node-app/supervisor/supervisor.h"
#include "node-app/window/window.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--background") return velmora::app::run_supervisor();
  }
  return velmora::app::run_window(argc, argv);
}
