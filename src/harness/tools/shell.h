// The shell tool: one command line through /bin/sh -c in the workspace root, standard
// output and error on one pipe, standard input on /dev/null, in a process group of its
// own. Output is forwarded live as "tool_output" events (never split inside a character,
// capped per command) and the result is the kept tail with a status line. Past its time
// limit, or when the front end reports a stop, the whole process tree is killed.
//
// Threads: the calling thread runs the command to its end, reading its output as it comes
// and forwarding it live. Only when a background process started by the command still
// holds the pipe after the output wait does a thread of its own read on; what it reads
// then goes to the live events alone. Such a process lives at most as long as the worker:
// the tree guard the command was started through ends it (see platform/tree_guard.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "core/perm/confinement/line_profile.h"
#include "harness/tools/context.h"
#include "platform/process.h"

namespace velmora::harness {

inline constexpr std::uint64_t kShellDefaultTimeoutMs = 120000;
inline constexpr std::uint64_t kLiveOutputCap = 262144;
inline constexpr std::uint64_t kKeptTailDefault = 12000;
inline constexpr std::uint64_t kKeptTailMin = 2000;
inline constexpr std::uint64_t kKeptTailMax = 200000;

// Live-output state of one command, owned by the thread reading its output.
struct LiveOutput {
  std::uint64_t forwarded = 0;  // bytes of text sent as events
  bool capped = false;
  std::string call_id;
};

// Sends the complete characters among `pending` as one tool_output event and removes
// them; up to three trailing bytes of a cut character wait for the next call unless
// `final`.
void forward_live_output(LiveOutput& state, std::string& pending, bool final);

// The kept tail size from the value of KELM_MAX_TOOL_BYTES ("+digits", clamped to
// 2000..200000; anything else 12000).
std::uint64_t kept_tail_size(const std::optional<std::string>& value);

// Variables a command never inherits: the worker's own tokens and passwords and the
// providers' keys.
const std::vector<std::string>& secret_environment_names();

struct ShellRunOptions {
  std::chrono::milliseconds output_wait{1500};    // for the end of output after the exit
  std::chrono::milliseconds collector_wait{100};  // live output silent this long is sent
  std::optional<std::uint64_t> kept_bytes;        // default: from KELM_MAX_TOOL_BYTES
};

// What a run adds to its result before the status line, given the output shown, whether the
// command succeeded and, for a confined run, what confinement it actually had.
using ResultNote =
    std::function<std::string(std::string_view output, bool succeeded,
                              const std::optional<platform::ConfinementReport>& confinement)>;

// Runs the prepared process to its end (see the header comment); the working folder, the
// standard streams, the process group and the secret-free environment are set here.
ToolOutput run_shell_command(platform::ProcessSpec process, ToolContext& context,
                             std::uint64_t timeout_ms, const ShellRunOptions& options = {},
                             const ResultNote& note = {});

// Runs a shell command line the gate let through, confined in `profile` where this machine
// can (core/perm/confinement/confinement_profile.h): what actually ran and what it could reach is
// said in a line before its status; what the confinement refused it, as its start's report or the
// policy it was handed shows (core/perm/confinement/confinement_refusal.h), is said too, whatever
// its exit code, and that line then asks the next time it is run. A confined line leaves nothing
// running.
ToolOutput run_permitted_shell(ToolContext& context, std::string_view command,
                               const perm::LineProfile& profile, std::uint64_t timeout_ms,
                               const ShellRunOptions& options = {});

// The dispatch branch for "shell": arguments `command` (required) and `timeout` (ms).
ToolOutput shell_tool(ToolContext& context, const Json& args, const ShellRunOptions& options = {});

}  // namespace velmora::harness
