// Nothing a program starts outlives it. The process splits in two at start-up: the program
// goes on in the child, and the parent stays behind as a small guard that keeps the
// process id, standard streams aside. The guard makes itself the reaper of every orphan
// below it, so that a background job a child left (even one that moved to a session of
// its own with setsid, or forked twice) stays in its tree instead of moving to init, and
// reaps those that end. When the program ends, the guard kills and reaps everything still
// below it and then exits as the program did (the same code, or the same signal).
//
// Signals sent to the guard with kill() (SIGTERM, SIGINT, SIGHUP, SIGQUIT) are passed on
// to the program; those the terminal sends reach the program directly, which shares the
// guard's process group. The program gets SIGKILL when the guard goes (a guard that is
// itself killed outright leaves the program's orphans to init: what is beyond a guard).
// Only what stays in the process tree is caught: a program handed to another service to
// start (a user unit, at, a remote shell) is not.
//
// A program whose parent already reaps and ends its tree, and says so (see
// parent_is_tree_reaper in subreaper.h), has no need of the split.
#pragma once

namespace velmora::platform {

// Splits the process as above. Returns in the program's half only: true when it is
// guarded, false when the guard could not be set up (a failed fork, or threads already
// running, which a fork would leave behind); the program then runs as it is. Call it
// before the program starts any thread.
bool run_under_tree_guard();

}  // namespace velmora::platform
