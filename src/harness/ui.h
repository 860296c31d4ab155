// The headless front end: every agent event becomes one JSON line on standard output and
// permission questions are answered by one "reply" line on standard input.
#pragma once

#include <string>

#include "base/json.h"
#include "harness/agent/agent.h"
#include "harness/agent_api.h"

namespace velmora::harness {

// One compact JSON line on standard output, written and flushed whole.
void print_json_line(const Json& value);

// The answer a reply line carries: {"reply":"yes"} yes, {"reply":"always"} always, else no;
// but a line whose "answered" member is false is nobody's answer (Approval::kNobody), whatever
// its reply says.
Approval parse_approval_reply(std::string_view line);

class JsonUi final : public AgentUi {
 public:
  void text(std::string_view piece) override;
  void text_done() override {}
  void tool(std::string_view id, std::string_view name, const Json& input) override;
  void result(std::string_view id, std::string_view name, bool ok,
              std::string_view output) override;
  void note(std::string_view text) override;
  Approval ask(std::string_view action, std::string_view resource, std::string_view why) override;
};

// Runs one turn headless, framed by a "session" line and a "done" line; on failure writes an
// "error" line and ends the process with exit code 1.
void run_json_prompt(WorkerAgent& agent, const std::string& prompt);

// The "text" strings of a content array's text blocks, in order.
std::vector<std::string> collect_reply_text(const Json& blocks);

}  // namespace velmora::harness
