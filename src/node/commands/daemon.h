// The velmora-node command line: the usage text, the commands answered here (help, status)
// and the dispatch of the others (login, run, policy, provider) to their modules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "node/commands/options.h"

namespace velmora::node {

extern const char* const kUsageText;  // 18 lines, no final line break

// The status report of a home folder (settings file plus environment), one line each.
std::string status_text(const std::string& home);

// The whole program: the exit code and what goes to standard output and error.
struct CommandOutcome {
  int exit_code = 0;
  std::string out;
  std::string err;
};
CommandOutcome run_command(const std::vector<std::string>& args);

}  // namespace velmora::node
