/*
 * Both commands load a registry from the given file alone inside a block, so the registry is
 * destroyed, and its servers with it, before the answer line is returned for printing. Failures
 * are reported as the content of that JSON line.
 */
#include "harness/mcp/commands.h"

#include "base/file_io.h"
#include "base/utf8.h"
#include "harness/console.h"
#include "harness/mcp/registry.h"

namespace velmora::harness {

std::string mcp_check_line(const std::string& file) {
  Json report;
  {
    McpRegistry registry = load_mcp_servers({file});
    report = Json{{"log", registry.notes}, {"servers", registry.reports}};
  }  // servers end here, before the line goes out
  return to_json_text(report) + "\n";
}

std::string mcp_call_line(const std::string& file) {
  Result<std::string> text = read_file(file);
  std::optional<Json> document;
  if (text && is_valid_utf8(*text)) document = parse_json(*text);
  // An unreadable file, invalid UTF-8 and unparsable JSON all produce this same line. When "call"
  // has no "args", the tool receives null JSON.
  if (!document) return to_json_text(Json{{"ok", false}, {"text", "unreadable call file"}}) + "\n";
  const Json& call = json_member(*document, "call");
  std::string server(json_str(call, "server"));
  std::string tool(json_str(call, "tool"));
  Json args = call.is_object() && call.contains("args") ? call["args"] : Json();

  Json line;
  {
    McpRegistry registry = load_mcp_servers({file});
    ToolOutput output = call_mcp_server_tool(registry, server, tool, args);
    if (output.ok) {
      line = Json{{"ok", true}, {"text", output.text}};
    } else {
      std::string why = output.text;
      // When the call failed without text, the reason is built from the registry's notes joined by
      // "; ", for example "could not call fs/read; note1; note2".
      if (why.empty()) {
        why = "could not call " + server + "/" + tool + "; ";
        for (std::size_t i = 0; i < registry.notes.size(); ++i) {
          if (i > 0) why += "; ";
          why += registry.notes[i];
        }
      }
      line = Json{{"ok", false}, {"text", why}};
    }
  }
  return to_json_text(line) + "\n";
}

void run_mcp_check_command(const std::string& file) { write_stdout(mcp_check_line(file)); }

void run_mcp_call_command(const std::string& file) { write_stdout(mcp_call_line(file)); }

}  // namespace velmora::harness
