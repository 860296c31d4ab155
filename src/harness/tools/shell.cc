#include "harness/tools/shell.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>

#include "base/number.h"
#include "base/utf8.h"
#include "core/perm/confinement/confinement_profile.h"
#include "core/perm/confinement/confinement_refusal.h"
#include "harness/log.h"
#include "harness/tools/arguments.h"
#include "harness/tools/leftovers.h"
#include "platform/confinement.h"
#include "platform/deadline.h"
#include "platform/env.h"
#include "platform/run_child.h"
#include "platform/tree_guard.h"
#include "platform/user.h"

namespace velmora::harness {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadSize = 4096;
constexpr std::size_t kFlushAbove = 8191;
// The capture keeps as much as the largest tail anyone may ask for.
constexpr std::size_t kCapturedBytes = kKeptTailMax;

// The command's live output: the bytes read but not yet sent as an event, and when the
// last event went. The calling thread owns it while the command runs; the background
// reader takes it over when a process the command left keeps the pipe.
struct LiveForwarder {
  LiveForwarder(std::string call_id, std::chrono::milliseconds flush_interval)
      : interval(flush_interval) {
    live.call_id = std::move(call_id);
  }

  LiveOutput live;
  std::chrono::milliseconds interval;
  std::string pending;
  Clock::time_point last_flush = Clock::now();

  void flush() {
    forward_live_output(live, pending, false);
    last_flush = Clock::now();
  }
  // Batches chunks so that a chatty command does not make one event per read.
  void add(std::string_view chunk) {
    pending += chunk;
    if (Clock::now() - last_flush >= interval || pending.size() > kFlushAbove) flush();
  }
  void finish() { forward_live_output(live, pending, true); }
};

}  // namespace

void forward_live_output(LiveOutput& state, std::string& pending, bool final) {
  std::size_t take = pending.size();
  if (!final && !is_valid_utf8(pending)) {
    std::size_t valid = valid_utf8_prefix(pending);
    if (pending.size() - valid < 4) take = valid;
  }
  if (take == 0) return;
  std::string text = utf8_lossy(std::string_view(pending).substr(0, take));
  pending.erase(0, take);
  if (state.forwarded < kLiveOutputCap) {
    state.forwarded += text.size();
    log_event(LogLevel::kInfo, "tool_output", "", Json{{"id", state.call_id}, {"text", text}});
  } else if (!state.capped) {
    state.capped = true;
    log_event(
        LogLevel::kWarn, "tool_output", "",
        Json{{"id", state.call_id},
             {"text", "\n[live output capped; the tail is returned when the command ends]\n"}});
  }
}

std::uint64_t kept_tail_size(const std::optional<std::string>& value) {
  if (!value) return kKeptTailDefault;
  std::optional<std::uint64_t> n = parse_plus_digits<std::uint64_t>(*value);
  if (!n) return kKeptTailDefault;
  return std::clamp(*n, kKeptTailMin, kKeptTailMax);
}

const std::vector<std::string>& secret_environment_names() {
  static const std::vector<std::string> names = {"KELM_TOKEN", "KELM_PASSWORD", "KELM_SSH_PASSWORD",
                                                 "ANTHROPIC_API_KEY", "OPENAI_API_KEY"};
  return names;
}

namespace {

// The parts of the process the shell runner sets itself, whatever the caller prepared.
void prepare_shell_process(platform::ProcessSpec& process, const ToolContext& context) {
  process.working_dir = context.workspace_root;
  process.stdin_mode = platform::Stream::kNull;
  process.stdout_mode = platform::Stream::kPipe;
  process.merge_stderr = true;
  process.new_session = true;
  for (const std::string& name : secret_environment_names())
    process.remove_environment.push_back(name);
}

// How the command ended: its status (absent only when it could not be had), and whether a
// stop or the time limit ended it.
struct CommandEnd {
  std::optional<platform::ExitStatus> status;
  bool stopped = false;
  bool timed_out = false;
};

// What is still read after the call returned goes to the live events alone, each read as it
// comes: nobody waits for a batch any more.
void forward_in_background(int fd, std::shared_ptr<LiveForwarder> forwarder) {
  platform::read_in_background(
      "shell output reader", fd,
      [forwarder](std::string_view chunk) {
        forwarder->pending += chunk;
        forwarder->flush();
      },
      [forwarder] { forwarder->finish(); });
}

// The command runs until it exits, the turn is stopped or the time limit passes (the last
// two kill its tree; the stop's descriptor is watched, so it acts at once); then its output is read
// for the output wait, and a pipe a background process still holds is left to that process.
platform::RunChildOptions command_run(ToolContext& context, std::uint64_t timeout_ms,
                                      const ShellRunOptions& options,
                                      const std::shared_ptr<LiveForwarder>& forwarder) {
  platform::RunChildOptions run;
  run.deadline = platform::saturating_deadline(Clock::now(), timeout_ms);
  run.deadline_after_exit = false;
  run.stop = context.stop;
  run.capture_cap = kCapturedBytes;
  run.keep = platform::CaptureKeep::kTail;
  run.read_size = kReadSize;
  run.on_chunk = [forwarder](std::string_view chunk) { forwarder->add(chunk); };
  run.idle_after = options.collector_wait;
  run.on_idle = [forwarder] { forwarder->flush(); };
  run.collector_wait = options.output_wait;
  run.kill_holders = false;
  run.drain_after_kill = options.output_wait;
  run.on_abandon = [forwarder](int fd) { forward_in_background(fd, forwarder); };
  return run;
}

// The captured output as text: its last kCapturedBytes bytes starting on a whole
// character, and the length of all the output in the same measure.
struct CapturedText {
  std::string text;
  std::uint64_t length = 0;
};

CapturedText captured_text(const platform::RunChildResult& run) {
  const std::string& raw = run.output;
  const std::uint64_t total = run.output_bytes;
  std::size_t dropped_bytes = total - raw.size();
  std::string_view kept_raw = raw;
  if (dropped_bytes > 0) {
    // The kept tail may begin inside a character; start on the next one.
    std::size_t skip = std::min<std::size_t>(char_start_from(kept_raw, 0), 3);
    dropped_bytes += skip;
    kept_raw.remove_prefix(skip);
  }
  CapturedText out;
  out.text = utf8_lossy(kept_raw);
  out.length = dropped_bytes + out.text.size();
  return out;
}

// The notes on what is missing, then the kept tail of the text.
std::string shown_output(const CapturedText& captured, bool drained,
                         const ShellRunOptions& options) {
  std::string out;
  if (!drained) {
    out +=
        "[a background process is still running and holding the output; returning what was "
        "captured]\n";
  }
  const std::uint64_t kept = options.kept_bytes
                                 ? *options.kept_bytes
                                 : kept_tail_size(platform::env_text("KELM_MAX_TOOL_BYTES"));
  const std::string& text = captured.text;
  if (captured.length > kept) {
    out += "[output truncated: showing the last " + std::to_string(kept) + " of " +
           std::to_string(captured.length) +
           " bytes. Narrow the command (grep, head, tail, awk, --format) instead of printing "
           "everything.]\n";
    out += tail_at_char_boundary(
        text, static_cast<std::size_t>(std::min<std::uint64_t>(kept, text.size())));
  } else {
    out += text;
  }
  return out;
}

// The tool's result: the output, the note on how it ran, and, unless the command
// succeeded, why it did not: the status line comes last.
ToolOutput command_result(std::string out, const CommandEnd& end, std::uint64_t timeout_ms,
                          const std::string& note) {
  if (!note.empty()) out += "\n" + note;
  if (end.stopped) return ToolOutput::error(out + "\n[stopped by user]");
  if (end.timed_out)
    return ToolOutput::error(out + "\n[timed out after " + std::to_string(timeout_ms) + " ms]");
  if (end.status && !end.status->signaled && end.status->code == 0) return ToolOutput::success(out);
  std::string code = end.status ? end.status->describe() : "unknown";
  return ToolOutput::error(out + "\n[exit code " + code + "]");
}

// The worker's folder for the layers its confined lines write the shared caches through:
// beside its notes of temporaries in its state folder, outside every workspace and on disk.
std::string layers_folder() {
  const std::string notes = temporaries_folder();
  return notes.empty() ? std::string() : parent_path(notes) + "/layers";
}

}  // namespace

ToolOutput run_shell_command(platform::ProcessSpec process, ToolContext& context,
                             std::uint64_t timeout_ms, const ShellRunOptions& options,
                             const ResultNote& note) {
  prepare_shell_process(process, context);
  auto forwarder = std::make_shared<LiveForwarder>(context.call_id, options.collector_wait);
  Result<platform::RunChildResult> run =
      platform::run_program(process, command_run(context, timeout_ms, options, forwarder));
  // The worker's log has it already (main registers the handler); the model hears it in
  // this result and the person from the front end, whichever start found the guard killed.
  std::string replaced;
  for (const platform::GuardReplaced& guard : platform::take_guard_replacements()) {
    replaced += "\n[" + guard.describe() + "]";
    if (context.ui) context.ui->note(guard.describe());
  }
  if (!run && run.error_kind() == platform::kNotStarted)
    return ToolOutput::error("Failed to start process: " + run.error() + replaced);
  if (!run) return ToolOutput::error(run.error() + replaced);
  const bool drained = !run->output_abandoned;
  // Once given up the forwarder belongs to the background reader.
  if (drained) forwarder->finish();
  const CommandEnd end{run->status, run->cancelled, run->timed_out};
  std::string shown = shown_output(captured_text(*run), drained, options);
  const bool succeeded = end.status && !end.status->signaled && end.status->code == 0;
  const std::string said = note ? note(shown, succeeded, run->confinement) : std::string();
  ToolOutput out = command_result(std::move(shown), end, timeout_ms, said);
  out.text += replaced;
  return out;
}

ToolOutput run_permitted_shell(ToolContext& context, std::string_view command,
                               const perm::LineProfile& profile, std::uint64_t timeout_ms,
                               const ShellRunOptions& options) {
  platform::ProcessSpec process;
  // Both streams share one pipe (set by the runner) rather than a " 2>&1" appended to the
  // text, which would break a command ending in a comment or a here-document.
  process.argv = {"/bin/sh", "-c", std::string(command)};
  // Where a deny rule names a program that gains privileges, a line that runs unconfined (a
  // person's yes, --yes, auto-approval, a machine that confines nothing) gains none either:
  // what the gate could not read on it cannot reach them through a set-user-ID program.
  const bool no_gain = perm::denies_privilege_gain(context.permissions);
  if (profile.kind == perm::ProfileKind::kUnconfined) {
    process.no_new_privileges = no_gain;
    return run_shell_command(std::move(process), context, timeout_ms, options);
  }
  // Once per run, the log says which protection holds.
  static std::once_flag said;
  std::call_once(
      said, [] { log_event(LogLevel::kInfo, "confinement", platform::describe_confinement()); });
  perm::LinePlace place{context.workspace_root, platform::user_home(),
                        platform::env_text("XDG_CONFIG_HOME").value_or(""), "", layers_folder()};
  Result<perm::ConfinedLine> confined = perm::confine_line(profile, place, process);
  if (!confined) return ToolOutput::error(confined.error());
  if (confined->reading.kind == perm::ProfileKind::kUnconfined) {
    process.no_new_privileges = no_gain;
    return run_shell_command(std::move(process), context, timeout_ms, options);
  }
  // What the confinement refused reads as what it is, whatever the exit code (a refusal under
  // `| tail` ends with 0), and the same line asks next time.
  std::optional<std::string> refused;
  const ResultNote note = [&](std::string_view output, bool,
                              const std::optional<platform::ConfinementReport>& report) {
    std::string text = perm::confined_note(confined->reading, report);
    // The line's tree has ended: what it changed of git's control state is put back before
    // anyone's next git command obeys it.
    if (confined->git_control)
      if (std::optional<std::string> put = confined->git_control->put_back(context.workspace_root))
        text += "\n" + *put;
    refused = perm::confinement_refusal(output, confined->reading, report);
    if (refused)
      text += "\n[the confinement refused it " + *refused +
              "; run the same command again to ask the person to let it run unconfined]";
    return text;
  };
  // The run kills whatever a confined command leaves running.
  ToolOutput out = run_shell_command(std::move(process), context, timeout_ms, options, note);
  if (refused)
    context.permissions.confinement_refusals.emplace_back(std::string(command), *refused);
  if (const std::string fell_back = platform::take_confinement_notice(); !fell_back.empty())
    log_event(LogLevel::kWarn, "confinement", fell_back);
  return out;
}

ToolOutput shell_tool(ToolContext& context, const Json& args, const ShellRunOptions& options) {
  Result<std::string_view> command = string_argument(args, "command");
  if (!command) return ToolOutput::error(command.error());
  const ShellPermission permission = ask_shell_permission(context, *command);
  if (permission.denial) return ToolOutput::error(*permission.denial);
  const std::uint64_t timeout_ms =
      non_negative(json_member(args, "timeout")).value_or(kShellDefaultTimeoutMs);
  return run_permitted_shell(context, *command, permission.profile, timeout_ms, options);
}

}  // namespace velmora::harness
