/*
 * Tells which program a process runs, and which process an id names, by reading /proc links and
 * stat lines. read_link_as_shown returns the exe link exactly as the kernel gives it. read_link
 * removes the " (deleted)" mark so that path comparisons work. process_is compares that trimmed
 * path with the realpath of the expected program. parse_process_stat does the field counting for
 * both process_parent and identify_process. identify_process keeps the pid with its start time and
 * the untrimmed exe text.
 */
#include "platform/program_identity.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <string_view>

#include "base/file_io.h"
#include "base/number.h"
#include "platform/process.h"

namespace velmora::platform {
namespace {

constexpr std::string_view kDeletedMark = " (deleted)";

// The link's target exactly as the system shows it.
Result<std::string> read_link_as_shown(const std::string& link) {
  // readlink writes no terminator and returns a byte count. A count that fills the whole buffer
  // may be cut short, so it is refused as ENAMETOOLONG rather than returned as a partial path.
  std::string buffer(PATH_MAX + 64, '\0');
  ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
  if (n < 0) return fail(system_error_text(errno));
  if (static_cast<std::size_t>(n) >= buffer.size()) return fail(system_error_text(ENAMETOOLONG));
  buffer.resize(static_cast<std::size_t>(n));
  return buffer;
}

Result<std::string> read_link(const std::string& link) {
  Result<std::string> target = read_link_as_shown(link);
  if (!target) return target;
  std::string& buffer = *target;
  // A program file replaced while running (an update) still names the process's program.
  if (buffer.size() > kDeletedMark.size() &&
      std::string_view(buffer).substr(buffer.size() - kDeletedMark.size()) == kDeletedMark) {
    buffer.resize(buffer.size() - kDeletedMark.size());
  }
  return target;
}

std::string proc_file(pid_t pid, const char* name) {
  return "/proc/" + std::to_string(pid) + "/" + name;
}

}  // namespace

std::string program_file(const std::string& program) {
  char* real = ::realpath(program.c_str(), nullptr);
  // When realpath fails, for instance because the file is gone, the name comes back unchanged. It
  // can then still equal a trimmed exe link for the same path.
  if (real == nullptr) return program;
  std::string out(real);
  ::free(real);
  return out;
}

Result<std::string> current_program_path() { return read_link("/proc/self/exe"); }

std::string process_exe(pid_t pid) {
  if (pid <= 0) return "";
  Result<std::string> exe = read_link(proc_file(pid, "exe"));
  return exe ? *exe : std::string();
}

std::string process_program(pid_t pid) {
  // The liveness check comes first, so a zombie yields an empty string here, while process_exe
  // reads the link without it.
  if (pid <= 0 || !process_alive(pid)) return "";
  return process_exe(pid);
}

bool process_is(pid_t pid, const std::string& program) {
  if (program.empty()) return false;
  std::string running = process_program(pid);
  return !running.empty() && running == program_file(program);
}

pid_t process_parent(pid_t pid) {
  if (pid <= 0) return 0;
  Result<std::string> text = read_file(proc_file(pid, "stat"));
  std::optional<ProcessStat> stat = text ? parse_process_stat(*text) : std::nullopt;
  return stat ? stat->parent : 0;
}

std::optional<ProcessStat> parse_process_stat(std::string_view line) {
  // "pid (command) state ppid ...": the command may hold blanks and parentheses, so the
  // fields are counted from the last ')'. The start time is field 22.
  constexpr int kState = 3, kParent = 4, kStartTime = 22;
  // The count starts after the last ')', so a command such as "a) b" cannot shift the fields that
  // follow it.
  const std::size_t close = line.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(close + 1);
  auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  ProcessStat stat;
  // Fields 5 to 21 are read only to be skipped. A line with fewer than 22 fields ends on an empty
  // token and yields nothing.
  for (int field = kState; field <= kStartTime; ++field) {
    std::size_t start = 0;
    while (start < rest.size() && blank(rest[start])) ++start;
    std::size_t end = start;
    while (end < rest.size() && !blank(rest[end])) ++end;
    const std::string_view token = rest.substr(start, end - start);
    rest.remove_prefix(end);
    if (token.empty()) return std::nullopt;
    if (field == kState) {
      if (token.size() != 1) return std::nullopt;
      stat.state = token.front();
    } else if (field == kParent) {
      std::optional<std::uint64_t> parent = parse_plus_digits<std::uint64_t>(token);
      // A value above INT_MAX is refused so that the cast to pid_t keeps it whole.
      if (!parent || *parent > static_cast<std::uint64_t>(INT_MAX)) return std::nullopt;
      stat.parent = static_cast<pid_t>(*parent);
    } else if (field == kStartTime) {
      std::optional<std::uint64_t> start_time = parse_plus_digits<std::uint64_t>(token);
      if (!start_time) return std::nullopt;
      stat.start_time = *start_time;
    }
  }
  return stat;
}

std::optional<ProcessIdentity> identify_process(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  Result<std::string> text = read_file(proc_file(pid, "stat"));
  if (!text) return std::nullopt;
  std::optional<ProcessStat> stat = parse_process_stat(*text);
  if (!stat || stat->state == 'Z' || stat->state == 'X') return std::nullopt;
  ProcessIdentity identity;
  identity.pid = pid;
  identity.start_time = stat->start_time;
  // An unreadable exe link leaves exe empty, but the identity is still returned.
  if (Result<std::string> exe = read_link_as_shown(proc_file(pid, "exe"))) identity.exe = *exe;
  return identity;
}

}  // namespace velmora::platform
