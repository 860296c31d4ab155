// velmora-node: the node daemon's process entry.
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_io.h"
#include "node/commands/daemon.h"
#include "node/process/run_process.h"
#include "platform/env.h"

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == velmora::node::kShepherdArgument)
    return velmora::node::shepherd_main(argc, argv);
  velmora::node::set_shepherd_program(velmora::node::find_shepherd_program());
  velmora::platform::ignore_sigpipe();
  // A session without HOME (a service manager, a bare environment) still finds the user's
  // folder; a present but empty HOME is left for the home lookup to treat as unset.
  if (std::getenv("HOME") == nullptr) {
    if (const char* profile = std::getenv("USERPROFILE")) ::setenv("HOME", profile, 1);
  }
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  velmora::node::CommandOutcome outcome = velmora::node::run_command(args);
  (void)velmora::write_all(1, outcome.out);
  (void)velmora::write_all(2, outcome.err);
  velmora::platform::exit_process(outcome.exit_code);
}
