#include "harness/ui.h"

#include "base/utf8.h"
#include "core/proto/worker_reply.h"
#include "harness/agent/run.h"
#include "harness/console.h"
#include "platform/env.h"

namespace velmora::harness {

void print_json_line(const Json& value) {
  std::string line = to_json_text(value);
  line += '\n';
  write_stdout(line);
}

Approval parse_approval_reply(std::string_view line) {
  auto value = parse_json(trim(line));
  if (!value) return Approval::kNo;
  // Checked before the reply: a yes that nobody gave is no permission.
  const Json& answered = json_member(*value, proto::kAnsweredMember);
  if (answered.is_boolean() && !answered.get<bool>()) return Approval::kNobody;
  std::string_view reply = json_str(*value, proto::kReplyMember);
  if (reply == "yes") return Approval::kYes;
  if (reply == "always") return Approval::kAlways;
  return Approval::kNo;
}

void JsonUi::text(std::string_view piece) { print_json_line({{"type", "text"}, {"text", piece}}); }

void JsonUi::tool(std::string_view id, std::string_view name, const Json& input) {
  print_json_line({{"type", "tool"}, {"id", id}, {"name", name}, {"input", input}});
}

void JsonUi::result(std::string_view id, std::string_view name, bool ok, std::string_view output) {
  print_json_line({{"type", "result"}, {"id", id}, {"name", name}, {"ok", ok}, {"output", output}});
}

void JsonUi::note(std::string_view text) { print_json_line({{"type", "note"}, {"text", text}}); }

Approval JsonUi::ask(std::string_view action, std::string_view resource, std::string_view why) {
  const std::string_view reason = cut_at_char_boundary(why, 2000);
  // A reader that hands the question on by its action and resource alone (the node, to its
  // server) still shows the reason: the note just before the question carries it too.
  if (!reason.empty()) note("Why this asks: " + std::string(reason));
  print_json_line({{"type", "ask"},
                   {"action", action},
                   {"resource", cut_at_char_boundary(resource, 2000)},
                   {"reason", reason}});
  std::optional<std::string> line = read_stdin_line();
  // Closed input: whoever drove the run is gone, and no one answered.
  if (!line) return Approval::kNobody;
  if (!is_valid_utf8(*line)) return Approval::kNo;
  const Approval answer = parse_approval_reply(*line);
  // The daemon that started us may answer every question no by its policy: then no person
  // refused, and the model should hear why the action needed approval.
  if (answer == Approval::kNo && platform::env_text(proto::kNoApproverVariable).value_or("") == "1")
    return Approval::kNobody;
  return answer;
}

std::vector<std::string> collect_reply_text(const Json& blocks) {
  std::vector<std::string> pieces;
  if (!blocks.is_array()) return pieces;
  for (const Json& block : blocks) {
    if (json_str(block, "type") != "text") continue;
    const Json& text = json_member(block, "text");
    if (text.is_string()) pieces.push_back(text.get<std::string>());
  }
  return pieces;
}

void run_json_prompt(WorkerAgent& agent, const std::string& prompt) {
  print_json_line({{"type", "session"}, {"id", session_id(agent.session)}});
  auto result = run_turn(agent, prompt);
  std::uint64_t steps = 0;
  for (const Message& message : agent.session.messages()) {
    if (json_str(message, "role") == "assistant") ++steps;
  }
  if (!result) {
    print_json_line({{"type", "error"}, {"message", result.error()}, {"steps", steps}});
    platform::exit_process(1);
  }
  std::string output;
  if (agent.stop_after_tools) {
    output = std::move(result).value();
  } else {
    for (auto it = agent.session.messages().rbegin(); it != agent.session.messages().rend(); ++it) {
      if (json_str(*it, "role") != "assistant") continue;
      const Json& content = json_member(*it, "content");
      if (content.is_string()) {
        output = content.get<std::string>();
      } else {
        std::vector<std::string> pieces = collect_reply_text(content);
        for (std::size_t i = 0; i < pieces.size(); ++i) {
          if (i) output += '\n';
          output += pieces[i];
        }
      }
      break;
    }
  }
  print_json_line({{"type", "done"}, {"output", output}, {"steps", steps}});
}

}  // namespace velmora::harness
