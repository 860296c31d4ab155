// Which program a process runs. A process id alone names nothing: ids are reused, so a
// file that remembers one may point at a stranger by now. Before a process is signalled
// on the strength of a stored id, its running program is compared with the one expected.
#pragma once

#include <sys/types.h>

#include <string>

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

}  // namespace velmora::platform
