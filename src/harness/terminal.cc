/*
 * TerminalUi serves as the AgentUi for console runs. Reply pieces go to standard output and are
 * closed with a newline by text_done; tool calls, notes and questions go to standard error, and
 * tool results are dropped. ask blocks on one line of standard input. run_plain_prompt and
 * print_session_list are the console's one-shot commands.
 */
#include "harness/terminal.h"

#include "base/utf8.h"
#include "harness/agent/run.h"
#include "harness/console.h"
#include "harness/session/session.h"
#include "platform/env.h"

namespace velmora::harness {
namespace {

// A reason long enough to name a long command in full is cut, as the command is.
constexpr std::size_t kShownReasonBytes = 400;

}  // namespace

void TerminalUi::text(std::string_view piece) { write_stdout(piece); }

void TerminalUi::text_done() { write_stdout("\n"); }

void TerminalUi::tool(std::string_view, std::string_view name, const Json& input) {
  std::string json = to_json_text(input);
  // The input's JSON is cut to 120 bytes at a character boundary, so a long argument never splits
  // a UTF-8 sequence on the screen.
  write_stderr("[tool] " + std::string(name) + " " + std::string(cut_at_char_boundary(json, 120)) +
               "\n");
}

void TerminalUi::note(std::string_view text) { write_stderr(std::string(text) + "\n"); }

Approval TerminalUi::ask(std::string_view action, std::string_view resource, std::string_view why) {
  std::string question = "\n? Allow " + std::string(action) + ": " +
                         std::string(cut_at_char_boundary(resource, 200)) + "\n";
  if (!why.empty())
    question += "  because " + std::string(cut_at_char_boundary(why, kShownReasonBytes)) + "\n";
  write_stderr(question + "  [y]es / [a]lways / [n]o > ");
  std::optional<std::string> line = read_stdin_line();
  // Closed input: no person is there to answer.
  if (!line) return Approval::kNobody;
  // An answer that is not valid UTF-8 counts as a refusal, as does a blank line; this differs from
  // closed input, which gives kNobody.
  if (!is_valid_utf8(*line)) return Approval::kNo;
  std::string_view answer = trim(*line);
  if (answer.empty()) return Approval::kNo;
  // Only the first character decides: "yes" or "Yup" approve once, "always" approves for good, and
  // anything else, "n" included, refuses.
  switch (answer.front()) {
    case 'y':
    case 'Y':
      return Approval::kYes;
    case 'a':
    case 'A':
      return Approval::kAlways;
    default:
      return Approval::kNo;
  }
}

void run_plain_prompt(WorkerAgent& agent, const std::string& prompt) {
  auto result = run_turn(agent, prompt);
  // When the turn fails, exit_process ends the program, so the caller never sees the failure.
  if (!result) {
    write_stderr("error: " + result.error() + "\n");
    platform::exit_process(1);
  }
}

void print_session_list(const std::string& root) {
  // All lines are built first and written in a single call.
  std::string out;
  for (const std::string& id : list_session_ids(root)) {
    out += id + "\t" + read_session_preview(root, id) + "\n";
  }
  write_stdout(out);
}

}  // namespace velmora::harness
