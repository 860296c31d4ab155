/*
 * Builds the single WorkerAgent a worker runs, in a fixed order. It clears workspace leftovers,
 * makes the provider, loads MCP servers and SSH machines, then picks or creates the session. It
 * then composes the system prompt, assembles permission rules, registers secrets for log redaction
 * and fills in the agent. A failing step returns its error before any agent exists. One StopToken
 * is given to the provider and also stored in the agent's tool context, so a stop reaches model
 * requests and tools alike.
 */
#include "harness/assembly.h"

#include <stdlib.h>

#include "base/file_io.h"
#include "base/utf8.h"
#include "harness/agent/task.h"
#include "harness/console.h"
#include "harness/log.h"
#include "harness/mcp/registry.h"
#include "harness/provider/select.h"
#include "harness/terminal.h"
#include "harness/tools/leftovers.h"
#include "harness/ui.h"
#include "platform/env.h"

namespace velmora::harness {
namespace {

Result<std::unique_ptr<ModelProvider>> make_provider(const WorkerSettings& settings, bool serving,
                                                     const StopToken& stop) {
  ProviderTuning tuning;
  tuning.stop = stop;
  auto provider = provider_from_settings(settings, tuning);
  // Outside serving, the first result is returned as it is, success or failure. When serving, a
  // failure is reported on stderr and the build is tried again with the provider forced to
  // "openai".
  if (provider || !serving) return provider;
  write_stderr("[config] " + provider.error() + " (set it in the web UI)\n");
  // Only the provider name changes; every other setting is kept.
  WorkerSettings fallback = settings;
  fallback.provider = "openai";
  return provider_from_settings(fallback, tuning);
}

Result<Session> choose_session(const RunOptions& options, const std::string& root) {
  // An explicit session id takes priority over continue_latest, and it is validated before it
  // becomes part of a file path.
  if (options.session) {
    if (!valid_session_id(*options.session)) return fail("invalid session id");
    return load_session_file(session_file_path(root, *options.session));
  }
  if (options.continue_latest) {
    // When no latest session is found, a new session is started instead of failing.
    if (auto latest = latest_session_path(root)) return load_session_file(*latest);
  }
  return initial_session(root, options.ephemeral);
}

}  // namespace

std::vector<std::string> rule_file_paths(const RunOptions& options, const std::string& root) {
  std::string folder = parent_path(options.settings_path);
  // With an empty folder the path is the bare name "permissions.json", relative to the current
  // directory.
  std::vector<std::string> paths = {(folder.empty() ? std::string() : folder + "/") +
                                    "permissions.json"};
  // Project rules come after the user file's, so they are appended later.
  if (options.trust_project) paths.push_back(project_rule_file_path(root));
  return paths;
}

namespace {

// The defaults, then each rule file's rules; a file that cannot be used is said on standard
// error and kept in `readings` with why.
Permissions assemble_permissions(const RunOptions& options, const std::string& root,
                                 std::vector<RuleFileReading>& readings) {
  // The defaults go in first, so rules from files are appended after them.
  Permissions permissions = default_permissions(options.settings.auto_approve);
  permissions.root = root;
  for (const std::string& path : rule_file_paths(options, root)) {
    RuleFileReading reading = load_rule_file(path);
    // The warning does not skip the append: whatever rules the reading holds are still added.
    if (!reading.problem.empty())
      write_stderr("[permissions] ignoring " + path + ": " + reading.problem + "\n");
    append_rules(permissions, reading.rules);
    readings.push_back(std::move(reading));
  }
  return permissions;
}

}  // namespace

Result<Session> initial_session(const std::string& root, bool ephemeral) {
  // An ephemeral run gets an empty Session and writes nothing to the workspace.
  if (ephemeral) return Session();
  return new_session(root);
}

Result<std::string> compose_system_prompt(const std::string& root,
                                          const std::optional<std::string>& system_file,
                                          const SshConfig& machines) {
  std::string role =
      "You are a concise coding agent running on a small device. Work inside " + root +
      ". Prefer dedicated tools (read, edit, multiedit, glob, grep) over shell. Use todo to track "
      "multi-step work, ssh to run commands on other machines, webfetch to read a URL. Read a "
      "file before editing it. Use the task tool to delegate broad searches or independent "
      "subtasks. Keep answers short; make the smallest change that solves the task.";
  std::string prompt = role;
  if (system_file) {
    auto text = read_file(*system_file);
    // Invalid UTF-8 is turned into a failure so it gets the same "--system-file" prefix as a read
    // error.
    if (text && !is_valid_utf8(*text)) text = fail("stream did not contain valid UTF-8");
    if (!text) return fail("--system-file " + *system_file + ": " + text.error());
    // A blank file leaves the role text alone. Otherwise the file's text leads and the role text
    // follows as rules.
    if (!trim(*text).empty()) prompt = *text + "\n\n---\nHarness rules (always apply): " + role;
  }
  if (!machines.servers.empty()) {
    prompt +=
        "\n\nRemote machines (run commands on them with the ssh tool and its `server` argument; "
        "no other hosts are reachable):\n";
    for (const SshServer& server : machines.servers) {
      prompt += "- " + server.name + ": " + server.user + "@" + server.host + ":" +
                std::to_string(server.port);
      if (!server.description.empty()) {
        std::string description = server.description;
        for (char& c : description) {
          // Newlines in a description are flattened so each machine stays on one line of the list.
          if (c == '\n') c = ' ';
        }
        prompt += " \xE2\x80\x94 " + description;
      }
      prompt += "\n";
    }
    prompt +=
        "Each ssh call is a separate non-interactive session, so chain related steps with `cd dir "
        "&& cmd`. Keep command output small (filter with grep/head/tail/awk, use --format "
        "options): large outputs make you slow. Never ask the user for a password.";
  }
  // AGENTS.md is optional: a file that is missing, cannot be read or is not valid UTF-8 is skipped
  // without a message.
  if (auto agents = read_file(root + "/AGENTS.md"); agents && is_valid_utf8(*agents)) {
    prompt += "\n\nProject instructions (AGENTS.md):\n" + *agents;
  }
  return prompt;
}

Result<WorkerAgent> build_agent(const RunOptions& options, const std::string& root, bool serving,
                                std::vector<RuleFileReading>* rule_files) {
  // Before this worker writes anything there: what a killed one left goes first.
  remove_workspace_leftovers(root);
  // The turn's stop: its model requests watch it as the loop and the tools do.
  StopToken stop;
  // The provider is made right after the leftovers are cleared, so a bad provider setting fails
  // before sessions or rules are touched.
  auto provider = make_provider(options.settings, serving, stop);
  if (!provider) return fail(std::move(provider).error());

  McpRegistry mcp = load_mcp_servers(mcp_config_sources(root, options.trust_project));

  SshConfig machines;
  if (options.ssh_config) {
    auto loaded = load_ssh_config(*options.ssh_config);
    if (!loaded) return fail(std::move(loaded).error());
    machines = std::move(loaded).value();
  }

  auto session = choose_session(options, root);
  if (!session) return fail(std::move(session).error());
  // The summary line names the chosen session and how many messages it already holds.
  write_stderr("[session " + session_id(*session) + " \xC2\xB7 " +
               std::to_string(session->messages().size()) + " messages]\n");

  auto prompt = compose_system_prompt(root, options.system_file, machines);
  if (!prompt) return fail(std::move(prompt).error());

  std::vector<RuleFileReading> readings;
  Permissions permissions = assemble_permissions(options, root, readings);
  // The readings are handed out only when the caller passed somewhere to put them.
  if (rule_files != nullptr) *rule_files = std::move(readings);

  // Each of these variables, when set, is registered for redaction. register_secret drops values
  // shorter than 6 bytes, so an empty api_key has no effect.
  for (const char* name :
       {"KELM_SSH_PASSWORD", "KELM_PASSWORD", "ANTHROPIC_API_KEY", "OPENAI_API_KEY"}) {
    if (auto value = platform::env_text(name)) register_secret(*value);
  }
  register_secret(options.settings.api_key);
  // This happens only in JSON mode; a terminal run leaves both variables in the environment.
  if (options.json) {
    // The provider already holds its key; commands the agent runs must not inherit it.
    ::unsetenv("ANTHROPIC_API_KEY");
    ::unsetenv("OPENAI_API_KEY");
  }

  WorkerAgent agent;
  agent.system_prompt = std::move(prompt).value();
  agent.tools = options.tools;
  agent.provider = std::move(provider).value();
  agent.mcp = std::move(mcp);
  agent.max_steps = options.settings.max_steps;
  agent.ctx_budget = options.settings.ctx_budget;
  agent.max_tokens = options.settings.max_tokens;
  agent.stop_after_tools = options.stop_after_tools;
  agent.context.workspace_root = root;
  agent.context.permissions = std::move(permissions);
  agent.context.machines = std::move(machines);
  agent.context.stop = stop;
  if (options.json) {
    // JSON mode gets the JSON front end; any other run uses the terminal one.
    agent.context.ui = std::make_unique<JsonUi>();
  } else {
    agent.context.ui = std::make_unique<TerminalUi>();
  }
  agent.session = std::move(session).value();
  // The tool table routes "task" only when this runner is set, so an agent built elsewhere without
  // it has no "task" tool.
  agent.subagent = subagent_tool();
  return agent;
}

}  // namespace velmora::harness
