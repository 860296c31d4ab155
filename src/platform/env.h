// Process-wide environment services: variables, signals and the way out of the process.
#pragma once

#include <optional>
#include <string>

#include "base/result.h"

namespace velmora::platform {

// The program search path used when the environment has no PATH.
inline constexpr const char* kDefaultPath = "/usr/local/bin:/usr/bin:/bin";

// The variable's value when it is set and valid UTF-8; nothing otherwise.
std::optional<std::string> env_text(const char* name);

// True when the variable is set at all (also when empty or not valid UTF-8).
bool env_is_set(const char* name);

// Writes to closed pipes and sockets must fail with EPIPE, never kill the process.
void ignore_sigpipe();

// Flushes standard output and error, then ends the process at once. Used where detached
// threads may still be running, so that no static destructor races them.
[[noreturn]] void exit_process(int code);

// The current folder; the error is the system's error text.
Result<std::string> current_directory();

}  // namespace velmora::platform
