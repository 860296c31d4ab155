#include "platform/program_identity.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string_view>

#include "base/file_io.h"
#include "platform/process.h"

namespace velmora::platform {
namespace {

constexpr std::string_view kDeletedMark = " (deleted)";

Result<std::string> read_link(const std::string& link) {
  std::string buffer(PATH_MAX + 64, '\0');
  ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
  if (n < 0) return fail(system_error_text(errno));
  if (static_cast<std::size_t>(n) >= buffer.size()) return fail(system_error_text(ENAMETOOLONG));
  buffer.resize(static_cast<std::size_t>(n));
  // A program file replaced while running (an update) still names the process's program.
  if (buffer.size() > kDeletedMark.size() &&
      std::string_view(buffer).substr(buffer.size() - kDeletedMark.size()) == kDeletedMark) {
    buffer.resize(buffer.size() - kDeletedMark.size());
  }
  return buffer;
}

}  // namespace

std::string program_file(const std::string& program) {
  char* real = ::realpath(program.c_str(), nullptr);
  if (real == nullptr) return program;
  std::string out(real);
  ::free(real);
  return out;
}

Result<std::string> current_program_path() { return read_link("/proc/self/exe"); }

std::string process_exe(pid_t pid) {
  if (pid <= 0) return "";
  Result<std::string> exe = read_link("/proc/" + std::to_string(pid) + "/exe");
  return exe ? *exe : std::string();
}

std::string process_program(pid_t pid) {
  if (pid <= 0 || !process_alive(pid)) return "";
  return process_exe(pid);
}

bool process_is(pid_t pid, const std::string& program) {
  if (program.empty()) return false;
  std::string running = process_program(pid);
  return !running.empty() && running == program_file(program);
}

pid_t process_parent(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name in parentheses may hold blanks and parentheses: skip to the last ')'.
  std::size_t close = text.rfind(')');
  if (close == std::string::npos || close + 4 >= text.size()) return 0;
  std::size_t pos = close + 4;  // ") S " then the parent id
  return static_cast<pid_t>(std::strtol(text.c_str() + pos, nullptr, 10));
}

}  // namespace velmora::platform
