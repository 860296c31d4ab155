/*
 * Runs one tool call for the agent: perform_tool_call stores the call id in the agent's context,
 * logs start and end with the elapsed time, and hands the work to execute_tool_call.
 * execute_tool_call refuses tools the run may not use, then splits inputs a provider left as raw
 * text under "_raw" into back-to-back JSON objects and runs each as its own call, recursing once
 * per object. Any other input goes to the tool found by name. summarize_tool_call builds the
 * one-line description used in both log lines.
 */
#include "harness/agent/exec.h"

#include <optional>
#include <vector>

#include "harness/agent/stopwatch.h"
#include "harness/agent/tool_table.h"
#include "harness/log.h"

namespace velmora::harness {
namespace {

// Upper bound on objects split from one raw argument text; more than this refuses the whole call.
constexpr std::size_t kMaxGluedCalls = 20;

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Splits a text of JSON objects written back to back (white space between them allowed).
// Nothing when any part of the text is not an object: the caller treats the arguments as
// unreadable then, whatever the part is.
std::optional<std::vector<Json>> read_glued_objects(std::string_view text) {
  std::vector<Json> objects;
  std::size_t at = 0;
  for (;;) {
    while (at < text.size() && is_json_space(text[at])) ++at;
    // Reaching the end after white space ends the split; an all-space text gives an empty list,
    // which the caller refuses as fewer than two.
    if (at == text.size()) return objects;
    // Anything other than an object start, such as an array or stray text, rejects the whole text.
    if (text[at] != '{') return std::nullopt;
    // Find the matching brace, skipping strings and their escapes.
    std::size_t depth = 0, end = at;
    bool in_string = false;
    for (; end < text.size(); ++end) {
      char c = text[end];
      if (in_string) {
        if (c == '\\') {
          // Skips the escaped character so an escaped quote does not end the string.
          ++end;
        } else if (c == '"') {
          in_string = false;
        }
      } else if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) break;
      }
    }
    // An object still open at the end of the text rejects everything.
    if (end >= text.size()) return std::nullopt;
    auto value = parse_json(text.substr(at, end + 1 - at));
    if (!value || !value->is_object()) return std::nullopt;
    objects.push_back(std::move(*value));
    // Example: {"a":1} {"b":2} yields two objects, the second found from just past the first
    // closing brace.
    at = end + 1;
  }
}

// The text a provider stored when it could not read a call's arguments, if that is what
// the input is.
const std::string* raw_arguments(const Json& input) {
  // Only an object with exactly one member, "_raw", holding a string counts; an input with other
  // members as well goes to the tool as usual.
  if (!input.is_object() || input.size() != 1) return nullptr;
  auto raw = input.find("_raw");
  if (raw == input.end() || !raw->is_string()) return nullptr;
  return &raw->get_ref<const std::string&>();
}

}  // namespace

ToolOutput perform_tool_call(WorkerAgent& agent, std::string_view id, std::string_view name,
                             const Json& input, AgentKind kind, std::uint64_t depth) {
  agent.context.call_id = id;
  log_event(LogLevel::kInfo, "tool_start", "\xE2\x96\xB6 " + summarize_tool_call(name, input),
            {{"id", id}, {"tool", name}, {"depth", depth}});
  Stopwatch watch;
  ToolOutput outcome = execute_tool_call(agent, name, input, kind, depth);
  std::uint64_t ms = watch.millis();
  std::string summary = summarize_tool_call(name, input);
  if (outcome.ok) {
    log_event(LogLevel::kInfo, "tool_end",
              "\xE2\x9C\x93 " + summary + " \xE2\x80\x94 finished in " + Stopwatch::seconds(ms) +
                  "s, " + std::to_string(outcome.text.size()) + " bytes of output",
              {{"id", id},
               {"tool", name},
               {"depth", depth},
               {"ok", true},
               {"ms", ms},
               {"bytes", outcome.text.size()}});
  } else {
    // The log gets the failure flattened to one line and cut to 200 bytes; the caller still
    // receives the full text.
    std::string why = one_line(outcome.text);
    log_event(LogLevel::kWarn, "tool_end",
              "\xE2\x9C\x95 " + summary + " \xE2\x80\x94 failed after " + Stopwatch::seconds(ms) +
                  "s: " + std::string(cut_at_char_boundary(why, 200)),
              {{"id", id}, {"tool", name}, {"depth", depth}, {"ok", false}, {"ms", ms}});
  }
  return outcome;
}

ToolOutput execute_tool_call(WorkerAgent& agent, std::string_view name, const Json& input,
                             AgentKind kind, std::uint64_t depth) {
  // The check comes first, so a tool not usable here is refused even with glued arguments, and
  // each split call is checked again when it recurses.
  if (!tool_usable(agent, kind, name)) {
    return ToolOutput::error("Tool not available here: " + std::string(name));
  }
  if (const std::string* raw = raw_arguments(input)) {
    auto objects = read_glued_objects(*raw);
    // A single object is refused as well as none or more than twenty; the tool is not run, and the
    // error quotes the first 200 bytes of the raw text.
    if (!objects || objects->size() < 2 || objects->size() > kMaxGluedCalls) {
      return ToolOutput::error(
          "The tool was NOT run: its arguments were not one valid JSON object (" +
          std::string(cut_at_char_boundary(*raw, 200)) +
          "). Call it again with a single JSON object that matches its input schema; to look up "
          "several items, make one call per item.");
    }
    log_event(LogLevel::kWarn, "tool_start",
              std::string(name) + ": " + std::to_string(objects->size()) +
                  " argument objects glued together; running one call each",
              {{"tool", name}, {"calls", objects->size()}});
    std::string sections;
    bool any_ok = false;
    for (const Json& object : *objects) {
      // Each object takes the full path again, so its availability is rechecked and an object that
      // is itself a lone "_raw" string is split the same way.
      ToolOutput one = execute_tool_call(agent, name, object, kind, depth);
      any_ok = any_ok || one.ok;
      if (!sections.empty()) sections += "\n\n";
      sections += "### " + std::string(name) + " " + to_json_text(object) + "\n" +
                  (one.ok ? one.text : "error: " + one.text);
    }
    // The combined output counts as a success when at least one call succeeded; failed sections
    // stay in it, marked "error:".
    return any_ok ? ToolOutput::success(std::move(sections))
                  : ToolOutput::error(std::move(sections));
  }
  return find_agent_tool(agent, name).run(agent, name, input, depth);
}

std::string summarize_tool_call(std::string_view name, const Json& input) {
  if (input.is_object()) {
    // Keys are tried in this order and the first string value wins; an input with both path and
    // command shows the command.
    for (const char* key : {"command", "path", "pattern", "description"}) {
      const Json& value = json_member(input, key);
      if (value.is_string()) {
        std::string line = one_line(value.get_ref<const std::string&>());
        return std::string(name) + ": " + std::string(cut_at_char_boundary(line, 160));
      }
    }
  }
  // Non-object inputs, and objects with none of those keys as a string, fall back to their JSON
  // text cut to 160 bytes.
  std::string json = to_json_text(input);
  return std::string(name) + " " + std::string(cut_at_char_boundary(json, 160));
}

}  // namespace velmora::harness
