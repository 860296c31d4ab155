#include "node/runs/toolexec.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

#include "base/file_io.h"
#include "base/text.h"
#include "base/utf8.h"
#include "core/home.h"
#include "node/runs/run_folder.h"
#include "node/store/files.h"
#include "platform/deadline.h"
#include "platform/env.h"
#include "platform/process.h"

namespace velmora::node {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kMaxLimitSecs = 3600;
constexpr int kPollStepMs = 40;
constexpr std::size_t kCommandStreamCap = 30001;
constexpr std::size_t kCommandOutputCap = 30000;
constexpr std::size_t kWorkerStreamCap = 60000;
constexpr std::size_t kExcerptChars = 200;
// After a kill the pipes normally close at once; a holder that escaped the tree (a
// double-forked daemon) must not keep the call waiting.
constexpr auto kDrainAfterKill = std::chrono::milliseconds(500);

// One captured output stream. Everything past the cap is read and dropped: closing the
// pipe early would make the child's next write raise SIGPIPE and end it with a failure
// it never had.
struct CappedPipe {
  int fd = -1;
  std::size_t cap = 0;
  std::string bytes;

  bool open() const { return fd >= 0; }
  void close_end() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  // Reads what is there; closes the end at end of data or on an error.
  void read_some() {
    char buffer[65536];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) {
      close_end();
      return;
    }
    const std::size_t room = cap - std::min(cap, bytes.size());
    bytes.append(buffer, std::min(room, static_cast<std::size_t>(n)));
  }
};

struct Captured {
  std::optional<platform::ExitStatus> status;  // nothing when it could not be reaped
  bool timed_out = false;
};

// One wait step: up to `step` for data on the open pipes.
void poll_pipes(std::vector<CappedPipe*>& pipes, std::chrono::milliseconds step) {
  std::vector<pollfd> fds;
  std::vector<CappedPipe*> owners;
  for (CappedPipe* p : pipes) {
    if (!p->open()) continue;
    fds.push_back(pollfd{p->fd, POLLIN, 0});
    owners.push_back(p);
  }
  const int ready = ::poll(fds.empty() ? nullptr : fds.data(), fds.size(),
                           static_cast<int>(std::max<std::int64_t>(step.count(), 0)));
  if (ready <= 0) return;
  for (std::size_t i = 0; i < fds.size(); ++i) {
    if (fds[i].revents != 0) owners[i]->read_some();
  }
}

bool any_open(const std::vector<CappedPipe*>& pipes) {
  return std::any_of(pipes.begin(), pipes.end(), [](const CappedPipe* p) { return p->open(); });
}

void close_all(std::vector<CappedPipe*>& pipes) {
  for (CappedPipe* p : pipes) p->close_end();
}

// Waits for the child and drains its pipes, polling every 40 ms. The time limit covers
// both: when it passes, the child's whole tree is killed, also when the child has ended
// but processes it left behind still hold its output open.
Captured wait_and_capture(pid_t pid, std::vector<CappedPipe*> pipes, std::uint64_t limit_secs) {
  const Clock::time_point start = Clock::now();
  const std::uint64_t limit_ms = limit_secs > UINT64_MAX / 1000 ? UINT64_MAX : limit_secs * 1000;
  const Clock::time_point deadline = platform::saturating_deadline(start, limit_ms);
  bool ended = false;
  Captured result;
  for (;;) {
    // The zombie stays until the end, so the tree kill can still find its group by its id.
    if (!ended) ended = platform::child_has_ended(pid);
    if (ended && !any_open(pipes)) break;
    const Clock::time_point now = Clock::now();
    if (now > deadline) {
      result.timed_out = true;
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    poll_pipes(pipes, std::min(left + std::chrono::milliseconds(1),
                               std::chrono::milliseconds(kPollStepMs)));
  }
  if (!result.timed_out) {
    result.status = platform::wait_exit(pid, std::chrono::milliseconds(1000));
    return result;
  }
  result.status = platform::kill_process_tree(pid);
  const Clock::time_point drain_until = Clock::now() + kDrainAfterKill;
  while (any_open(pipes) && Clock::now() < drain_until) {
    poll_pipes(pipes, std::chrono::milliseconds(kPollStepMs));
  }
  close_all(pipes);
  return result;
}

std::optional<std::string> raw_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::uint64_t clamp_limit(std::uint64_t timeout_secs) {
  return timeout_secs == 0 ? 1 : std::min(timeout_secs, kMaxLimitSecs);
}

std::string combine_output(const std::string& out_bytes, const std::string& err_bytes) {
  std::string output = utf8_lossy(out_bytes);
  const std::string err = utf8_lossy(err_bytes);
  if (!err.empty()) {
    if (!output.empty()) output += "\n";
    output += "[stderr]\n";
    output += err;
  }
  if (output.size() > kCommandOutputCap) {
    output.resize(cut_at_char_boundary(output, kCommandOutputCap).size());
    output += "\n[output cut]";
  }
  return output;
}

// A tool child starts from nothing of the daemon's environment but PATH and TMPDIR, with
// `home` as its HOME.
std::vector<std::pair<std::string, std::string>> tool_environment(const std::string& home) {
  std::vector<std::pair<std::string, std::string>> env = {{"PATH", child_path_value()},
                                                          {"HOME", home}};
  if (std::optional<std::string> tmp = raw_env("TMPDIR")) env.emplace_back("TMPDIR", *tmp);
  return env;
}

// The worker's one-line answer in one of its MCP modes, or the failure text.
Result<std::string> run_worker_mcp(const char* option, const Json& mcp, const std::string& tmp_dir,
                                   std::uint64_t limit_secs) {
  (void)create_directories(tmp_dir);
  const std::string call_file = join_path(tmp_dir, new_unique_id("mcpcall") + ".json");
  const std::string call_text = to_json_text(mcp);
  if (Status written = write_file_atomic_at(call_file, call_text, 0600, /*durable=*/false); !written) {
    return fail("cannot write the call file: " + written.error());
  }
  const std::string worker = core::worker_program_path();
  platform::ProcessSpec spec;
  spec.argv = {worker, option, call_file};
  spec.clear_environment = true;
  spec.set_environment = tool_environment(raw_env("HOME").value_or(""));
  spec.set_environment.emplace_back("KELM_CONFIG", replace_extension(call_file, "none"));
  spec.stdin_mode = platform::Stream::kNull;
  spec.stdout_mode = platform::Stream::kPipe;
  spec.stderr_mode = platform::Stream::kNull;

  Result<platform::Child> child = platform::spawn_process(spec);
  if (!child) {
    ::unlink(call_file.c_str());
    return fail("cannot start " + worker + ": " + child.error());
  }
  CappedPipe out{child->stdout_fd, kWorkerStreamCap, {}};
  const Captured captured = wait_and_capture(child->pid, {&out}, limit_secs);
  ::unlink(call_file.c_str());
  if (captured.timed_out) {
    return fail("the MCP server did not answer within " + std::to_string(limit_secs) + "s");
  }
  if (!is_valid_utf8(out.bytes)) return std::string();
  return std::move(out.bytes);
}

}  // namespace

std::string child_path_value() {
  return platform::env_text("PATH").value_or(platform::kDefaultPath);
}

ToolCallResult run_tool_call(const proto::ToolSpec& spec, const std::string& home) {
  const std::uint64_t limit = clamp_limit(spec.timeout_secs);
  if (spec.kind == "mcp") return mcp_call(spec.mcp, join_path(home, "tmp"), limit);
  if (spec.kind == "mcp_check") return mcp_check(spec.mcp, join_path(home, "tmp"), limit);
  if (spec.kind == "command") {
    return run_command(spec.command, join_path(home, "tool-workspaces"), limit);
  }
  return {false, "this node cannot run tool calls of kind '" + spec.kind + "'"};
}

ToolCallResult run_command(const std::string& command, const std::string& folder,
                           std::uint64_t limit_secs) {
  (void)create_directories(folder);
  platform::ProcessSpec spec;
  spec.argv = {"/bin/sh", "-c", command};
  spec.working_dir = folder;
  spec.clear_environment = true;
  spec.set_environment = tool_environment(folder);
  spec.stdin_mode = platform::Stream::kNull;
  spec.stdout_mode = platform::Stream::kPipe;
  spec.stderr_mode = platform::Stream::kPipe;

  Result<platform::Child> child = platform::spawn_process(spec);
  if (!child) return {false, "cannot start the command: " + child.error()};
  CappedPipe out{child->stdout_fd, kCommandStreamCap, {}};
  CappedPipe err{child->stderr_fd, kCommandStreamCap, {}};
  const Captured captured = wait_and_capture(child->pid, {&out, &err}, limit_secs);
  const std::string output = combine_output(out.bytes, err.bytes);

  if (captured.timed_out) {
    return {false, "timed out after " + std::to_string(limit_secs) + "s\n" + output};
  }
  if (captured.status && !captured.status->signaled && captured.status->code == 0) {
    return {true, output};
  }
  const std::string code = captured.status ? captured.status->describe() : "unknown";
  return {false, "exit code " + code + "\n" + output};
}

ToolCallResult mcp_call(const Json& mcp, const std::string& tmp_dir, std::uint64_t limit_secs) {
  Result<std::string> output = run_worker_mcp("--mcp-call", mcp, tmp_dir, limit_secs);
  if (!output) return {false, output.error()};
  std::optional<Json> value = parse_json(trim(*output));
  if (!value) {
    return {false, "the MCP call returned no result: " +
                       std::string(first_chars(*output, kExcerptChars))};
  }
  ToolCallResult result;
  if (value->is_object()) {
    const Json& ok = json_member(*value, "ok");
    result.ok = ok.is_boolean() && ok.get<bool>();
    result.text = std::string(json_str(*value, "text"));
  }
  return result;
}

ToolCallResult mcp_check(const Json& mcp, const std::string& tmp_dir, std::uint64_t limit_secs) {
  Result<std::string> output = run_worker_mcp("--mcp-check", mcp, tmp_dir, limit_secs);
  if (!output) return {false, output.error()};
  std::optional<Json> value = parse_json(trim(*output));
  if (value && value->is_object() && json_member(*value, "servers").is_array()) {
    return {true, to_json_text(*value)};
  }
  return {false,
          "the MCP check returned no report: " + std::string(first_chars(*output, kExcerptChars))};
}

}  // namespace velmora::node
