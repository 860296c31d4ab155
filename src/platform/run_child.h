// Runs a started child to its end on the calling thread: its output pipes are read as data
// comes (poll, no helper threads, no sleeps), its end is watched through an exit
// descriptor, and a deadline or a cancel request kills its whole tree.
//
// Output past the capture cap is still read and dropped: closing a pipe early would make
// the child's next write raise SIGPIPE and end it with a failure it never had.
//
// After the child has ended, a descendant it left in the background may still hold the
// pipes open. The collector wait bounds how long they are read after the end; then either
// the rest of the tree is killed and the pipes get the drain time once more, or (when
// `kill_holders` is false) the pipes are simply given up.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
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
  // collector wait too: a holder still open at the deadline counts as a time-out.
  std::optional<SteadyTime> deadline;
  // Polled every `cancel_poll`; once true the tree is killed and the run reported as
  // cancelled. Either or both may be given.
  const std::atomic<bool>* cancel = nullptr;
  std::function<bool()> cancelled;
  std::chrono::milliseconds cancel_poll{50};
  // A descriptor that turns readable when the run is to be cancelled (watched, not
  // polled); -1 for none. Not closed here.
  int cancel_fd = -1;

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

  // How long the pipes are read after the child's end while something still holds them
  // (nothing: until they close or the deadline passes).
  std::optional<std::chrono::milliseconds> collector_wait;
  // At the end of the collector wait: kill what is left of the tree and drain once more
  // (true), or give the pipes up at once (false).
  bool kill_holders = true;
  // How long the pipes are read after a kill before they are given up.
  std::chrono::milliseconds drain_after_kill{500};

  // The child's input is closed at the start so that a command reading it ends; false
  // leaves Child::stdin_fd to the caller.
  bool close_stdin = true;
};

struct RunChildResult {
  // How the child ended; nothing when it could not be reaped.
  std::optional<ExitStatus> status;
  std::string output;              // standard output (and error when merged), capped
  std::uint64_t output_bytes = 0;  // all bytes read, kept or not
  bool truncated = false;          // output_bytes > output.size()
  std::string error_output;        // standard error when not merged, capped
  bool error_truncated = false;
  bool timed_out = false;
  bool cancelled = false;
  // A holder outlived the collector wait (and the kill, when asked for): its output is
  // missing from the capture.
  bool output_abandoned = false;
};

// Runs the started child to its end and reaps it. The pipe ends in `child` are read and
// closed here (set to -1). The error names what failed when the child cannot be waited
// for; its tree is then killed.
Result<RunChildResult> run_child(Child& child, const RunChildOptions& options);

}  // namespace velmora::platform
