// The worker's command line: environment defaults, the settings file and the arguments
// become one RunOptions with the chosen RunMode.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/result.h"
#include "harness/settings.h"

namespace velmora::harness {

struct HelpMode {};
struct SessionsMode {};
struct McpCheckMode {
  std::string file;
};
struct McpCallMode {
  std::string file;
};
struct SshCheckMode {
  std::string file;
};
struct ServeMode {
  std::string host;
  std::uint16_t port;
};
struct PromptMode {
  std::string prompt;
};
struct ReplMode {};

// The index of each alternative is the mode's fixed tag (Help 0 … Repl 7).
using RunMode = std::variant<HelpMode, SessionsMode, McpCheckMode, McpCallMode, SshCheckMode,
                             ServeMode, PromptMode, ReplMode>;

struct RunOptions {
  std::string root;                               // --root, else the current folder
  WorkerSettings settings;                        // environment, then file, then options
  std::string settings_path;                      // the settings file that was read
  std::optional<std::string> log_file;            // --log-file, else KELM_LOG_FILE
  std::optional<std::string> session;             // --session
  std::optional<std::string> system_file;         // --system-file
  std::optional<std::vector<std::string>> tools;  // --tools
  std::optional<std::string> ssh_config;          // --ssh-config
  RunMode mode = ReplMode{};
  bool verbose = false;
  bool continue_latest = false;
  bool ephemeral = false;
  bool trust_project = false;
  bool json = false;
  bool stop_after_tools = false;
};

// The usage text, without a final line end.
extern const char kUsageText[];

// Parses the arguments (without the program name). May write the "[config] ignoring …"
// warning to standard error; reads --prompt-file files as it goes.
Result<RunOptions> parse_command_line(const std::vector<std::string>& args,
                                      const std::string& settings_path);

}  // namespace velmora::harness
