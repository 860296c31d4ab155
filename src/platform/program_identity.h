// Which program a process runs. A process id alone names nothing: ids are reused, so a
// file that remembers one may point at a stranger by now. Before a process is signalled
// on the strength of a stored id, its running program is compared with the one expected.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace velmora::platform {

// The full path of the program this process runs (as the system shows it, links
// resolved, without the " (deleted)" mark of a replaced file). The error is the system's
// error text.
Result<std::string> current_program_path();

// The program file of a live process; empty when the process is gone, a zombie, or not
// ours to inspect.
std::string process_program(pid_t pid);

// The program file of a process as its exe link shows it, alive or not: one look, for a
// scan over many processes; empty when the link cannot be read (the process is gone or a
// zombie, a kernel thread, not ours to inspect).
std::string process_exe(pid_t pid);

// The path process_program shows for a process that runs `program`: links resolved, or
// `program` unchanged when it cannot be resolved (a file that is gone).
std::string program_file(const std::string& program);

// True when the process is alive, not a zombie, and runs exactly `program` (compared
// after resolving links in `program`, by whole path).
bool process_is(pid_t pid, const std::string& program);

// The parent's id of a live process; 0 when it cannot be read.
pid_t process_parent(pid_t pid);

// The fields of a /proc/PID/stat line that tell a process apart: its state letter ('Z' a
// zombie, 'X' dead), its parent, and its start time in clock ticks after boot. Nothing
// when the line is cut short or a field is not what the kernel writes.
struct ProcessStat {
  char state = '?';
  pid_t parent = 0;
  std::uint64_t start_time = 0;
};
std::optional<ProcessStat> parse_process_stat(std::string_view line);

// Who a live process is: a pid together with its start time names one process even after
// the pid is reused; the program is what it ran then (as the system shows it, " (deleted)"
// mark included), kept for people to read, empty when it cannot be read.
struct ProcessIdentity {
  pid_t pid = 0;
  std::uint64_t start_time = 0;
  std::string exe;
};
// Nothing when the process is gone, a zombie, or its stat line cannot be read.
std::optional<ProcessIdentity> identify_process(pid_t pid);

}  // namespace velmora::platform
