// Runs a started child to its end on the calling thread: its output pipes are read as data
// comes (poll, no helper threads, no sleeps), its end is watched through an exit
// descriptor, and a deadline or a stop request ends its whole tree. The thread sleeps in
// one poll until something happens: data, the child's end, the stop token's descriptor,
// the deadline or an idle callback that is due.
//
// A stop (the deadline or the token) either kills the tree at once, or, with a grace
// period, first asks the child to end (one SIGTERM to the group it leads, else to it) and kills
// what is left of the tree when the grace runs out or the child has ended.
//
// Output past the capture cap is still read and dropped: closing a pipe early would make
// the child's next write raise SIGPIPE and end it with a failure it never had.
//
// After the child has ended, a descendant it left in the background may still hold the
// pipes open. The collector wait bounds how long they are read after the end; then either
// the rest of the tree is killed and the pipes get the drain time once more, or (when
// `kill_holders` is false) the pipes are given up: closed, or handed to the caller.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/stop_token.h"
#include "platform/deadline.h"
#include "platform/process.h"

namespace velmora::platform {

// Which bytes a capped capture keeps.
enum class CaptureKeep {
  kHead,  // the first capture_cap bytes
  kTail,  // the last capture_cap bytes
};

struct RunChildOptions {
  // When the child's whole tree is killed and the run reported as timed out. It covers the
  // collector wait too (a holder still open at the deadline counts as a time-out) unless
  // `deadline_after_exit` is false. A child found ended when its deadline comes is not
  // timed out.
  std::optional<SteadyTime> deadline;
  // Asked before every wait instead of `deadline` when set: for a deadline that moves
  // while the run goes on (a limit that leaves out the time a callback spent waiting).
  std::function<std::optional<SteadyTime>()> moving_deadline;
  // False: the deadline stops applying once the child itself has ended; what holds its
  // pipes after that is bounded by the collector wait alone.
  bool deadline_after_exit = true;
  // Once requested, the run stops as on its deadline but is reported as cancelled. Its
  // descriptor is watched, so the request ends the wait at once.
  std::optional<StopToken> stop;
  // Nothing: a stop kills the tree at once. A duration: the child and its process group
  // get one SIGTERM first, and the tree is killed once the child has ended or the grace has
  // passed, whichever comes first.
  std::optional<std::chrono::milliseconds> stop_grace;

  // Bytes of standard output kept (standard error included when merged).
  std::size_t capture_cap = SIZE_MAX;
  CaptureKeep keep = CaptureKeep::kHead;
  // Standard error read into the same capture and chunk callback, in arrival order.
  // When false and the child has an error pipe, it goes to `error_output` (own cap).
  bool merge_stderr = false;
  std::size_t error_capture_cap = SIZE_MAX;

  // Every chunk of standard output (merged: of either stream) as read, in order, before
  // the cap applies. Chunks may end inside a UTF-8 character: joining is the caller's.
  std::function<void(std::string_view chunk)> on_chunk;
  std::function<void(std::string_view chunk)> on_error_chunk;
  // The largest chunk one read takes (at most 65536).
  std::size_t read_size = 65536;
  // Called once the output has been silent for `idle_after` since its last chunk, and not
  // again before more output came: the moment to pass on what a caller holds back. A
  // child that says nothing never causes a call.
  std::optional<std::chrono::milliseconds> idle_after;
  std::function<void()> on_idle;

  // How long the pipes are read after the child's end while something still holds them
  // (nothing: until they close or the deadline passes).
  std::optional<std::chrono::milliseconds> collector_wait;
  // At the end of the collector wait: kill what is left of the tree and drain once more
  // (true), or give the pipes up at once (false).
  bool kill_holders = true;
  // Once the child has ended, whatever it left running (its whole tree, found through its
  // session and group as well as by parent) is killed at once, before the rest of the
  // pipes is read (for the drain time) and before it is reaped: for a confined command,
  // whose descendants cannot leave its session. run_program sets it for a confined spec.
  bool kill_leftovers = false;
  // The child's tree cannot leave the process group the child leads (a confined child:
  // setsid and setpgid are denied to it and to all it starts), so every kill of its tree
  // is one signal to that group instead of a search of /proc. run_program sets it for a
  // spec confined by Landlock or bubblewrap.
  bool tree_in_group = false;
  // How long the pipes are read after a kill before they are given up.
  std::chrono::milliseconds drain_after_kill{500};
  // Each pipe still open when it is given up, handed over instead of closed: the caller
  // owns the descriptor from then on, so whatever holds the pipe can keep writing to it.
  std::function<void(int fd)> on_abandon;

  // The child's input is closed at the start so that a command reading it ends; false
  // leaves Child::stdin_fd to the caller.
  bool close_stdin = true;
  // False leaves the ended child unreaped (its kills do not reap it either) and `status`
  // empty: for a caller whose other threads may still signal the child by its id, which
  // must stay reserved until that caller reaps it.
  bool reap = true;
};

struct RunChildResult {
  // How the child ended; nothing when it could not be reaped.
  std::optional<ExitStatus> status;
  std::string output;              // standard output (and error when merged), capped
  std::uint64_t output_bytes = 0;  // all bytes read, kept or not
  bool truncated = false;          // output_bytes > output.size()
  std::string error_output;        // standard error when not merged, capped
  bool error_truncated = false;
  // Whether each stream's pipe was read to its end (not given up, no read error); false
  // for a stream without a pipe. Merged streams count as standard output.
  bool output_ended = false;
  bool error_output_ended = false;
  bool timed_out = false;
  bool cancelled = false;
  // A holder outlived the collector wait (and the kill, when asked for): its output is
  // missing from the capture.
  bool output_abandoned = false;
  // For a confined spec: what confinement the child actually ran under.
  std::optional<ConfinementReport> confinement;
};

// Runs the started child to its end and reaps it (unless `reap` is false). The pipe ends in
// `child` are read and closed or handed over here (set to -1). The error names what failed
// when the child cannot be waited for or a callback threw; its tree is then killed.
Result<RunChildResult> run_child(Child& child, const RunChildOptions& options);

// The kind of run_program's failure when the program did not start; its text is then the
// system's error text ("No such file or directory" for a missing program).
inline constexpr ErrorKind::Name kNotStarted{"not started"};

// Starts the program and runs it to its end as run_child does (with kill_leftovers, and
// tree_in_group where a protection is in force, when the spec is confined). The error has the kind
// kNotStarted when it could not be started; otherwise it is run_child's.
Result<RunChildResult> run_program(const ProcessSpec& spec, const RunChildOptions& options);

// Reads `fd` on a detached thread until it ends, handing on each chunk, then calls `on_end`
// and closes it: for a pipe a run gave up whose holder must be able to keep writing. Both
// callbacks run on that thread.
void read_in_background(std::string_view name, int fd,
                        std::function<void(std::string_view chunk)> on_chunk,
                        std::function<void()> on_end = {});

}  // namespace velmora::platform
