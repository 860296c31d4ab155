// Starting a child, in two halves. What the starter prepares before the fork (the program
// file already found on PATH, argument and environment strings, the descriptors the
// standard streams become) and the child's half between fork and exec. The child's half
// is one function used by every starter: the process layer in its own process and the
// tree guard's process (tree_guard.h), so that a child starts the same way through both.
//
// The child's half runs in a child of a process that may have many threads, in that
// process's memory until its exec: it makes only async-signal-safe system calls, takes no
// lock, allocates nothing and writes nothing of the starter's but errno. It ends in execve,
// or reports the errno of the step that failed through `status_fd` and exits.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace velmora::platform {

// What the starter prepares, in its own memory.
struct PreparedChild {
  std::string program;  // the file to execute, found on PATH already
  std::vector<std::string> argv;
  std::vector<std::string> env;  // "NAME=value" entries
  std::string working_dir;       // empty: the starter's current folder
  // The descriptor each standard stream (0, 1, 2) becomes; -1 leaves it as it is. The
  // starter owns them and closes its copies after the start.
  int stdio[3] = {-1, -1, -1};
  bool merge_stderr = false;     // 2 becomes a copy of 1 once 1 is in place
  bool new_session = true;       // setsid()
  bool die_with_parent = false;  // SIGKILL when the starting thread ends
  // Confinement (confinement.h), owned by the starter like the streams' descriptors: a
  // Landlock ruleset the child restricts itself with (then the seccomp filter), or a
  // descriptor the program gets as its descriptor 3 (the filter bubblewrap loads).
  int landlock_ruleset = -1;
  int program_fd3 = -1;
};

// The same as raw memory the child's half can read without allocating.
struct ChildPlan {
  const char* program = nullptr;
  char* const* argv = nullptr;        // ends with nullptr
  char* const* envp = nullptr;        // ends with nullptr
  const char* working_dir = nullptr;  // nullptr or "": stay where the starter is
  int stdio[3] = {-1, -1, -1};
  bool merge_stderr = false;
  bool new_session = true;
  bool die_with_parent = false;
  pid_t parent = -1;  // the starter: a child whose starter already went exits at once
  // Signals set back to their default before exec: what the starter ignores but the
  // program must not inherit ignored (SIGPIPE at least).
  const sigset_t* default_signals = nullptr;
  int status_fd = -1;  // the close-on-exec write end the errno of a failed start goes to
  // >= 0: the last step before exec confines the child with this Landlock ruleset and the
  // seccomp filter (confine_kernel.h); a failure fails the start.
  int landlock_ruleset = -1;
  // >= 0: becomes the program's descriptor 3, left open across exec.
  int program_fd3 = -1;
  // Set by the starter when the child runs in the starter's memory until its exec.
  bool shares_memory = false;
};

// The child's half: clean signal mask, default dispositions, session, death signal,
// standard streams, every other descriptor close-on-exec, working folder, confinement,
// execve. Never
// returns: a failed step writes its errno (an int) to status_fd and exits with 127.
[[noreturn]] void run_child_side(const ChildPlan& plan);

// The starter's half, async-signal-safe as well: starts a process (sharing this one's
// memory until its exec, or forked), runs the child's half there with a status pipe of its
// own (plan.status_fd is set here) and waits for the exec. The child's pid, or
// the negated errno of the step that failed (the failed child reaped).
pid_t fork_child(ChildPlan plan);

// Starts the prepared child from this process (SIGPIPE back at its default): its pid, or the
// negated errno of the step that failed.
pid_t start_prepared_here(const PreparedChild& prepared);

}  // namespace velmora::platform
