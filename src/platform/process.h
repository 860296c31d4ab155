// The one process layer: every child of every program is started, waited for and killed
// here. A child is started from an argument vector (never a shell string), with its own
// environment, working folder and standard streams, by default in a session and process
// group of its own so that its whole tree can be found and killed.
//
// Every descriptor this layer opens is close-on-exec; in the child, descriptors other than
// the three standard streams are marked close-on-exec before the program starts, so
// nothing a library opened without the flag leaks into children.
//
// In a program that called guard_children() (tree_guard.h), every child is started by the
// tree guard's process instead, the same way (child_side.h), so that nothing it leaves
// outlives the program; the functions below then wait for, reap and kill it through the
// guard, and the caller sees no difference but its parent id.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "platform/confinement_rules.h"
#include "platform/tree_guard.h"

namespace velmora::platform {
class SendCounters;  // confinement.h
}

namespace velmora::platform {

// Where one standard stream of the child goes.
enum class Stream {
  kInherit,  // the parent's own stream
  kNull,     // /dev/null
  kPipe,     // a new pipe; the parent's end is returned in Child
};

struct ProcessSpec {
  // argv[0] is the program: used as is when it holds a "/", else searched on the PATH of
  // the child's environment (the parent's PATH, then "/usr/local/bin:/usr/bin:/bin").
  std::vector<std::string> argv;
  std::string working_dir;                      // empty: the parent's current folder
  bool clear_environment = false;               // start from nothing instead of ours
  std::vector<std::string> remove_environment;  // names taken out of the start set
  std::vector<std::pair<std::string, std::string>> set_environment;  // added or replaced
  Stream stdin_mode = Stream::kInherit;
  Stream stdout_mode = Stream::kInherit;
  Stream stderr_mode = Stream::kInherit;
  // Standard error goes wherever standard output goes (one pipe for both when stdout is a
  // pipe); stderr_mode is then not looked at.
  bool merge_stderr = false;
  // setsid() in the child: its own session and process group, led by the child.
  bool new_session = true;
  // The child gets SIGKILL when the thread that started it ends (the process, when that
  // is the main thread), so a killed parent leaves no orphan behind. Start such children
  // only from a thread that lives as long as they should. Under the tree guard the starter
  // is the guard, which lives as long as the program.
  bool die_with_parent = false;
  // PR_SET_NO_NEW_PRIVS in the child before it starts the program: nothing it or its
  // descendants run gains privileges (a set-user-ID program runs as its caller). A confined
  // child has it already; set it only for an unconfined one, since a set-user-ID sandbox
  // program (bubblewrap where user namespaces are closed) could no longer start.
  bool no_new_privileges = false;
  // Set: the child runs confined (confinement.h) by the best protection this machine
  // offers. A protection the kernel refuses at the start falls back to the next, down to
  // none on a machine that offers nothing better (take_confinement_notice() says so); a
  // network of its own the kernel refuses falls back to no socket at all (said the same
  // way); kept paths whose mount namespace is refused fail the start. Child::confinement
  // says what held. A confined child must lead its own
  // session (new_session), where everything it starts stays. Under bubblewrap the child ends as
  // well when the thread that started it ends (as with die_with_parent): start it from the
  // thread that waits for it (run_program does), or under the tree guard.
  std::optional<Confinement> confinement;
};

// A started child. The caller owns the pipe ends (-1 where no pipe was asked for) and
// must reap the child (wait_exit, poll_exit or kill_process_tree).
struct Child {
  pid_t pid = -1;
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  // Set when this start found the tree guard killed and started a new one (tree_guard.h):
  // for the caller to tell the person, once.
  std::optional<GuardReplaced> replaced_guard;
  // Set for a confined spec: what its start had (the kind that held, whether it got a network
  // of its own). Its outside_sends is left empty here: confinement_report() reads it.
  std::optional<ConfinementReport> confinement;
  // Where the kernel counts its own network namespace's sends; shared by the copies.
  std::shared_ptr<const SendCounters> send_counters;
};

// How a child ended.
struct ExitStatus {
  bool signaled = false;
  int code = 0;    // exit code when not signaled
  int signal = 0;  // the signal that ended it when signaled

  // "0", "3" or "signal 9": the form used wherever an exit code is shown.
  std::string describe() const;
};

// Starts the child. The error is the system's error text ("No such file or directory"
// for a missing program or working folder).
Result<Child> spawn_process(const ProcessSpec& spec);

// What a confined child's start had (Child::confinement), with outside_sends read now from
// the kernel's counts for its own network namespace: call it once its tree has ended, so
// that the count holds all it tried. outside_sends stays empty where there is nothing to
// count (the network granted, no namespace of its own) or the counts cannot be read.
// Nothing for a child started without a confinement.
std::optional<ConfinementReport> confinement_report(const Child& child);

// Whether the child has ended, without waiting (it is reaped when it has). The error is
// the system's error text.
Result<std::optional<ExitStatus>> poll_exit(pid_t pid);

// Waits at most `timeout` for the child to end (reaping it); nothing on time-out or when
// it is not our child.
std::optional<ExitStatus> wait_exit(pid_t pid, std::chrono::milliseconds timeout);

// A child of a killed tree guard is neither waited for (nothing is returned at once) nor
// signalled by the functions below: its id is no longer reserved for us.

// Kills the process and every descendant: a /proc snapshot of the descendants (by parent
// id, plus everything still in the process's group or session), each stopped top-down,
// rescanned until no new one appears, then all killed, the process group killed, and the
// process reaped. A descendant that moved to a session of its own is still found through
// its parent. Call it before the process is reaped: an unreaped pid cannot be reused.
// Returns the process's status when it was our child and could be reaped.
// With `reap` false the process is left for its owner to reap (nothing is returned): a
// thread that kills another thread's child must not take its exit status away. The
// process may already have ended; what is left of its group and session is still killed.
std::optional<ExitStatus> kill_process_tree(pid_t pid, bool reap = true);

// Kills the process group the process leads, all of it by one signal, then reaps the
// process (unless `reap` is false): enough, and far cheaper than kill_process_tree, for a
// child none of whose descendants can leave its group (a confined one: its filter denies
// setsid and setpgid). Call it before the process is reaped: its group id stays reserved
// while it is unreaped. Returns the process's status as kill_process_tree does.
std::optional<ExitStatus> kill_process_group(pid_t pid, bool reap = true);

// Whether our child has ended, without reaping it: its id stays reserved until it is
// reaped, so it cannot be reused meanwhile. False as well when it is not our child.
bool child_has_ended(pid_t pid);

// A close-on-exec descriptor that polls readable once the child has ended (it is not
// reaped by that); -1 when the system offers none. The caller closes it.
int open_exit_watch(pid_t pid);

// The descendants of the process found by one /proc snapshot, parents before children.
std::vector<pid_t> process_descendants(pid_t pid);

// True when the process exists and is not a zombie.
bool process_alive(pid_t pid);

// The file a bare program name would run as, searched on this process's PATH like a
// spawn searches it ("/usr/local/bin:/usr/bin:/bin" when PATH is unset); a name holding a
// "/" is returned as is. The error is the system's error text.
Result<std::string> find_program_on_path(const std::string& program);

}  // namespace velmora::platform
