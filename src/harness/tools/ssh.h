// The ssh tool: one command on a remote machine through the local OpenSSH client, run by
// the shell tool's runner (time limit, stop, live output and kept tail as for "shell").
// With registered machines the model may only name one of them; without, it names a host.
//
// Passwords never appear in an argument list: password login goes through "sshpass -e",
// which reads the SSHPASS variable of the child alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "harness/tools/context.h"
#include "harness/tools/shell.h"
#include "harness/tools/ssh_config.h"

namespace velmora::harness {

inline constexpr std::uint32_t kSshToolConnectTimeout = 10;

// What one OpenSSH invocation needs.
struct SshArgs {
  std::string user;
  std::string host;
  std::optional<std::string> identity_file;
  std::optional<std::string> known_hosts;
  std::uint32_t connect_timeout = kSshToolConnectTimeout;  // seconds
  std::uint16_t port = 22;
  bool password_login = false;
};

// The program words, the program first: ["sshpass", "-e",] "ssh", options, "-p", PORT,
// "-l", USER, "--", HOST, COMMAND.
std::vector<std::string> ssh_command_args(const SshArgs& args, std::string_view command);

// True for a host or user text ssh cannot take for an option or split: 1 to 255 bytes of
// ASCII letters, digits and % - . : [ ] _, not beginning with "-".
bool valid_ssh_name(std::string_view text);

// True when "sshpass -V" cannot be started. Asked afresh on every call.
bool sshpass_missing();

// The hint appended to a failed call's text (empty when none applies).
std::string classify_ssh_failure(std::string_view text, bool sandboxed, bool registered);

// The dispatch branch for "ssh": arguments `command` (required), `server`, `host`, `user`,
// `port`, `timeout` (ms).
ToolOutput ssh_tool(ToolContext& context, const Json& args, const ShellRunOptions& options = {});

}  // namespace velmora::harness
