// The velmora-node command line: option parsing shared by the commands, the usage text,
// the commands answered here (help, status) and the dispatch of the others (login, run,
// policy, provider) to their modules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "core/settings.h"

namespace velmora::node {

// (name without "--", value) pairs in command-line order; lookups take the last one.
using Options = std::vector<std::pair<std::string, std::string>>;

extern const char* const kUsageText;  // 18 lines, no final line break

Result<Options> parse_options(const std::vector<std::string>& args);
std::optional<std::string> find_option(const Options& options, const std::string& name);
Result<std::uint32_t> parse_slots_option(const std::string& text);

// The settings of `login` and `run`: the settings file, the environment, then the
// connection options given on the command line (the last of each name wins).
Result<core::Settings> settings_with_options(const std::string& home, const Options& options);

// The WARN line `login` and `run` log when no server key is pinned.
void warn_if_unpinned(const core::Settings& settings);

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
