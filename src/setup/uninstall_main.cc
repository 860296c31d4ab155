// The uninstall program the setup leaves in the install folder: the same entry without a
// payload, so it removes the node for the current user and installs nothing.
#include <string>
#include <vector>

#include "platform/env.h"
#include "setup/setup.h"

int main(int argc, char** argv) {
  velmora::platform::ignore_sigpipe();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return velmora::setup::setup_main(args, {}, {});
}
