// velmora-node-app: with --background the invisible supervisor of the daemon; otherwise the
// desktop window.
#include <string_view>

#include "base/file_io.h"
#include "core/app_update.h"
#include "core/home.h"
#include "node-app/supervisor/supervisor.h"
#include "node-app/window/window.h"
#include "platform/program_identity.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--background") return velmora::app::run_supervisor();
  }
  // An update that was cut off is finished before the window opens, and the node it had
  // stopped is started again (the supervisor does the same for itself).
  velmora::Result<std::string> self = velmora::platform::current_program_path();
  (void)velmora::app::complete_interrupted_update(velmora::core::resolve_node_home(), true,
                                                  self ? velmora::parent_path(*self) : "");
  return velmora::app::run_window(argc, argv);
}
