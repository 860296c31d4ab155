/*
 * Ends the process by SIGKILL at the one stop point the environment names, after a line on
 * standard error.
 */
#include "node/state/stop_point.h"

#include <signal.h>
#include <unistd.h>

#include <string>

#include "platform/env.h"

namespace velmora::node {

void stop_point(std::string_view name) {
  // Read once per process, so later changes to the variable go unseen.
  static const std::string wanted =
      platform::env_text("VELMORA_NODE_TEST_STOP_AT").value_or(std::string());
  if (wanted.empty() || wanted != name) return;
  const std::string line = "velmora-node: stopping hard at " + std::string(name) + "\n";
  (void)!::write(2, line.data(), line.size());
  ::kill(::getpid(), SIGKILL);
}

}  // namespace velmora::node
