// velmora-worker: the agent harness. Parses its command line, picks one run mode and runs it.
#include <stdlib.h>

#include <iostream>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "harness/log.h"
#include "harness/options.h"
#include "harness/settings.h"
#include "platform/env.h"

namespace velmora::harness {
namespace {

// Start-up failure: one line on standard error, exit code 2, nothing on standard output.
[[noreturn]] void exit_with_error(std::string message) {
  std::cerr << "error: " << message << "\n";
  platform::exit_process(2);
}

// Root, verbose echo and log file: shared by the modes that work in a workspace.
std::string common_setup(const RunOptions& options) {
  char* canonical = ::realpath(options.root.c_str(), nullptr);
  if (canonical == nullptr) exit_with_error("bad --root: " + system_error_text(errno));
  std::string root = canonical;
  ::free(canonical);
  worker_log().set_verbose(options.verbose);
  if (options.log_file) {
    if (Status opened = worker_log().open_log_file(*options.log_file); !opened) {
      exit_with_error(std::move(opened).error());
    }
  }
  return root;
}

int worker_main(int argc, char** argv) {
  // Later uses of HOME (settings file, MCP file) see the profile folder when HOME is unset.
  if (!platform::env_is_set("HOME")) {
    if (const char* profile = ::getenv("USERPROFILE")) ::setenv("HOME", profile, 1);
  }
  // The browser access token must never appear in a log line.
  if (auto token = platform::env_text("KELM_TOKEN")) register_secret(*token);

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string settings_path = worker_settings_path();
  auto parsed = parse_command_line(args, settings_path);
  if (!parsed) exit_with_error(std::move(parsed).error());
  RunOptions options = std::move(parsed).value();

  if (std::holds_alternative<HelpMode>(options.mode)) {
    std::cout << kUsageText << "\n";
    return 0;
  }
  if (std::holds_alternative<McpCheckMode>(options.mode)) {
    exit_with_error("--mcp-check is not available in this build");
  }
  if (std::holds_alternative<McpCallMode>(options.mode)) {
    exit_with_error("--mcp-call is not available in this build");
  }
  if (std::holds_alternative<SshCheckMode>(options.mode)) {
    exit_with_error("--ssh-check is not available in this build");
  }

  std::string root = common_setup(options);
  (void)root;
  exit_with_error("this mode is not available in this build");
}

}  // namespace
}  // namespace velmora::harness

int main(int argc, char** argv) {
  velmora::platform::ignore_sigpipe();
  int code = velmora::harness::worker_main(argc, argv);
  velmora::platform::exit_process(code);
}
