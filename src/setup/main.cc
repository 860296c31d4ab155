// velmora-node-setup: installs, updates and removes the node for the current user.
#include <string>
#include <vector>

#include "embedded/setup_payload.h"
#include "embedded/setup_uninstaller.h"
#include "platform/env.h"
#include "setup/setup.h"

int main(int argc, char** argv) {
  velmora::platform::ignore_sigpipe();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return velmora::setup::setup_main(args, velmora::embedded::setup_payload(),
                                    velmora::embedded::setup_uninstaller().front().data);
}
