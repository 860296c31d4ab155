/*
 * Thin wrappers over the C environment, signal and working-folder calls that turn their failures
 * into optional or Result values.
 */
#include "platform/env.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "base/file_io.h"
#include "base/utf8.h"

namespace velmora::platform {

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  // Unset and non-UTF-8 values come back alike, so a caller cannot tell them apart; env_is_set
  // can.
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

bool env_is_set(const char* name) { return std::getenv(name) != nullptr; }

void ignore_sigpipe() { std::signal(SIGPIPE, SIG_IGN); }

void exit_process(int code) {
  // The standard streams write through C's (they stay synchronised with it), so this
  // flushes what they hold too.
  std::fflush(nullptr);
  ::_exit(code);
}

Result<std::string> current_directory() {
  std::string buffer(4096, '\0');
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
      buffer.resize(std::char_traits<char>::length(buffer.c_str()));
      return buffer;
    }
    // Doubles from 4096 bytes while getcwd reports ERANGE and gives up once the buffer is past 1
    // MiB, so 2 MiB is the last size tried.
    if (errno != ERANGE || buffer.size() > (1u << 20)) return fail(system_error_text(errno));
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace velmora::platform
