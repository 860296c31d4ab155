// Nothing a program starts outlives it. A program that asks for the guard has every child
// started through a small process of its own, the tree guard (guard_process.h), forked at
// its first start of a child, so that a program that never starts one pays nothing for it.
// The guard is the reaper of every orphan below it: a background job a child left (even
// one that moved to a session of its own with setsid, or forked twice) stays in its tree
// instead of moving to init. When the program ends, however it ends (an exit, a crash,
// SIGKILL), its end of the socket to the guard closes, and the guard kills and reaps
// everything still below it and exits. The guard holds none of the program's descriptors,
// so a reader of the program's output sees its end at once.
//
// The process layer (process.h) sends each start to the guard, with the standard streams'
// descriptors, and asks it about the children it started: it reaps one only when asked,
// so a pid the program refers to cannot be reused. One request and its reply at a time.
// Only what stays in the process tree is caught: a program handed to another service to
// start (a user unit, at, a remote shell) is not. A guard killed outright (a child may
// SIGKILL its parent) takes the guarantee for what it had started with it: those may have
// escaped. The program reaps the orphans below it, so they come to it: the children the
// guard started are waited for, reaped (their exit status is the real one) and killed as
// children of the program's own; what they had left running is reaped as it ends, and
// outlives the program. The next start then starts a new guard and says so
// (GuardReplaced, once per killed guard: to the start that found it, to the handler the
// program registered, and to the first taker of take_guard_replacements). A start the
// killed guard had not taken whole goes to the new guard. Only where the program could not
// become a reaper are the killed guard's children lost to it: waiting for one fails at once
// with an error that says why.
//
// A program whose parent already reaps and ends its tree, and says so (see
// parent_is_tree_reaper in subreaper.h), has no need of the guard.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/child_side.h"

namespace velmora::platform {

// From now on every child is started through the guard; the guard itself is started with
// the first child. Call it early, before any child is started: it makes the program the
// reaper of the orphans below it.
void guard_children();

// A killed guard and the one started in its place.
struct GuardReplaced {
  pid_t killed = -1;
  pid_t replacement = -1;
  // One sentence: the guard was killed, what it had started may have escaped, and the new
  // one guards what is started from now on.
  std::string describe() const;
};

// Called once for each killed guard, as the next start replaces it, on the starting thread
// (no lock of the process layer held): for the program's log. Set it once, before any
// child is started.
void on_guard_replaced(std::function<void(const GuardReplaced&)> handler);

// The replacements made since the last call, each given once: for whoever tells the person
// and the model (a tool that runs commands), whichever start found the guard killed.
std::vector<GuardReplaced> take_guard_replacements();

// For the process layer.

// Whether children are to be started through the guard.
bool children_guarded();

// Starts the child through the guard (starting the guard first when it is not running, or
// a new one when it was killed: `replaced` then tells which), kInherit streams (-1)
// standing for this process's own. The error is the system's error text of the failed
// start (start_failure_text), or a sentence naming the guard when it could not be started;
// `failure_code`, when given, gets the failed start's code (child_side.h); `counters`, when
// given, the send counters of the child's own network namespace (the caller closes them).
Result<pid_t> guarded_spawn(const PreparedChild& child,
                            std::optional<GuardReplaced>* replaced = nullptr,
                            int* failure_code = nullptr, SendCounterFds* counters = nullptr);

// Whether a guard started `pid` and has not reaped it yet (also when that guard was killed
// meanwhile).
bool started_by_guard(pid_t pid);

// Whether `pid` was started by a guard that was killed before reaping it: its id is no
// longer reserved for us, so it must not be signalled, and it cannot be waited for.
bool started_by_killed_guard(pid_t pid);

// A child the guard started: its wait status once ended, reaped (nothing while it runs),
// with `wait` the guard waiting for its end first. Every request waits behind that one:
// callers wait for the end themselves beforehand (open_exit_watch). The error is the
// system's error text.
Result<std::optional<int>> guarded_reap(pid_t pid, bool wait);

// Whether a child the guard started has ended, without reaping it.
Result<bool> guarded_has_ended(pid_t pid);

}  // namespace velmora::platform
