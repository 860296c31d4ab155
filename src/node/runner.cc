// One job through one worker process: checks, workspace, run folder, command line and
// environment, start; then the worker's output, the time limit and the outcome.
#include "node/runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/file_io.h"
#include "base/utf8.h"
#include "core/home.h"
#include "node/policy.h"
#include "node/providers.h"
#include "node/run_folder.h"
#include "node/run_process.h"
#include "node/util.h"
#include "node/worker_files.h"
#include "platform/env.h"
#include "platform/process.h"

namespace velmora::node {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::size_t kReadBuffer = 8 * 1024;
constexpr std::size_t kStartTaskChars = 2000;
constexpr std::size_t kLogLineChars = 500;
constexpr std::size_t kStderrKeepAbove = 4000;
constexpr std::size_t kStderrKeep = 3000;
constexpr std::size_t kStderrQuoteChars = 800;
constexpr const char* kDefaultPath = "/usr/local/bin:/usr/bin:/bin";
constexpr const char* kEmptyAnswerError =
    "the agent finished without writing an answer (empty reply from the model)";

std::string trimmed(std::string_view text) { return std::string(trim(text)); }

proto::Outcome fail_run(EventLog& log, std::string message) {
  proto::Outcome outcome;
  outcome.error = std::move(message);
  log.append(error_event(outcome.error));
  return outcome;
}

bool valid_session_id(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  for (unsigned char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// An agent id names its default workspace inside the workspaces folder only when it is
// one plain name; anything else could point the worker at another folder.
bool plain_path_component(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

bool is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string canonical_or_same(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return path;
  std::string out(resolved);
  std::free(resolved);
  return out;
}

// Empty: listed, and nothing in it but the worker's own ".kelmharness" folder.
bool folder_is_empty(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return false;
  bool empty = true;
  while (struct dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == ".." || name == ".kelmharness") continue;
    empty = false;
    break;
  }
  ::closedir(dir);
  return empty;
}

// The shortest decimal text that reads back as the same number: 1.0 gives "1".
std::string shortest_decimal(double value) {
  char buffer[64];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  if (error != std::errc()) return std::to_string(value);
  return std::string(buffer, end);
}

// ssh.json and mcp.json hold secrets; they exist only while the worker may read them.
class SecretFiles {
 public:
  explicit SecretFiles(int folder_fd) : folder_fd_(folder_fd) {}
  ~SecretFiles() {
    for (const std::string& name : names_) ::unlinkat(folder_fd_, name.c_str(), 0);
  }
  void add(std::string name) { names_.push_back(std::move(name)); }

 private:
  int folder_fd_;
  std::vector<std::string> names_;
};

// The values of mcp.json and ssh.json that are secrets (the same the worker hides in its
// own log): MCP headers and environment values, SSH passwords, and the provider's key.
std::vector<std::string> secrets_of(const Json& mcp_servers, const Json* ssh,
                                    const proto::Provider& provider) {
  std::vector<std::string> secrets;
  auto take_strings = [&](const Json& map) {
    if (!map.is_object()) return;
    for (const Json& value : map) {
      if (value.is_string() && value.get_ref<const std::string&>().size() >= kMinSecretBytes)
        secrets.push_back(value.get<std::string>());
    }
  };
  if (mcp_servers.is_object()) {
    for (const Json& server : mcp_servers) {
      if (!server.is_object()) continue;
      take_strings(json_member(server, "headers"));
      take_strings(json_member(server, "env"));
    }
  }
  if (ssh != nullptr && json_member(*ssh, "servers").is_array()) {
    for (const Json& server : json_member(*ssh, "servers")) {
      std::string password(json_str(server, "password"));
      if (password.size() >= kMinSecretBytes) secrets.push_back(std::move(password));
    }
  }
  if (provider.api_key.size() >= kMinSecretBytes) secrets.push_back(provider.api_key);
  return secrets;
}

// The roots a workspace must lie in: the policy's, or the node's workspaces folder.
Status check_workspace_roots(const std::string& home, const std::string& workspace) {
  Result<NodePolicy> policy = load_policy(home);
  if (!policy) return fail(policy.error());
  std::vector<std::string> roots = policy->allowed_workspace_roots;
  if (roots.empty()) roots.push_back(core::workspaces_dir(home));
  if (is_inside_allowed_roots(workspace, roots)) return {};
  return fail("the folder " + normalize_for_roots(workspace) +
              " is outside the folders this node allows (" + join_texts(roots, ", ") + ")");
}

// ---------------------------------------------------------------------------------------
// Reading the worker's streams.

// Splits bytes into lines ("\n" ends a line, a "\r" before it is dropped). Bytes that are
// not UTF-8 are decoded lossily, so one bad byte never ends the reading of a stream.
class LineSplitter {
 public:
  // keep_tail > 0 bounds an unfinished line to its last bytes (only the end matters).
  // max_line > 0 keeps at most that many bytes of one line (the rest is dropped).
  explicit LineSplitter(std::size_t keep_tail = 0, std::size_t max_line = 0)
      : keep_tail_(keep_tail), max_line_(max_line) {}

  template <class F>
  void feed(const char* data, std::size_t size, F&& on_line) {
    std::size_t from = 0;
    for (std::size_t i = 0; i < size; ++i) {
      if (data[i] != '\n') continue;
      keep(data + from, i - from);
      from = i + 1;
      on_line(take());
    }
    keep(data + from, size - from);
    if (keep_tail_ > 0 && pending_.size() > 2 * keep_tail_)
      pending_.erase(0, pending_.size() - keep_tail_);
  }

  template <class F>
  void finish(F&& on_line) {
    if (!pending_.empty()) on_line(take());
  }

  // Whether the line last handed out was cut at max_line.
  bool last_line_cut() const { return last_cut_; }

 private:
  void keep(const char* data, std::size_t size) {
    if (max_line_ > 0 && pending_.size() + size > max_line_) {
      pending_.append(data, max_line_ - std::min(max_line_, pending_.size()));
      cut_ = true;
      return;
    }
    pending_.append(data, size);
  }

  std::string take() {
    last_cut_ = cut_;
    cut_ = false;
    std::string line = std::move(pending_);
    pending_.clear();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!is_valid_utf8(line)) line = utf8_lossy(line);
    return line;
  }

  std::size_t keep_tail_;
  std::size_t max_line_;
  bool cut_ = false;
  bool last_cut_ = false;
  std::string pending_;
};

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// What the pump, the collector and the watchdog share for one worker.
struct WorkerWatch {
  std::mutex stderr_mutex;
  std::string stderr_tail;  // guarded by stderr_mutex

  std::mutex stop_mutex;
  std::condition_variable stop_changed;
  std::atomic<bool> stop{false};  // ends the watchdog: the worker has ended
  std::atomic<bool> timed_out{false};
  std::atomic<bool> waiting{false};  // an approval wait is under way
  std::atomic<bool> abandon_stderr{false};

  void stop_watchdog() {
    {
      std::lock_guard<std::mutex> lock(stop_mutex);
      stop.store(true);
    }
    stop_changed.notify_all();
  }
};

void add_stderr_line(WorkerWatch& watch, const std::string& line) {
  std::lock_guard<std::mutex> lock(watch.stderr_mutex);
  std::string& tail = watch.stderr_tail;
  tail += line;
  tail += '\n';
  if (tail.size() > kStderrKeepAbove) tail = std::string(tail_at_char_boundary(tail, kStderrKeep));
}

// Keeps the end of the worker's standard error; tells the pump through `done_fd` when the
// stream has ended (or was given up).
void stderr_tail(WorkerWatch& watch, int fd, int done_fd) {
  try {
    LineSplitter lines(kReadBuffer);
    char buffer[kReadBuffer];
    auto keep = [&](std::string line) { add_stderr_line(watch, line); };
    for (;;) {
      if (watch.abandon_stderr.load()) break;
      pollfd p{fd, POLLIN, 0};
      int ready = ::poll(&p, 1, 100);
      if (ready < 0 && errno != EINTR) break;
      if (ready <= 0) continue;
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) break;
      lines.feed(buffer, static_cast<std::size_t>(n), keep);
    }
    lines.finish(keep);
  } catch (...) {
    // Only the tail is lost; the run's outcome does not depend on it.
  }
  ::close(fd);
  char done = 1;
  ssize_t ignored = ::write(done_fd, &done, 1);
  (void)ignored;
}

bool over_limit(milliseconds effective, std::uint64_t limit_secs) {
  if (limit_secs > static_cast<std::uint64_t>(LLONG_MAX) / 1000) return false;
  return effective.count() > static_cast<long long>(limit_secs * 1000);
}

void timeout_watchdog(WorkerWatch& watch, RunHandle& handle, Clock::time_point start,
                      std::uint64_t limit_secs) {
  try {
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(watch.stop_mutex);
        if (watch.stop_changed.wait_for(lock, milliseconds(100), [&] { return watch.stop.load(); }))
          return;
      }
      // Time does not run while the run waits for a person's answer.
      if (watch.waiting.load() || approval_pending(handle)) continue;
      const std::uint64_t waited = handle.waited_ms.load();
      const auto elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
      const auto elapsed_ms = static_cast<std::uint64_t>(elapsed.count());
      const milliseconds effective(elapsed_ms > waited ? elapsed_ms - waited : 0);
      if (over_limit(effective, limit_secs)) {
        watch.timed_out.store(true);
        kill_worker_tree(handle);
        return;
      }
    }
  } catch (...) {
    // A watchdog that cannot run leaves the run to end by itself or by a cancel.
  }
}

struct PumpState {
  bool ok = false;
  std::string output;
  std::string error;
  std::string session;
  std::uint64_t steps = 0;
  bool error_sent = false;
};

std::uint64_t steps_of(const Json& line) {
  const Json& steps = json_member(line, "steps");
  if (steps.is_number_unsigned()) return steps.get<std::uint64_t>();
  if (steps.is_number_integer()) {
    auto value = steps.get<std::int64_t>();
    return value < 0 ? 0 : static_cast<std::uint64_t>(value);
  }
  return 0;
}

void write_reply(int stdin_fd, const std::string& reply) {
  if (stdin_fd < 0) return;
  // A worker that no longer reads takes its end of input as "no".
  (void)write_all(stdin_fd, to_json_text(Json{{"reply", reply}}) + "\n");
}

// One line of the worker's standard output.
void handle_worker_line(const std::string& line, bool cut, const RunContext& context,
                        WorkerWatch& watch, int stdin_fd, PumpState& state) {
  EventLog& log = *context.log;
  if (cut) {
    log.append(Json{{"type", "log"},
                    {"text", truncate_chars(line, kLogLineChars) +
                                 " [the node cut this line: it was longer than its limit of " +
                                 std::to_string(kMaxWorkerLine) + " bytes]"}});
    return;
  }
  std::optional<Json> parsed = parse_json(line);
  if (!parsed) {
    log.append(Json{{"type", "log"}, {"text", truncate_chars(line, kLogLineChars)}});
    return;
  }
  Json& value = *parsed;
  std::string type;
  if (value.is_object()) {
    auto it = value.find("type");
    if (it != value.end() && it->is_string()) type = it->get<std::string>();
  }
  if (type == "ask") {
    std::string reply =
        handle_approval_request(log, *context.handle, value, context.spec, &watch.waiting);
    write_reply(stdin_fd, reply);
  } else if (type == "done") {
    state.output = std::string(json_str(value, "output"));
    state.steps = steps_of(value);
    if (trim(state.output).empty()) {
      state.error = kEmptyAnswerError;
      state.error_sent = true;
      log.append(error_event(state.error));
    } else {
      state.ok = true;
      log.append(Json{{"type", "done"}, {"steps", state.steps}});
    }
  } else if (type == "error") {
    const Json& message = json_member(value, "message");
    state.error = explain_model_error(message.is_string() ? message.get<std::string>()
                                                          : std::string("worker error"));
    state.steps = steps_of(value);
    state.error_sent = true;
    log.append(error_event(state.error));
  } else if (type == "session") {
    state.session = std::string(json_str(value, "id"));
    log.append(std::move(value));
  } else {
    log.append(std::move(value));
  }
}

std::string exit_status_text(const std::optional<platform::ExitStatus>& status) {
  if (!status) return "";
  if (status->signaled) return "signal " + std::to_string(status->signal);
  return "exit code: " + std::to_string(status->code);
}

// Reads the worker's output until the worker has ended and both of its streams are
// closed, then reaps it and completes the outcome. Streams that a left-over descendant
// keeps open get a short grace after the worker's end; then what is left of the worker's
// tree is killed, and a stream that still stays open is given up.
proto::Outcome follow_worker(const RunContext& context, platform::Child child,
                             Clock::time_point start) {
  RunHandle& handle = *context.handle;
  WorkerWatch watch;
  PumpState state;

  int done_pipe[2] = {-1, -1};
  if (::pipe2(done_pipe, O_CLOEXEC) != 0) done_pipe[0] = done_pipe[1] = -1;
  int exit_fd = platform::open_exit_watch(child.pid);

  std::thread collector;
  bool collector_done = true;
  if (child.stderr_fd >= 0 && done_pipe[0] >= 0) {
    collector_done = false;
    collector = std::thread(stderr_tail, std::ref(watch), child.stderr_fd, done_pipe[1]);
  } else {
    close_fd(child.stderr_fd);
  }
  std::thread watchdog(timeout_watchdog, std::ref(watch), std::ref(handle), start,
                       context.spec.timeout_secs);

  const milliseconds grace = run_timings().stderr_close_grace;
  LineSplitter lines(0, kMaxWorkerLine);
  bool exited = false;
  bool remnants_killed = false;
  Clock::time_point exited_at{}, killed_at{};
  char buffer[kReadBuffer];
  auto on_line = [&](std::string line) {
    handle_worker_line(line, lines.last_line_cut(), context, watch, child.stdin_fd, state);
  };
  auto end_stdout = [&] {
    lines.finish(on_line);
    close_fd(child.stdout_fd);
    close_fd(child.stdin_fd);
  };

  while (child.stdout_fd >= 0 || !exited || !collector_done) {
    const auto now = Clock::now();
    if (exited && (child.stdout_fd >= 0 || !collector_done)) {
      if (!remnants_killed && now >= exited_at + grace) {
        kill_worker_tree(handle);
        remnants_killed = true;
        killed_at = now;
      } else if (remnants_killed && now >= killed_at + grace) {
        // Something outside the worker's tree holds the pipes; stop listening to it.
        if (child.stdout_fd >= 0) end_stdout();
        watch.abandon_stderr.store(true);
      }
    }
    pollfd fds[3];
    nfds_t count = 0;
    int out_at = -1, exit_at = -1, done_at = -1;
    if (child.stdout_fd >= 0) {
      out_at = static_cast<int>(count);
      fds[count++] = {child.stdout_fd, POLLIN, 0};
    }
    if (!exited && exit_fd >= 0) {
      exit_at = static_cast<int>(count);
      fds[count++] = {exit_fd, POLLIN, 0};
    }
    if (!collector_done) {
      done_at = static_cast<int>(count);
      fds[count++] = {done_pipe[0], POLLIN, 0};
    }
    int ready = ::poll(fds, count, 100);
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0 && out_at >= 0 && fds[out_at].revents != 0) {
      ssize_t n = ::read(child.stdout_fd, buffer, sizeof buffer);
      if (n > 0) {
        lines.feed(buffer, static_cast<std::size_t>(n), on_line);
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        end_stdout();
      }
    }
    if (ready > 0 && done_at >= 0 && fds[done_at].revents != 0) collector_done = true;
    if (!exited && ((exit_at >= 0 && fds[exit_at].revents != 0) ||
                    (exit_fd < 0 && platform::child_has_ended(child.pid)))) {
      exited = true;
      exited_at = Clock::now();
      watch.stop_watchdog();
    }
  }
  if (child.stdout_fd >= 0) end_stdout();
  close_fd(child.stdin_fd);
  // Whatever the worker left behind in its group or session ends with the run (under the
  // shepherd its whole tree has ended already).
  kill_worker_tree(handle);
  watch.stop_watchdog();
  watch.abandon_stderr.store(true);
  watchdog.join();
  if (collector.joinable()) collector.join();
  close_fd(exit_fd);
  close_fd(done_pipe[0]);
  close_fd(done_pipe[1]);

  {
    // From here on no kill may use this id: once reaped it can belong to anyone.
    std::lock_guard<std::mutex> lock(handle.kill_mutex);
    handle.pid.store(0);
  }
  std::optional<platform::ExitStatus> status = platform::wait_exit(child.pid, milliseconds(10000));

  proto::Outcome outcome;
  outcome.cancelled = handle.cancelled.load();
  outcome.timed_out = watch.timed_out.load();
  outcome.ok = state.ok;
  outcome.error = state.error;
  if (outcome.cancelled) {
    outcome.ok = false;
    outcome.error = "cancelled";
  } else if (outcome.timed_out) {
    outcome.ok = false;
    outcome.error = "timed out after " + std::to_string(context.spec.timeout_secs) + "s";
  } else if (!outcome.ok && outcome.error.empty()) {
    std::string tail;
    {
      std::lock_guard<std::mutex> lock(watch.stderr_mutex);
      tail = trimmed(watch.stderr_tail);
    }
    outcome.error = "worker exited unexpectedly (" + exit_status_text(status) + ")" +
                    (tail.empty() ? "" : ": " + truncate_chars(tail, kStderrQuoteChars));
  }
  if (!outcome.ok && !outcome.error.empty() && !state.error_sent)
    context.log->append(error_event(outcome.error));
  // Secrets a peer echoed back never reach the console or the server through the result.
  outcome.output = redact_texts(std::move(state.output), context.log->secrets());
  outcome.error = redact_texts(std::move(outcome.error), context.log->secrets());
  outcome.session = std::move(state.session);
  outcome.steps = state.steps;
  return outcome;
}

std::string start_failure(const std::string& program, const std::string& error) {
  std::string hint;
  if (error == system_error_text(ENOENT))
    hint = " (the worker program was not found: build velmora-worker or name it with "
           "VELMORA_WORKER)";
  return "cannot start " + program + ": " + error + hint;
}

}  // namespace

proto::Outcome refuse_run(EventLog& log, std::string message) {
  return fail_run(log, std::move(message));
}

RunTimings& run_timings() {
  static RunTimings timings;
  return timings;
}

std::string choose_workspace(const std::string& home, const proto::AgentSpec& spec) {
  std::string configured = trimmed(spec.workspace);
  if (!configured.empty()) return configured;
  return join_path(core::workspaces_dir(home), spec.id);
}

std::vector<std::string> build_worker_args(const proto::AgentSpec& spec,
                                           const proto::Provider& provider,
                                           const std::string& workspace,
                                           const std::string& run_dir,
                                           const std::optional<std::string>& session) {
  std::vector<std::string> args = {"--json", "--root", workspace, "--provider", provider.kind};
  std::string model = trimmed(spec.model);
  if (model.empty()) model = trimmed(provider.model);
  if (!model.empty()) args.insert(args.end(), {"--model", model});
  args.insert(args.end(), {"--system-file", join_path(run_dir, "system.md"), "--prompt-file",
                           join_path(run_dir, "task.md"), "--max-steps",
                           std::to_string(spec.max_steps)});
  if (!spec.tools.empty()) args.insert(args.end(), {"--tools", join_texts(spec.tools, ",")});
  if (!spec.ssh_servers.empty())
    args.insert(args.end(), {"--ssh-config", join_path(run_dir, "ssh.json")});
  if (spec.approval == "auto") args.push_back("--yes");
  if (session) args.insert(args.end(), {"--session", *session});
  return args;
}

std::vector<std::pair<std::string, std::string>> build_worker_env(const RunContext& context,
                                                                  const std::string& workspace,
                                                                  const std::string& run_dir) {
  const proto::AgentSpec& spec = context.spec;
  const bool sandboxed = spec.sandbox == "bwrap";
  std::vector<std::pair<std::string, std::string>> env;
  for (const char* name : {"TEMP", "TMP", "TMPDIR"}) {
    if (const char* value = ::getenv(name)) env.emplace_back(name, value);
  }
  env.emplace_back("PATH", platform::env_text("PATH").value_or(kDefaultPath));
  std::string home = workspace;
  if (!sandboxed) {
    if (auto value = platform::env_text("HOME")) {
      home = *value;
    } else if (auto profile = platform::env_text("USERPROFILE")) {
      home = *profile;
    }
  }
  env.emplace_back("HOME", home);
  env.emplace_back("LANG", "C.UTF-8");
  env.emplace_back("TERM", "dumb");
  if (auto tz = platform::env_text("TZ")) env.emplace_back("TZ", *tz);
  env.emplace_back("KELM_CONFIG", join_path(run_dir, "no-config.json"));
  env.emplace_back("KELM_MCP_CONFIG", join_path(run_dir, "mcp.json"));
  env.emplace_back("KELM_LOG_FILE", join_path(join_path(run_dir, "out"), "worker.log"));
  for (auto& variable : worker_env_for_provider(context.provider)) env.push_back(variable);
  if (spec.tool_output_limit)
    env.emplace_back("KELM_MAX_TOOL_BYTES", std::to_string(*spec.tool_output_limit));
  if (spec.temperature) env.emplace_back("KELM_TEMPERATURE", shortest_decimal(*spec.temperature));
  if (!spec.reasoning_effort.empty())
    env.emplace_back("KELM_REASONING_EFFORT", spec.reasoning_effort);
  if (!sandboxed && any_ssh_agent_auth(spec.ssh_servers)) {
    if (auto sock = platform::env_text("SSH_AUTH_SOCK")) env.emplace_back("SSH_AUTH_SOCK", *sock);
  }
  return env;
}

proto::Outcome run_job(const RunContext& context) {
  platform::ignore_sigpipe();  // a worker that dies must not take us with it on a reply
  EventLog& log = *context.log;
  RunHandle& handle = *context.handle;
  const proto::AgentSpec& spec = context.spec;
  const proto::Provider& provider = context.provider;

  if (context.session && !valid_session_id(*context.session))
    return fail_run(log, "invalid session id");
  if (trim(spec.model).empty() && trim(provider.model).empty() && provider.kind == "openai")
    return fail_run(log, "no model name: set one on the agent, or a default model on its provider '" +
                             provider.id + "' (Velmora > Providers)");

  // Workspace.
  std::string workspace;
  const std::string project = context.workspace ? trimmed(*context.workspace) : "";
  if (!project.empty()) {
    if (project[0] != '/' || !is_directory(project))
      return fail_run(log, "project folder '" + project +
                               "' must be an existing absolute directory");
    workspace = project;
  } else {
    if (trim(spec.workspace).empty() && !plain_path_component(spec.id))
      return fail_run(log, "the agent id '" + spec.id +
                               "' cannot name a workspace folder: it must be one plain folder "
                               "name (not empty, not \".\" or \"..\", and without \"/\")");
    workspace = choose_workspace(context.home, spec);
  }
  // Checked before anything is created and again once links are resolved.
  if (Status inside = check_workspace_roots(context.home, workspace); !inside)
    return fail_run(log, inside.error());
  if (Status made = create_directories(workspace, 0700); !made)
    return fail_run(log, "workspace " + workspace + ": " + made.error());
  workspace = canonical_or_same(workspace);
  if (Status inside = check_workspace_roots(context.home, workspace); !inside)
    return fail_run(log, inside.error());
  const bool workspace_empty = folder_is_empty(workspace);

  // Run folder: owner-only, since it receives the secret files below; opened without
  // following links and written only through its descriptor.
  Result<FolderFd> folder =
      open_own_folder(parent_path(context.run_dir), file_name(context.run_dir), true);
  if (!folder) return fail_run(log, "run dir: " + folder.error());
  const int folder_fd = folder->get();
  if (Result<FolderFd> out = open_own_subfolder(folder_fd, context.run_dir, "out", true); !out)
    return fail_run(log, "run dir: " + out.error());
  const std::string run_dir = canonical_or_same(context.run_dir);

  if (Status written = write_file_in(folder_fd, run_dir, "system.md", spec.prompt); !written)
    return fail_run(log, "system.md: " + written.error());
  if (Status written = write_file_in(folder_fd, run_dir, "task.md", context.task); !written)
    return fail_run(log, "task.md: " + written.error());

  SecretFiles secrets(folder_fd);
  Expanded mcp = expand_mcp_servers(spec.mcp_servers);
  if (!mcp.missing.empty())
    return fail_run(log, "MCP config uses " + format_missing_names(mcp.missing) +
                             " but Velmora has no such environment variable. Export it before "
                             "starting Velmora.");
  secrets.add("mcp.json");
  const std::string mcp_text = to_json_text(build_mcp_json(mcp.value));
  if (Status written = write_file_in(folder_fd, run_dir, "mcp.json", mcp_text); !written)
    return fail_run(log, "mcp.json: " + written.error());

  const bool sandboxed = spec.sandbox == "bwrap";
  Json ssh_value;
  if (!spec.ssh_servers.empty()) {
    if (Status known = core::ensure_known_hosts_file(context.home); !known)
      return fail_run(log, "known_hosts: " + known.error());
    Expanded ssh = build_ssh_config(spec.ssh_servers, core::known_hosts_path(context.home));
    if (!ssh.missing.empty())
      return fail_run(log, "An SSH server uses a password from " + format_missing_names(ssh.missing) +
                               " but Velmora has no such environment variable. Export it before "
                               "starting Velmora, or enter the password in the agent.");
    ssh.value["sandboxed"] = sandboxed;
    secrets.add("ssh.json");
    const std::string ssh_text = to_json_text(ssh.value);
    if (Status written = write_file_in(folder_fd, run_dir, "ssh.json", ssh_text); !written)
      return fail_run(log, "ssh.json: " + written.error());
    ssh_value = std::move(ssh.value);
  }
  log.set_secrets(secrets_of(mcp.value, ssh_value.is_null() ? nullptr : &ssh_value, provider));

  // Program and command line.
  const std::string worker = core::worker_program_path();
  std::vector<std::string> argv;
  if (sandboxed) {
    if (!bwrap_usable()) return fail_run(log, bwrap_unusable_error());
    argv = bwrap_args(spec, workspace, worker, run_dir, core::known_hosts_path(context.home));
  }
  argv.push_back(worker);
  for (std::string& arg : build_worker_args(spec, provider, workspace, run_dir, context.session))
    argv.push_back(std::move(arg));
  if (context.raw_tool_output) argv.push_back("--stop-after-tools");

  // Under the shepherd a missing program could only be told after it started; say it here
  // in the same words as a failed start.
  if (!shepherd_program().empty() && argv.front().find('/') != std::string::npos &&
      ::access(argv.front().c_str(), X_OK) != 0)
    return fail_run(log, start_failure(argv.front(), system_error_text(errno)));

  platform::ProcessSpec process;
  process.argv = shepherd_argv(argv);
  process.working_dir = workspace;
  process.clear_environment = true;
  process.set_environment = build_worker_env(context, workspace, run_dir);
  process.stdin_mode = platform::Stream::kPipe;
  process.stdout_mode = platform::Stream::kPipe;
  process.stderr_mode = platform::Stream::kPipe;

  log.append(Json{{"type", "start"},
                  {"agent", spec.id},
                  {"model", spec.model},
                  {"provider", provider.id},
                  {"workspace", workspace},
                  {"sandbox", spec.sandbox},
                  {"approval", spec.approval},
                  {"task", truncate_chars(context.task, kStartTaskChars)}});
  for (const std::string& warning : bwrap_ssh_warnings(spec.sandbox, spec.ssh_servers))
    log.append(note_event("Warning: " + warning));
  if (sandboxed && !spec.ssh_servers.empty() && !spec.network)
    log.append(note_event(
        "Warning: this agent has SSH servers but the sandbox has no network, so it cannot reach "
        "them. Allow network in the agent's sandbox settings."));
  if (workspace_empty)
    log.append(note_event("Warning: the workspace folder " + workspace +
                          " is empty, so the agent has no files to work on. To work on your "
                          "project, set the Project folder for this run (or the agent's "
                          "workspace)."));

  const Clock::time_point start = Clock::now();
  Result<platform::Child> child = platform::spawn_process(process);
  if (!child) {
    if (process.argv.front() != argv.front())
      return fail_run(log, "cannot start the run shepherd " + process.argv.front() + ": " +
                               child.error());
    return fail_run(log, start_failure(argv.front(), child.error()));
  }

  // Stored before the cancel flag is read: a cancel either sees the id and kills the tree
  // itself or has set the flag that is read here.
  handle.pid.store(static_cast<std::uint32_t>(child->pid));
  if (handle.cancelled.load()) kill_worker_tree(handle);
  // Kept so that a daemon started after a crash can end this tree before it reports the
  // run; without the record a stale worker would go on unseen.
  if (std::optional<ProcessIdentity> identity = identify_process(child->pid)) {
    if (Status kept = record_worker(folder_fd, run_dir, *identity); !kept)
      log.append(note_event("Warning: could not record the worker's identity: " + kept.error()));
  }
  return follow_worker(context, *child, start);
}

}  // namespace velmora::node
