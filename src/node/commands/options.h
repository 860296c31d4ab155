// The options of the velmora-node commands, shared by the command line and the commands
// that read their own options (login, run, provider).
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

Result<Options> parse_options(const std::vector<std::string>& args);
std::optional<std::string> find_option(const Options& options, const std::string& name);
Result<std::uint32_t> parse_slots_option(const std::string& text);

// The settings of `login` and `run`: the settings file, the environment, then the
// connection options given on the command line (the last of each name wins).
Result<core::Settings> settings_with_options(const std::string& home, const Options& options);

// The WARN line `login` and `run` log when no server key is pinned.
void warn_if_unpinned(const core::Settings& settings);

}  // namespace velmora::node
