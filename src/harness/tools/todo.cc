#include "harness/tools/todo.h"

#include "base/utf8.h"
#include "harness/log.h"

namespace velmora::harness {
namespace {

// Lines as the read tool counts them: a final line break adds none.
std::size_t count_lines(std::string_view text) {
  std::size_t lines = 0;
  for (char c : text)
    if (c == '\n') ++lines;
  // A last line without a break still counts: "a\nb" gives 2, "a\n" gives 1, "" gives 0.
  if (!text.empty() && text.back() != '\n') ++lines;
  return lines;
}

}  // namespace

std::vector<std::string> render_todo_list(const std::vector<Json>& items) {
  std::vector<std::string> lines;
  for (const Json& item : items) {
    std::string_view status = json_str(item, "status");
    // A missing or unknown status renders as "[ ]".
    const char* marker = status == "completed" ? "[x]" : status == "in_progress" ? "[~]" : "[ ]";
    lines.push_back(std::string(marker) + " " + std::string(json_str(item, "content")));
  }
  return lines;
}

ToolOutput todo_tool(ToolContext& context, const Json& args) {
  const Json& todos = json_member(args, "todos");
  if (!todos.is_array()) return ToolOutput::error("todos must be an array");
  std::vector<Json> stored;
  for (const Json& item : todos) {
    const Json& content = json_member(item, "content");
    if (!content.is_string() || trim(content.get_ref<const std::string&>()).empty())
      return ToolOutput::error("each todo needs non-empty content");
    std::string status = "pending";
    const Json& sent = json_member(item, "status");
    // A status that is not a string, or is absent, stays "pending"; only a string is checked.
    if (sent.is_string()) {
      status = sent.get<std::string>();
      if (status != "pending" && status != "in_progress" && status != "completed")
        return ToolOutput::error("bad status '" + status +
                                 "' (use pending, in_progress or completed)");
    }
    // Fields other than content and status are dropped here.
    stored.push_back(Json{{"content", content}, {"status", status}});
  }
  std::string text;
  for (const std::string& line : render_todo_list(stored)) {
    text += line;
    text += '\n';
  }
  if (!text.empty()) text.pop_back();  // lines are joined, not terminated
  // Items are joined by single breaks, so this count equals the number of items.
  log_event(LogLevel::kInfo, "todo", "task list updated: " + std::to_string(count_lines(text)),
            Json{{"todos", Json(stored)}});
  // Every item was checked before this point, so a rejected call leaves the old list untouched.
  context.todos = std::move(stored);
  if (context.todos.empty()) return ToolOutput::success("Task list cleared");
  return ToolOutput::success(text);
}

}  // namespace velmora::harness
