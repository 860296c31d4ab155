#include "node/toolcalls/toolexec.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

#include "base/file_io.h"
#include "base/text.h"
#include "base/utf8.h"
#include "core/home.h"
#include "core/nodelog.h"
#include "core/perm/confinement/confinement_profile.h"
#include "core/perm/confinement/confinement_refusal.h"
#include "core/perm/gate.h"
#include "core/perm/paths.h"
#include "node/record/run_folder.h"
#include "node/runs/runner.h"
#include "node/store/files.h"
#include "node/store/policy.h"
#include "platform/confinement.h"
#include "platform/deadline.h"
#include "platform/env.h"
#include "platform/process.h"
#include "platform/run_child.h"

namespace velmora::node {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kMaxLimitSecs = 3600;
constexpr std::size_t kCommandStreamCap = 30001;
constexpr std::size_t kCommandOutputCap = 30000;
constexpr std::size_t kWorkerStreamCap = 60000;
constexpr std::size_t kExcerptChars = 200;
constexpr std::size_t kShownCommandChars = 160;
// After a kill the pipes normally close at once; a holder that escaped the tree (a
// double-forked daemon) must not keep the call waiting.
constexpr auto kDrainAfterKill = std::chrono::milliseconds(500);
// The time limit covers the child and whatever it left holding its output: when it passes,
// the child's whole tree is killed. Each stream keeps its first `cap` bytes.
platform::RunChildOptions limited_run(std::uint64_t limit_secs, std::size_t cap) {
  platform::RunChildOptions run;
  const std::uint64_t limit_ms = limit_secs > UINT64_MAX / 1000 ? UINT64_MAX : limit_secs * 1000;
  run.deadline = platform::saturating_deadline(Clock::now(), limit_ms);
  run.capture_cap = cap;
  run.error_capture_cap = cap;
  run.drain_after_kill = kDrainAfterKill;
  return run;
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

// The folder of a larger repository that an allowed git line would read and that holds
// this node's own files (its credential, keys and runs): the scratch folder may be part of
// a person's repository, but the server must not read the node's home through it.
std::optional<std::string> repository_holding_home(const perm::LineProfile& profile,
                                                   const std::string& home) {
  const std::string real_home = perm::real_path(home).value_or(home);
  for (const perm::GitFolders& folders : profile.git_folders) {
    if (!folders.work_tree.empty() && perm::under_folder(real_home, folders.work_tree))
      return folders.work_tree;
  }
  return std::nullopt;
}

// A command's environment, which the gate also judges its line with: nothing of the
// daemon's but PATH and TMPDIR, with `home` as its HOME.
std::vector<std::pair<std::string, std::string>> tool_environment(const std::string& home) {
  std::vector<std::pair<std::string, std::string>> env = {{"PATH", child_path_value()},
                                                          {"HOME", home}};
  if (std::optional<std::string> tmp = raw_env("TMPDIR")) env.emplace_back("TMPDIR", *tmp);
  return env;
}

// The worker's environment for an MCP call or check: a command's, with the daemon's HOME,
// KELM_CONFIG naming a file that never exists (the worker runs on its built-in settings),
// and the daemon's https trust, as a job's worker has it: the MCP server may be one reached
// over https whose certificate a private authority signed.
std::vector<std::pair<std::string, std::string>> mcp_worker_environment(
    const std::string& call_file) {
  std::vector<std::pair<std::string, std::string>> env =
      tool_environment(raw_env("HOME").value_or(""));
  env.emplace_back("KELM_CONFIG", replace_extension(call_file, "none"));
  for (auto& variable : trust_environment()) env.push_back(std::move(variable));
  return env;
}

// A program the node starts for the server: no input, only the environment given, its
// output captured (and its errors too where they belong in the answer).
platform::ProcessSpec captured_program(std::vector<std::string> argv,
                                       std::vector<std::pair<std::string, std::string>> env,
                                       bool keep_errors) {
  platform::ProcessSpec spec;
  spec.argv = std::move(argv);
  spec.clear_environment = true;
  spec.set_environment = std::move(env);
  spec.stdin_mode = platform::Stream::kNull;
  spec.stdout_mode = platform::Stream::kPipe;
  spec.stderr_mode = keep_errors ? platform::Stream::kPipe : platform::Stream::kNull;
  return spec;
}

// The worker's one-line answer in one of its MCP modes, or the failure text.
Result<std::string> run_worker_mcp(const char* option, const Json& mcp, const std::string& tmp_dir,
                                   std::uint64_t limit_secs) {
  (void)create_directories(tmp_dir);
  const std::string call_file = join_path(tmp_dir, new_unique_id("mcpcall") + ".json");
  const std::string call_text = to_json_text(mcp);
  if (Status written = write_file_atomic_at(call_file, call_text, 0600, /*durable=*/false);
      !written) {
    return fail("cannot write the call file: " + written.error());
  }
  const std::string worker = core::worker_program_path();
  const platform::ProcessSpec spec = captured_program(
      {worker, option, call_file}, mcp_worker_environment(call_file), /*keep_errors=*/false);

  Result<platform::RunChildResult> ran =
      platform::run_program(spec, limited_run(limit_secs, kWorkerStreamCap));
  ::unlink(call_file.c_str());
  if (!ran && ran.error_kind() == platform::kNotStarted)
    return fail("cannot start " + worker + ": " + ran.error());
  if (!ran) return fail(ran.error());
  if (ran->timed_out) {
    return fail("the MCP server did not answer within " + std::to_string(limit_secs) + "s");
  }
  if (!is_valid_utf8(ran->output)) return std::string();
  return std::move(ran->output);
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
    CommandPermit permit = command_call_permit(spec.command, home);
    if (permit.refusal) return {false, std::move(*permit.refusal), true};
    return run_command(spec.command, join_path(home, "tool-workspaces"), limit, permit.profile);
  }
  return {false, "this node cannot run tool calls of kind '" + spec.kind + "'"};
}

CommandPermit command_call_permit(const std::string& command, const std::string& home) {
  // Read anew for every call, as for every job.
  Result<NodePolicy> policy = load_policy(home);
  if (!policy) return {"refused by this node's policy: " + policy.error()};
  const std::string shown = "'" + words_cut(command, kShownCommandChars) + "'";
  if (std::find(policy->deny_tools.begin(), policy->deny_tools.end(), "shell") !=
      policy->deny_tools.end()) {
    return {"refused: this node's policy denies the shell tool, so the command " + shown +
            " does not run"};
  }
  const std::string folder = join_path(home, "tool-workspaces");
  (void)create_directories(folder);
  const bool auto_approval = policy->min_approval == "auto";
  perm::Permissions permissions = perm::default_permissions(auto_approval);
  permissions.root = normalize_for_roots(folder);
  // The command runs with the environment below, so it is judged with it too (its CDPATH,
  // and git's view of the repository).
  const perm::ShellJudgement judgement =
      perm::judge_shell_command(permissions, command, tool_environment(folder));
  if (judgement.effect == perm::RuleEffect::kDeny) {
    if (!judgement.by_rule)
      return {"refused: the command " + shown + " cannot run on this node, because " +
              judgement.why};
    return {"refused: the command " + shown + " is denied by this node's permission rules"};
  }
  if (judgement.effect == perm::RuleEffect::kAllow) {
    if (std::optional<std::string> top = repository_holding_home(judgement.profile, home))
      return {"refused: the command " + shown +
              " cannot run on this node, because the repository it uses, at " + *top +
              ", holds this node's own files outside the workspace"};
    return {std::nullopt, judgement.profile};
  }
  // With auto-approval every question is answered yes, as in a job: the approval is the
  // consent, so such a command runs as it would have after a person's yes.
  if (auto_approval) return {std::nullopt, perm::unconfined_profile()};
  const std::string why =
      judgement.why.empty() ? "the permission rules ask before it runs" : judgement.why;
  return {"refused: the command " + shown + " needs approval (" + why +
          "), which nobody can give for a call from the server under this node's min_approval '" +
          policy->min_approval + "'"};
}

ToolCallResult run_command(const std::string& command, const std::string& folder,
                           std::uint64_t limit_secs, const perm::LineProfile& profile) {
  (void)create_directories(folder);
  platform::ProcessSpec spec =
      captured_program({"/bin/sh", "-c", command}, tool_environment(folder), /*keep_errors=*/true);
  spec.working_dir = folder;
  // The folder is the command's workspace and its HOME, so its git configuration is there.
  Result<perm::ConfinedLine> confined =
      perm::confine_line(profile, perm::LinePlace{folder, folder, "", ""}, spec);
  if (!confined) return {false, confined.error()};

  Result<platform::RunChildResult> ran =
      platform::run_program(spec, limited_run(limit_secs, kCommandStreamCap));
  if (!ran && ran.error_kind() == platform::kNotStarted)
    return {false, "cannot start the command: " + ran.error()};
  if (!ran) return {false, ran.error()};
  std::string output = combine_output(ran->output, ran->error_output);
  if (confined->reading.kind != perm::ProfileKind::kUnconfined) {
    // Read whatever the exit code: a refusal under `| tail` ends with 0.
    const std::optional<std::string> refused =
        perm::confinement_refusal(output, confined->reading, ran->confinement);
    output += "\n" + perm::confined_note(confined->reading, ran->confinement);
    // What the command changed of git's control state is put back before any git obeys it.
    if (confined->git_control)
      if (std::optional<std::string> put = confined->git_control->put_back(folder))
        output += "\n" + *put;
    if (refused)
      output += "\n[the confinement refused it " + *refused +
                ": this node runs it only as its rules allow]";
    // The node's log names a fallback to no confinement once.
    if (const std::string fell_back = platform::take_confinement_notice(); !fell_back.empty())
      core::log_warn(fell_back);
  }

  if (ran->timed_out) {
    return {false, "timed out after " + std::to_string(limit_secs) + "s\n" + output};
  }
  if (ran->status && !ran->status->signaled && ran->status->code == 0) {
    return {true, output};
  }
  const std::string code = ran->status ? ran->status->describe() : "unknown";
  return {false, "exit code " + code + "\n" + output};
}

ToolCallResult mcp_call(const Json& mcp, const std::string& tmp_dir, std::uint64_t limit_secs) {
  Result<std::string> output = run_worker_mcp("--mcp-call", mcp, tmp_dir, limit_secs);
  if (!output) return {false, output.error()};
  std::optional<Json> value = parse_json(trim(*output));
  if (!value) {
    return {false,
            "the MCP call returned no result: " + std::string(first_chars(*output, kExcerptChars))};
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
