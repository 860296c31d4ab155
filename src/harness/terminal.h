// The console front end: reply text on standard output (so it can be piped), tool lines,
// notices and permission questions on standard error.
#pragma once

#include <string>

#include "harness/agent/agent.h"
#include "harness/agent_api.h"

namespace velmora::harness {

class TerminalUi final : public AgentUi {
 public:
  void text(std::string_view piece) override;
  void text_done() override;
  void tool(std::string_view id, std::string_view name, const Json& input) override;
  void result(std::string_view, std::string_view, bool, std::string_view) override {}
  void note(std::string_view text) override;
  Approval ask(std::string_view action, std::string_view resource, std::string_view why) override;
};

// Runs one turn at the console; on failure writes "error: …" and ends the process with 1.
void run_plain_prompt(WorkerAgent& agent, const std::string& prompt);

// "<id>\t<preview>\n" for each session of the workspace, newest first.
void print_session_list(const std::string& root);

}  // namespace velmora::harness
