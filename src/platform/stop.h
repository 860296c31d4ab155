// Asking a process to end and making sure it does: SIGTERM first, so that it can finish
// its work and record it, then after a grace period the kill of its whole tree.
// Processes known only by a stored id are acted on only when they run the expected
// program, and our installed programs are found by their exact file, never by name.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"

namespace velmora::platform {

// Stops a process that is not our child but runs `program` (see process_is): SIGTERM,
// up to `grace` for it to end, then the kill of its tree. Does nothing and returns false
// when the process is not alive or runs anything else; true when it was signalled.
bool stop_process(pid_t pid, const std::string& program, std::chrono::milliseconds grace);

// Waits up to `limit` (checking every `step`) until the process is gone or a zombie;
// true when it is.
bool wait_until_gone(pid_t pid, std::chrono::milliseconds limit, std::chrono::milliseconds step);

// Kills (SIGKILL) every process of this user, other than this one, whose program file is
// exactly one of `programs` (links resolved): how an installer clears its own programs
// out of the way without touching a same-named program anywhere else. Returns how many
// processes were killed.
int kill_programs_at(const std::vector<std::string>& programs);

}  // namespace velmora::platform
