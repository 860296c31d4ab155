// Launching one job's worker: checks, workspace, run folder, command line and environment,
// start; following its output is in follow.cc.
#include "node/runs/runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "base/file_io.h"
#include "base/text.h"
#include "base/utf8.h"
#include "core/home.h"
#include "core/nodelog.h"
#include "core/proto/worker_reply.h"
#include "node/process/run_process.h"
#include "node/record/run_folder.h"
#include "node/runs/follow.h"
#include "node/runs/worker_files.h"
#include "node/store/policy.h"
#include "node/store/providers.h"
#include "platform/confinement.h"
#include "platform/env.h"
#include "platform/process.h"

namespace velmora::node {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::size_t kStartTaskChars = 2000;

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
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

bool is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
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
Status check_workspace_roots(const NodePolicy& policy, const std::string& home,
                             const std::string& workspace) {
  std::vector<std::string> roots = policy.allowed_workspace_roots;
  if (roots.empty()) roots.push_back(core::workspaces_dir(home));
  if (is_inside_allowed_roots(workspace, roots)) return {};
  return fail("the folder " + normalize_for_roots(workspace) +
              " is outside the folders this node allows (" + join_texts(roots, ", ") + ")");
}

std::string start_failure(const std::string& program, const std::string& error) {
  const bool missing = error == system_error_text(ENOENT);
  return "cannot start " + program + ": " + error + (missing ? kWorkerMissingHint : "");
}

// Under the shepherd a program that cannot be started could only be told by the shepherd's
// exit code once it runs; say it before, in the same words as a failed start. A bare name
// is looked for on PATH as the shepherd's start will look for it (the worker's PATH is
// ours).
Status check_startable(const std::string& program) {
  Result<std::string> file = platform::find_program_on_path(program);
  if (!file) return fail(start_failure(program, file.error()));
  if (::access(file->c_str(), X_OK) != 0)
    return fail(start_failure(program, system_error_text(errno)));
  return {};
}

// What can be told from the job alone, before anything is created.
Status check_job(const RunContext& context) {
  const proto::AgentSpec& spec = context.spec;
  const proto::Provider& provider = context.provider;
  if (context.session && !valid_session_id(*context.session)) return fail("invalid session id");
  if (trim(spec.model).empty() && trim(provider.model).empty() && provider.kind == "openai")
    return fail("no model name: set one on the agent, or a default model on its provider '" +
                provider.id + "' (Velmora > Providers)");
  return {};
}

// The run's workspace: the project folder given for the run, or the agent's; created, and
// inside the policy's roots before and after its links are resolved.
Result<std::string> prepare_workspace(const RunContext& context) {
  const proto::AgentSpec& spec = context.spec;
  std::string workspace;
  const std::string project = context.workspace ? trimmed(*context.workspace) : "";
  if (!project.empty()) {
    if (project[0] != '/' || !is_directory(project))
      return fail("project folder '" + project + "' must be an existing absolute directory");
    workspace = project;
  } else {
    if (trim(spec.workspace).empty() && !plain_path_component(spec.id))
      return fail("the agent id '" + spec.id +
                  "' cannot name a workspace folder: it must be one plain folder "
                  "name (not empty, not \".\" or \"..\", and without \"/\")");
    workspace = choose_workspace(context.home, spec);
  }
  // The policy is read once per job: intake hands it on, a direct caller has it read here.
  std::optional<NodePolicy> loaded;
  if (!context.policy) {
    Result<NodePolicy> read = load_policy(context.home);
    if (!read) return fail(read.error());
    loaded = std::move(*read);
  }
  const NodePolicy& policy = context.policy ? *context.policy : *loaded;
  // Checked before anything is created and again once links are resolved.
  if (Status inside = check_workspace_roots(policy, context.home, workspace); !inside)
    return fail(inside.error());
  if (Status made = create_directories(workspace, 0700); !made)
    return fail("workspace " + workspace + ": " + made.error());
  workspace = canonical_or_same(workspace);
  if (Status inside = check_workspace_roots(policy, context.home, workspace); !inside)
    return fail(inside.error());
  return workspace;
}

// The run folder: owner-only, since it receives the secret files; opened without following
// links and written only through its descriptor.
Result<FolderFd> prepare_run_folder(const RunContext& context) {
  Result<FolderFd> folder =
      open_own_folder(parent_path(context.run_dir), file_name(context.run_dir), true);
  if (!folder) return fail("run dir: " + folder.error());
  if (Result<FolderFd> out = open_own_subfolder(folder->get(), context.run_dir, "out", true); !out)
    return fail("run dir: " + out.error());
  return folder;
}

Status write_run_texts(const RunContext& context, int folder_fd, const std::string& run_dir) {
  if (Status written = write_file_in(folder_fd, run_dir, "system.md", context.spec.prompt);
      !written)
    return fail("system.md: " + written.error());
  if (Status written = write_file_in(folder_fd, run_dir, "task.md", context.task); !written)
    return fail("task.md: " + written.error());
  return {};
}

// mcp.json and, for an agent with SSH servers, ssh.json; their secrets are hidden in the
// run's log from now on.
Status write_secret_files(const RunContext& context, int folder_fd, const std::string& run_dir,
                          SecretFiles& secrets) {
  const proto::AgentSpec& spec = context.spec;
  Expanded mcp = expand_mcp_servers(spec.mcp_servers);
  if (!mcp.missing.empty())
    return fail("MCP config uses " + format_missing_names(mcp.missing) +
                " but Velmora has no such environment variable. Export it before "
                "starting Velmora.");
  secrets.add("mcp.json");
  const std::string mcp_text = to_json_text(build_mcp_json(mcp.value));
  if (Status written = write_file_in(folder_fd, run_dir, "mcp.json", mcp_text); !written)
    return fail("mcp.json: " + written.error());

  Json ssh_value;
  if (!spec.ssh_servers.empty()) {
    if (Status known = core::ensure_known_hosts_file(context.home); !known)
      return fail("known_hosts: " + known.error());
    Expanded ssh = build_ssh_config(spec.ssh_servers, core::known_hosts_path(context.home));
    if (!ssh.missing.empty())
      return fail("An SSH server uses a password from " + format_missing_names(ssh.missing) +
                  " but Velmora has no such environment variable. Export it before "
                  "starting Velmora, or enter the password in the agent.");
    ssh.value["sandboxed"] = spec.sandbox == "bwrap";
    secrets.add("ssh.json");
    const std::string ssh_text = to_json_text(ssh.value);
    if (Status written = write_file_in(folder_fd, run_dir, "ssh.json", ssh_text); !written)
      return fail("ssh.json: " + written.error());
    ssh_value = std::move(ssh.value);
  }
  context.log->set_secrets(
      secrets_of(mcp.value, ssh_value.is_null() ? nullptr : &ssh_value, context.provider));
  return {};
}

// The worker's command line.
Result<std::vector<std::string>> worker_command(const RunContext& context,
                                                const std::string& workspace,
                                                const std::string& run_dir) {
  std::vector<std::string> argv = {core::worker_program_path()};
  for (std::string& arg :
       build_worker_args(context.spec, context.provider, workspace, run_dir, context.session))
    argv.push_back(std::move(arg));
  if (context.raw_tool_output) argv.push_back("--stop-after-tools");
  if (!shepherd_program().empty()) {
    if (Status startable = check_startable(argv.front()); !startable)
      return fail(startable.error());
  }
  return argv;
}

// The programs the sandbox lets the job start itself with: the worker, found on the worker's
// PATH as its start will find it, and the run shepherd; each as named and with its links
// resolved.
std::vector<std::string> job_programs(const std::string& worker) {
  std::vector<std::string> programs;
  for (const std::string& program : {worker, shepherd_program()}) {
    if (program.empty()) continue;
    Result<std::string> file = platform::find_program_on_path(program);
    const std::string named = file ? *file : program;
    // A link in /proc (the daemon's own program) is granted through what it names.
    if (!named.starts_with("/proc/")) programs.push_back(named);
    if (std::string real = canonical_or_same(named); real != named) programs.push_back(real);
  }
  return programs;
}

// The folders the node's programs live in: the daemon's own and each of `programs`.
std::vector<std::string> program_folders(const std::vector<std::string>& programs) {
  std::vector<std::string> folders;
  char self[4096];
  if (const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1); n > 0)
    folders.push_back(parent_path(std::string_view(self, static_cast<std::size_t>(n))));
  for (const std::string& program : programs) folders.push_back(parent_path(program));
  return folders;
}

// Said once in the node's log: every job is refused alike until the daemon starts again.
void log_no_sandbox_once() {
  static std::atomic<bool> said{false};
  if (!said.exchange(true)) core::log_warn("jobs cannot run: " + no_sandbox_error());
}

// The job's sandbox (sandbox.cc), or the run's error where it cannot be had.
Result<platform::Confinement> job_sandbox(const RunContext& context, const JobPlace& place) {
  if (Status placed = check_job_place(place); !placed) return fail(placed.error());
  if (platform::confinement_kind() == platform::ConfinementKind::kNone) {
    log_no_sandbox_once();
    return fail(no_sandbox_error());
  }
  return job_confinement(context.spec, place);
}

platform::ProcessSpec worker_process(const RunContext& context,
                                     const std::vector<std::string>& argv,
                                     const std::string& workspace, const std::string& run_dir,
                                     const std::string& temp) {
  platform::ProcessSpec process;
  process.argv = shepherd_argv(argv);
  process.working_dir = workspace;
  process.clear_environment = true;
  process.set_environment = build_worker_env(context, workspace, run_dir);
  // The job's own temporary folder, which the sandbox shows: not the daemon's.
  std::erase_if(process.set_environment, [](const auto& entry) { return entry.first == "TMPDIR"; });
  process.set_environment.emplace_back("TMPDIR", temp);
  process.stdin_mode = platform::Stream::kPipe;
  process.stdout_mode = platform::Stream::kPipe;
  process.stderr_mode = platform::Stream::kPipe;
  return process;
}

// The start event and the warnings the run's console shows before the worker's output.
void log_start(const RunContext& context, const std::string& workspace, bool workspace_empty) {
  EventLog& log = *context.log;
  const proto::AgentSpec& spec = context.spec;
  log.append(Json{{"type", "start"},
                  {"agent", spec.id},
                  {"model", spec.model},
                  {"provider", context.provider.id},
                  {"workspace", workspace},
                  {"sandbox", spec.sandbox},
                  {"approval", spec.approval},
                  {"task", truncate_chars(context.task, kStartTaskChars)}});
  for (const std::string& warning : bwrap_ssh_warnings(spec.sandbox, spec.ssh_servers))
    log.append(note_event("Warning: " + warning));
  if (spec.sandbox == "bwrap" && !spec.ssh_servers.empty() && !spec.network)
    log.append(note_event(
        "Warning: this agent has SSH servers but the sandbox has no network, so it cannot reach "
        "them. Allow network in the agent's sandbox settings."));
  if (workspace_empty)
    log.append(note_event("Warning: the workspace folder " + workspace +
                          " is empty, so the agent has no files to work on. To work on your "
                          "project, set the Project folder for this run (or the agent's "
                          "workspace)."));
}

// The started worker's id, where a cancel and a later daemon can find it.
void note_worker(const RunContext& context, int folder_fd, const std::string& run_dir, pid_t pid) {
  RunHandle& handle = *context.handle;
  // Stored before the cancel flag is read: a cancel either sees the id and kills the tree
  // itself or has set the flag that is read here.
  handle.pid.store(static_cast<std::uint32_t>(pid));
  if (handle.cancel.requested()) kill_worker_tree(handle);
  // Kept so that a daemon started after a crash can end this tree before it reports the
  // run; without the record a stale worker would go on unseen.
  if (std::optional<ProcessIdentity> identity = identify_process(pid)) {
    if (Status kept = record_worker(folder_fd, run_dir, *identity); !kept)
      context.log->append(
          note_event("Warning: could not record the worker's identity: " + kept.error()));
  }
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
                                           const std::string& workspace, const std::string& run_dir,
                                           const std::optional<std::string>& session) {
  std::vector<std::string> args = {"--json", "--root", workspace, "--provider", provider.kind};
  std::string model = trimmed(spec.model);
  if (model.empty()) model = trimmed(provider.model);
  if (!model.empty()) args.insert(args.end(), {"--model", model});
  args.insert(args.end(),
              {"--system-file", join_path(run_dir, "system.md"), "--prompt-file",
               join_path(run_dir, "task.md"), "--max-steps", std::to_string(spec.max_steps)});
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
  env.emplace_back("PATH", platform::env_text("PATH").value_or(platform::kDefaultPath));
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
  // Outside the "ask" mode every question is answered no by policy, with no person asked:
  // the worker then tells the model why the action needed approval, not that someone refused.
  if (spec.approval != "ask") env.emplace_back(proto::kNoApproverVariable, "1");
  if (spec.tool_output_limit)
    env.emplace_back("KELM_MAX_TOOL_BYTES", std::to_string(*spec.tool_output_limit));
  if (spec.temperature) env.emplace_back("KELM_TEMPERATURE", shortest_decimal(*spec.temperature));
  if (!spec.reasoning_effort.empty())
    env.emplace_back("KELM_REASONING_EFFORT", spec.reasoning_effort);
  // The person's trust for https (a private certificate authority's bundle or hashed
  // folder) reaches the model server's client as it reaches the daemon; no secret in it.
  for (auto& variable : trust_environment()) env.push_back(std::move(variable));
  if (!sandboxed && any_ssh_agent_auth(spec.ssh_servers)) {
    if (auto sock = platform::env_text("SSH_AUTH_SOCK")) env.emplace_back("SSH_AUTH_SOCK", *sock);
  }
  return env;
}

std::vector<std::pair<std::string, std::string>> trust_environment() {
  std::vector<std::pair<std::string, std::string>> env;
  for (const char* name : kTrustVariables) {
    if (const char* value = ::getenv(name); value && *value) env.emplace_back(name, value);
  }
  return env;
}

proto::Outcome run_job(const RunContext& context) {
  platform::ignore_sigpipe();  // a worker that dies must not take us with it on a reply
  EventLog& log = *context.log;
  if (Status usable = check_job(context); !usable) return fail_run(log, usable.error());

  Result<std::string> workspace = prepare_workspace(context);
  if (!workspace) return fail_run(log, workspace.error());
  const bool workspace_empty = folder_is_empty(*workspace);

  Result<FolderFd> folder = prepare_run_folder(context);
  if (!folder) return fail_run(log, folder.error());
  const int folder_fd = folder->get();
  const std::string run_dir = canonical_or_same(context.run_dir);
  if (Status written = write_run_texts(context, folder_fd, run_dir); !written)
    return fail_run(log, written.error());
  SecretFiles secrets(folder_fd);
  if (Status written = write_secret_files(context, folder_fd, run_dir, secrets); !written)
    return fail_run(log, written.error());

  Result<std::vector<std::string>> argv = worker_command(context, *workspace, run_dir);
  if (!argv) return fail_run(log, argv.error());
  Result<platform::PrivateTempFolder> temp = platform::PrivateTempFolder::make();
  if (!temp) return fail_run(log, "temporary folder: " + temp.error());
  const std::vector<std::string> programs = job_programs(argv->front());
  const JobPlace place{canonical_or_same(context.home),
                       *workspace,
                       run_dir,
                       programs,
                       program_folders(programs),
                       canonical_or_same(temp->path()),
                       core::known_hosts_path(context.home)};
  Result<platform::Confinement> sandbox = job_sandbox(context, place);
  if (!sandbox) return fail_run(log, sandbox.error());
  platform::ProcessSpec process = worker_process(context, *argv, *workspace, run_dir, place.temp);
  process.confinement = std::move(*sandbox);
  log_start(context, *workspace, workspace_empty);
  const Clock::time_point start = Clock::now();
  Result<platform::Child> child = platform::spawn_process(process);
  // What the platform found not working on the way (a kind it fell back from) goes to the
  // node's log, once.
  if (std::string notice = platform::take_confinement_notice(); !notice.empty())
    core::log_warn(notice);
  if (!child) {
    if (process.argv.front() != argv->front())
      return fail_run(
          log, "cannot start the run shepherd " + process.argv.front() + ": " + child.error());
    return fail_run(log, start_failure(argv->front(), child.error()));
  }
  note_worker(context, folder_fd, run_dir, child->pid);
  return follow_worker(context, *child, start);
}

}  // namespace velmora::node
