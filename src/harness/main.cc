// velmora-worker: the agent harness. Parses its command line, picks one run mode and runs it.
#include <stdlib.h>

#include <string>
#include <vector>

#include "base/file_io.h"
#include "base/http.h"
#include "base/utf8.h"
#include "harness/agent/run.h"
#include "harness/assembly.h"
#include "harness/console.h"
#include "harness/log.h"
#include "harness/mcp/commands.h"
#include "harness/options.h"
#include "harness/settings.h"
#include "harness/terminal.h"
#include "harness/tools/ssh_config.h"
#include "harness/ui.h"
#include "harness/web/serve.h"
#include "harness/web/server.h"
#include "platform/confinement.h"
#include "platform/env.h"
#include "platform/subreaper.h"
#include "platform/tree_guard.h"

namespace velmora::harness {
namespace {

// Start-up failure: one line on standard error, exit code 2, nothing on standard output.
[[noreturn]] void exit_with_error(std::string message) {
  write_stderr("error: " + message + "\n");
  platform::exit_process(2);
}

// Root, verbose echo and log file: shared by the modes that work in a workspace.
std::string common_setup(const RunOptions& options) {
  char* canonical = ::realpath(options.root.c_str(), nullptr);
  if (canonical == nullptr) exit_with_error("bad --root: " + system_error_text(errno));
  std::string root = canonical;
  ::free(canonical);
  worker_log().set_verbose(options.verbose);
  if (options.log_file) {
    if (Status opened = worker_log().open_log_file(*options.log_file); !opened) {
      exit_with_error(std::move(opened).error());
    }
  }
  return root;
}

// The terminal loop: one user turn per line until end of input or "/exit".
void run_repl(WorkerAgent& agent, const RunOptions& options, const std::string& root) {
  for (;;) {
    write_stdout("> ");
    std::optional<std::string> line = read_stdin_line();
    if (!line || !is_valid_utf8(*line)) return;
    std::string text(trim(*line));
    if (text.empty()) continue;
    if (text == "/exit") return;
    if (text == "/sessions") {
      print_session_list(root);
      continue;
    }
    if (text == "/new") {
      auto fresh = initial_session(root, options.ephemeral);
      if (!fresh) {
        write_stderr("error: " + fresh.error() + "\n");
        continue;
      }
      write_stderr("[session " + session_id(*fresh) + "]\n");
      agent.session = std::move(fresh).value();
      continue;
    }
    auto result = run_turn(agent, text);
    if (!result) write_stderr("error: " + result.error() + "\n");
    write_stdout("\n");
  }
}

// Later uses of HOME (settings file, MCP file) see the profile folder when HOME is unset;
// the browser access token must never appear in a log line.
void settle_environment() {
  if (!platform::env_is_set("HOME")) {
    if (const char* profile = ::getenv("USERPROFILE")) ::setenv("HOME", profile, 1);
  }
  if (auto token = platform::env_text("KELM_TOKEN")) register_secret(*token);
}

// The rule files a run with these options would read, where they are on this machine and
// what each holds now, one line each.
std::string rule_files_help(const RunOptions& options) {
  std::string out;
  for (const std::string& path : rule_file_paths(options, options.root)) {
    const RuleFileReading reading = load_rule_file(path);
    std::string state;
    if (!reading.problem.empty()) {
      state = "ignored, " + reading.problem;
    } else if (!reading.found) {
      state = "not there";
    } else if (reading.no_rules_object) {
      state = "no \"permission\" object, so no rules";
    } else {
      state =
          std::to_string(reading.rules.size()) + (reading.rules.size() == 1 ? " rule" : " rules");
    }
    out += "rule file here: " + path + " (" + state + ")\n";
  }
  return out;
}

// The modes that only answer a question (usage, an MCP or SSH check) and need no
// workspace: true when `options` asked for one and it has run.
bool ran_check_mode(const RunOptions& options) {
  if (std::holds_alternative<HelpMode>(options.mode)) {
    write_stdout(std::string(kUsageText) + "\n" + rule_files_help(options) +
                 "notes: " + platform::describe_confinement() + "\n");
    return true;
  }
  if (std::holds_alternative<McpCheckMode>(options.mode)) {
    run_mcp_check_command(std::get<McpCheckMode>(options.mode).file);
    return true;
  }
  if (std::holds_alternative<McpCallMode>(options.mode)) {
    run_mcp_call_command(std::get<McpCallMode>(options.mode).file);
    return true;
  }
  if (const auto* ssh = std::get_if<SshCheckMode>(&options.mode)) {
    auto machines = load_ssh_config(ssh->file);
    if (!machines) exit_with_error(std::move(machines).error());
    write_stdout(to_json_text(ssh_check_report(*machines)) + "\n");
    return true;
  }
  return false;
}

// What the tools start (a background job a shell command left, a server) ends with the
// worker, however it ends: by the parent where it says it reaps the worker's tree (the
// node's run shepherd), else by the tree guard, which every child is started through and
// which is itself started with the first child.
void guard_tool_children(const RunOptions& options) {
  const bool parent_reaps = platform::parent_is_tree_reaper();
  if (parent_reaps || std::holds_alternative<SessionsMode>(options.mode)) return;
  platform::guard_children();
  // A tool call may kill the guard (kill -9 $PPID); the next start replaces it, and the
  // person hears once that what it held may have escaped.
  platform::on_guard_replaced([](const platform::GuardReplaced& replaced) {
    log_event(LogLevel::kWarn, "process_guard", replaced.describe());
  });
}

// The modes that run the agent in the workspace: serve, one prompt, or the terminal loop.
void run_agent_mode(const RunOptions& options, const std::string& root) {
  bool serving = std::holds_alternative<ServeMode>(options.mode);
  // Serve mode settles its token and address before the agent starts anything (session
  // file, MCP servers), so a refused start leaves nothing behind.
  std::optional<ServePlan> plan;
  if (serving) {
    auto prepared = prepare_serve(std::get<ServeMode>(options.mode));
    if (!prepared) exit_with_error(std::move(prepared).error());
    plan = std::move(prepared).value();
  }
  std::vector<RuleFileReading> rule_files;
  auto built = build_agent(options, root, serving, &rule_files);
  if (!built) exit_with_error(std::move(built).error());
  WorkerAgent agent = std::move(built).value();

  if (serving) {
    int listener = plan->listener_fd;
    announce_serve(std::get<ServeMode>(options.mode), *plan);
    run_accept_loop(listener, make_web_server(std::move(*plan), std::move(agent), options, root,
                                              std::move(rule_files)));
    return;
  }
  if (const auto* prompt = std::get_if<PromptMode>(&options.mode)) {
    if (options.json) {
      run_json_prompt(agent, prompt->prompt);
    } else {
      run_plain_prompt(agent, prompt->prompt);
    }
    return;
  }
  run_repl(agent, options, root);
}

int worker_main(int argc, char** argv) {
  settle_environment();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string settings_path = worker_settings_path();
  auto parsed = parse_command_line(args, settings_path);
  if (!parsed) exit_with_error(std::move(parsed).error());
  RunOptions options = std::move(parsed).value();
  if (ran_check_mode(options)) return 0;

  guard_tool_children(options);
  std::string root = common_setup(options);
  if (std::holds_alternative<SessionsMode>(options.mode)) {
    print_session_list(root);
    return 0;
  }
  run_agent_mode(options, root);
  return 0;
}

}  // namespace
}  // namespace velmora::harness

int main(int argc, char** argv) {
  velmora::platform::ignore_sigpipe();
  // Every HTTPS client of the worker (providers, web fetch, MCP servers) trusts what the
  // person's OpenSSL variables name, as their other programs do.
  velmora::follow_openssl_trust_variables();
  int code = velmora::harness::worker_main(argc, argv);
  velmora::platform::exit_process(code);
}
