#include "harness/tools/shell.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "base/number.h"
#include "base/utf8.h"
#include "harness/log.h"
#include "harness/tools/arguments.h"
#include "harness/tools/builtin.h"
#include "platform/deadline.h"
#include "platform/env.h"
#include "platform/thread.h"

namespace velmora::harness {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadSize = 4096;
constexpr std::size_t kFlushAbove = 8191;
// The ring keeps as much as the largest tail anyone may ask for.
constexpr std::size_t kRingBytes = kKeptTailMax;

// The command's combined output: the last kRingBytes bytes and the total count, so a
// chatty command cannot exhaust memory. Also carries the reader's end-of-output and the
// collector's done signals.
struct SharedOutput {
  std::mutex mutex;  // leaf lock: nothing else is taken while it is held
  std::condition_variable done_signal;
  std::string ring;  // between 0 and 2 * kRingBytes bytes; the last kRingBytes count
  std::uint64_t total = 0;
  bool reader_ended = false;  // the pipe reached its end: no more chunks will come
  bool done = false;

  void append(std::string_view chunk) {
    std::lock_guard lock(mutex);
    ring.append(chunk);
    total += chunk.size();
    if (ring.size() > 2 * kRingBytes) ring.erase(0, ring.size() - kRingBytes);
  }
};

// Chunks from the pipe reader to the collector.
struct ChunkChannel {
  std::mutex mutex;  // leaf lock
  std::condition_variable ready;
  std::deque<std::string> chunks;
  bool closed = false;
};

void shell_pipe_reader(int fd, std::shared_ptr<ChunkChannel> channel,
                       std::shared_ptr<SharedOutput> shared) {
  try {
    char buffer[kReadSize];
    for (;;) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard lock(channel->mutex);
      channel->chunks.emplace_back(buffer, static_cast<std::size_t>(n));
      channel->ready.notify_one();
    }
  } catch (...) {
    // Out of memory while queuing: the output simply ends here.
  }
  ::close(fd);
  {
    std::lock_guard lock(channel->mutex);
    channel->closed = true;
    channel->ready.notify_one();
  }
  std::lock_guard lock(shared->mutex);
  shared->reader_ended = true;
  shared->done_signal.notify_all();
}

void collect_shell_output(int fd, std::shared_ptr<SharedOutput> shared, LiveOutput live,
                          std::chrono::milliseconds wait) {
  try {
    auto channel = std::make_shared<ChunkChannel>();
    platform::start_detached_thread("shell output reader",
                                    [fd, channel, shared] { shell_pipe_reader(fd, channel, shared); });
    std::string pending;
    auto last_flush = Clock::now();
    for (;;) {
      std::string chunk;
      {
        std::unique_lock lock(channel->mutex);
        channel->ready.wait_for(lock, wait,
                                [&] { return !channel->chunks.empty() || channel->closed; });
        if (!channel->chunks.empty()) {
          chunk = std::move(channel->chunks.front());
          channel->chunks.pop_front();
        } else if (channel->closed) {
          break;
        }
      }
      if (chunk.empty()) {
        forward_live_output(live, pending, false);
        last_flush = Clock::now();
        continue;
      }
      shared->append(chunk);
      pending += chunk;
      if (Clock::now() - last_flush >= wait || pending.size() > kFlushAbove) {
        forward_live_output(live, pending, false);
        last_flush = Clock::now();
      }
    }
    forward_live_output(live, pending, true);
  } catch (...) {
    // Out of memory while forwarding: the caller reports what was captured. Done is still
    // signalled, since the caller waits for it once the pipe has ended.
  }
  std::lock_guard lock(shared->mutex);
  shared->done = true;
  shared->done_signal.notify_all();
}

// Waits for the collector to finish after the command ended. Only the pipe's end is
// limited by `wait`: past it something else still holds the pipe open. Once the pipe has
// ended, what the reader queued is finite and the collector never waits on the command
// again, so it is waited for to the end however long a busy machine makes it take;
// a time limit there would report a finished command as still holding its output.
bool wait_for_collector(SharedOutput& shared, std::chrono::milliseconds wait) {
  std::unique_lock lock(shared.mutex);
  if (!shared.done_signal.wait_for(lock, wait, [&] { return shared.done || shared.reader_ended; }))
    return false;
  shared.done_signal.wait(lock, [&] { return shared.done; });
  return true;
}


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
    log_event(LogLevel::kWarn, "tool_output", "",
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

// Polls the command until it exits, the front end reports a stop or the time limit passes;
// in the last two cases its whole process tree is killed.
Result<CommandEnd> wait_for_command(pid_t pid, const ToolContext& context,
                                    std::uint64_t timeout_ms, std::chrono::milliseconds poll) {
  const auto deadline = platform::saturating_deadline(Clock::now(), timeout_ms);
  CommandEnd end;
  for (;;) {
    Result<std::optional<platform::ExitStatus>> polled = platform::poll_exit(pid);
    if (!polled) return fail(polled.error());
    if (polled->has_value()) {
      end.status = **polled;
      return end;
    }
    if (context.ui && context.ui->cancelled()) {
      end.status = platform::kill_process_tree(pid);
      end.stopped = true;
      return end;
    }
    if (Clock::now() >= deadline) {
      end.status = platform::kill_process_tree(pid);
      end.timed_out = true;
      return end;
    }
    std::this_thread::sleep_for(poll);
  }
}

// The captured output as text: the ring's last kRingBytes bytes starting on a whole
// character, and the length of all the output in the same measure.
struct CapturedText {
  std::string text;
  std::uint64_t length = 0;
};

CapturedText captured_text(SharedOutput& shared) {
  std::string raw;
  std::uint64_t total = 0;
  {
    std::lock_guard lock(shared.mutex);
    std::string_view ring = shared.ring;
    if (ring.size() > kRingBytes) ring = ring.substr(ring.size() - kRingBytes);
    raw.assign(ring);
    total = shared.total;
  }
  std::size_t dropped_bytes = total - raw.size();
  std::string_view kept_raw = raw;
  if (dropped_bytes > 0) {
    // The ring may begin inside a character; start on the next one.
    std::size_t skip = 0;
    while (skip < kept_raw.size() && skip < 3 &&
           (static_cast<unsigned char>(kept_raw[skip]) & 0xC0) == 0x80)
      ++skip;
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
    out += "[a background process is still running and holding the output; returning what was "
           "captured]\n";
  }
  const std::uint64_t kept =
      options.kept_bytes ? *options.kept_bytes : kept_tail_size(platform::env_text("KELM_MAX_TOOL_BYTES"));
  const std::string& text = captured.text;
  if (captured.length > kept) {
    out += "[output truncated: showing the last " + std::to_string(kept) + " of " +
           std::to_string(captured.length) +
           " bytes. Narrow the command (grep, head, tail, awk, --format) instead of printing "
           "everything.]\n";
    out += tail_at_char_boundary(text, static_cast<std::size_t>(std::min<std::uint64_t>(kept, text.size())));
  } else {
    out += text;
  }
  return out;
}

// The tool's result: the output and, unless the command succeeded, why it did not.
ToolOutput command_result(std::string out, const CommandEnd& end, std::uint64_t timeout_ms) {
  if (end.stopped) return ToolOutput::error(out + "\n[stopped by user]");
  if (end.timed_out) return ToolOutput::error(out + "\n[timed out after " + std::to_string(timeout_ms) + " ms]");
  if (end.status && !end.status->signaled && end.status->code == 0) return ToolOutput::success(out);
  std::string code = end.status ? end.status->describe() : "unknown";
  return ToolOutput::error(out + "\n[exit code " + code + "]");
}

}  // namespace

ToolOutput run_shell_command(platform::ProcessSpec process, ToolContext& context,
                             std::uint64_t timeout_ms, const ShellRunOptions& options) {
  prepare_shell_process(process, context);
  Result<platform::Child> child = platform::spawn_process(process);
  if (!child) return ToolOutput::error("Failed to start process: " + child.error());
  if (child->stdout_fd < 0) {
    platform::kill_process_tree(child->pid);
    return ToolOutput::error("no stdout");
  }

  auto shared = std::make_shared<SharedOutput>();
  LiveOutput live;
  live.call_id = context.call_id;
  platform::start_detached_thread(
      "shell output collector", [fd = child->stdout_fd, shared, live, wait = options.collector_wait] {
        collect_shell_output(fd, shared, live, wait);
      });

  Result<CommandEnd> end = wait_for_command(child->pid, context, timeout_ms, options.poll_interval);
  if (!end) return ToolOutput::error(end.error());
  const bool drained = wait_for_collector(*shared, options.output_wait);
  return command_result(shown_output(captured_text(*shared), drained, options), *end, timeout_ms);
}

ToolOutput shell_tool(ToolContext& context, const Json& args, const ShellRunOptions& options) {
  Result<std::string_view> command = string_argument(args, "command");
  if (!command) return ToolOutput::error(command.error());
  if (auto denied = ask_permission(context, "shell", *command)) return ToolOutput::error(*denied);
  const std::uint64_t timeout_ms =
      non_negative(json_member(args, "timeout")).value_or(kShellDefaultTimeoutMs);
  platform::ProcessSpec process;
  // Both streams share one pipe (set by the runner) rather than a " 2>&1" appended to the
  // text, which would break a command ending in a comment or a here-document.
  process.argv = {"/bin/sh", "-c", std::string(*command)};
  return run_shell_command(std::move(process), context, timeout_ms, options);
}

}  // namespace velmora::harness
