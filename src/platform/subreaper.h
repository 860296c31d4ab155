// What a process that reaps the orphans of its tree (PR_SET_CHILD_SUBREAPER) does at the
// end: the run shepherd of the node and the tree guard's process. Plain C library calls, no
// allocation (but for the /proc scan of kernels without a child list), so that a small
// program of its own, or a process forked from one with threads, can carry it.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstddef>

namespace velmora::platform {

// This process's children, zombies among them, from the kernel's list of the calling
// thread's children, else from one pass over /proc: at most `room` of them.
std::size_t list_children(pid_t* out, std::size_t room);

// Reaps every child that has ended; true when `child` was among them, its wait status then
// in `status`.
bool reap_ended_children(pid_t child, int& status);

// Whether our child `pid` has ended, without reaping it (its id stays reserved): 1 when it
// has, 0 while it runs, else the negated errno (-ECHILD: not our child).
int child_ended_unreaped(pid_t pid);

// Kills and reaps everything still below this process. As the reaper of every orphan of
// its tree, killing its children hands it their children, round after round, until no
// child is left (bounded: about ten seconds in all).
void end_everything_below();

// Ends this process the way a child with wait status `status` ended: the same exit code,
// or the same signal (without a core file).
[[noreturn]] void exit_like(int status);

// What a reaper does with a signal of its set other than SIGCHLD while its child runs.
using OtherSignal = void (*)(int sig, const siginfo_t& info, pid_t child);

// Waits in sigwaitinfo on the signals of `handled` (blocked, SIGCHLD among them), reaping
// every child that ends and handing each other signal to `on_signal`, until `child` has
// ended; then ends everything still below and ends the way the child did.
[[noreturn]] void reap_until_child_ends(pid_t child, const sigset_t& handled,
                                        OtherSignal on_signal);

// How a reaper tells the program it starts that the program's tree is already ended by its
// parent: this variable, set in the child before the program is started, holds the
// reaper's pid. A process further down that inherits it has another parent, so it is not
// misled; the program removes it from its environment at start.
inline constexpr const char* kTreeReaperVariable = "VELMORA_TREE_REAPER";

// In the reaper's child, before it starts the program: sets the variable to the parent's pid.
void name_parent_as_tree_reaper();

// In the started program, before any thread starts: true when the variable names this
// process's parent. Removes the variable either way, so that nothing the program starts
// inherits it.
bool parent_is_tree_reaper();

// Points the standard streams at the null device: a reaper's copies of them would keep the
// pipes of whoever reads its child open after the tree has ended.
void let_go_of_standard_streams();

}  // namespace velmora::platform
