// Turns the parsed options into the one agent a worker process runs: provider, machines,
// session, system prompt, permission rules, secrets and front end.
#pragma once

#include <string>

#include "base/result.h"
#include "harness/agent/agent.h"
#include "harness/options.h"
#include "harness/perm/rules.h"

namespace velmora::harness {

// Writes the "[session …]" line and warnings to standard error. With `serving`, a provider
// that cannot be built falls back to "openai" after a "[config]" warning. `rule_files`, when
// given, gets what each rule file read gave (the browser interface shows it).
Result<WorkerAgent> build_agent(const RunOptions& options, const std::string& root, bool serving,
                                std::vector<RuleFileReading>* rule_files = nullptr);

// The rule files a run with these options reads, in the order their rules are added: the
// user rule file beside the settings file, then with --trust-project the workspace's.
std::vector<std::string> rule_file_paths(const RunOptions& options, const std::string& root);

// An empty history without a file when ephemeral, else a new session of the workspace at
// `root`, whose file is made with its first message.
Result<Session> initial_session(const std::string& root, bool ephemeral);

// The system prompt: role text (or the --system-file text followed by the role text as
// rules), the machines block, and the workspace's AGENTS.md.
Result<std::string> compose_system_prompt(const std::string& root,
                                          const std::optional<std::string>& system_file,
                                          const SshConfig& machines);

}  // namespace velmora::harness
