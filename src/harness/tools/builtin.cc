/*
 * Declares the ten built-in tools in one table that pairs each name with its reach, a function
 * that builds its model-facing definition, and its handler. The small schema helpers build the
 * JSON Schema objects those definitions use. Lookup is a linear scan by exact name, and
 * definitions are rebuilt on each request. glob and grep get hooks bound to the ToolContext, so
 * they use the same permission rules and workspace path resolution as the file tools.
 */
#include "harness/tools/builtin.h"

#include <array>
#include <string>

#include "harness/perm/rules.h"
#include "harness/tools/files.h"
#include "harness/tools/search/search.h"
#include "harness/tools/shell.h"
#include "harness/tools/ssh.h"
#include "harness/tools/todo.h"
#include "harness/tools/web.h"
#include "harness/tools/workspace.h"

namespace velmora::harness {
namespace {

Json schema(Json properties, Json required) {
  // Every input schema is an object; a property left out of "required" is optional for the model.
  return {
      {"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}};
}

Json prop(const char* type) { return {{"type", type}}; }

Json prop(const char* type, const char* description) {
  return {{"type", type}, {"description", description}};
}

// An array whose elements follow `item`.
Json array_of(Json item) {
  Json array = prop("array");
  array["items"] = std::move(item);
  return array;
}

Json definition(const char* name, const char* description, Json input_schema) {
  return {{"name", name}, {"description", description}, {"input_schema", std::move(input_schema)}};
}

// The permission gate and path rule as the search tools use them. A file that the read
// rules would ask about is left out of a walk unless the answer is already known.
SearchHooks search_hooks(ToolContext& context) {
  SearchHooks hooks;
  // Each hook captures the context by reference, so the hooks must not outlive that ToolContext;
  // here they last only for one glob or grep call.
  hooks.ask = [&context](std::string_view action, std::string_view resource) {
    return ask_permission(context, action, resource);
  };
  hooks.may_read_unasked = [&context](std::string_view relative_path) {
    const Permissions& permissions = context.permissions;
    // Allow and deny rules answer at once; an ask rule falls through to the checks below, so a
    // walk never prompts once per file.
    switch (lookup_rule(permissions, "read", relative_path)) {
      case RuleEffect::kAllow:
        return true;
      case RuleEffect::kDeny:
        return false;
      case RuleEffect::kAsk:
        break;
    }
    if (permissions.auto_approve) return true;
    // "always" answers are matched by exact action and resource, with no pattern: an earlier
    // answer for reading src/a.c does not cover src/b.c.
    for (const auto& [action, resource] : permissions.always) {
      if (action == "read" && resource == relative_path) return true;
    }
    return false;
  };
  hooks.resolve = [&context](std::string_view requested) {
    return resolve_workspace_path(context.workspace_root, requested);
  };
  return hooks;
}

Json read_definition() {
  return definition("read", "Read a text file with line numbers. Use offset/limit for large files.",
                    schema({{"path", prop("string")},
                            {"offset", prop("integer", "1-based first line")},
                            {"limit", prop("integer")}},
                           Json::array({"path"})));
}

Json write_definition() {
  return definition(
      "write", "Create a file or completely replace its content. Prefer edit for targeted changes.",
      schema({{"path", prop("string")}, {"content", prop("string")}},
             Json::array({"path", "content"})));
}

Json edit_definition() {
  // replaceAll is optional; without it, a text that matches more than once is refused by
  // apply_exact_edit.
  return definition(
      "edit",
      "Replace exact text oldString with newString. oldString must match exactly once unless "
      "replaceAll is true.",
      schema({{"path", prop("string")},
              {"oldString", prop("string")},
              {"newString", prop("string")},
              {"replaceAll", prop("boolean")}},
             Json::array({"path", "oldString", "newString"})));
}

Json multiedit_definition() {
  // Each edit object has its own required list, so every step needs oldString and newString, while
  // replaceAll is optional per step.
  Json edits = array_of(schema({{"oldString", prop("string")},
                                {"newString", prop("string")},
                                {"replaceAll", prop("boolean")}},
                               Json::array({"oldString", "newString"})));
  return definition(
      "multiedit",
      "Apply several edits to one file in order, all or nothing. Each edit has oldString, "
      "newString and optional replaceAll, and sees the result of the previous edit.",
      schema({{"path", prop("string")}, {"edits", std::move(edits)}},
             Json::array({"path", "edits"})));
}

Json glob_definition() {
  return definition("glob",
                    "Find files by glob pattern such as src/**/*.rs. Returns up to 200 paths.",
                    schema({{"pattern", prop("string")}}, Json::array({"pattern"})));
}

Json grep_definition() {
  // This text is what the model is told; nothing in this function enforces the limits it names.
  return definition(
      "grep",
      "Search file contents with a regular expression (. * + ? [] () | ^ $ \\d \\w \\s \\b); "
      "set literal=true for plain text. path is an optional file or folder (or a glob like "
      "src/**/*.rs to limit which files are searched). Skips .git, build dirs and .gitignore "
      "entries. Returns path:line:text, up to 100 matches.",
      schema({{"pattern", prop("string")}, {"path", prop("string")}, {"literal", prop("boolean")}},
             Json::array({"pattern"})));
}

Json webfetch_definition() {
  return definition(
      "webfetch",
      "Fetch an http(s) URL and return its text (HTML is reduced to plain text), up to 30000 "
      "characters.",
      schema({{"url", prop("string")}}, Json::array({"url"})));
}

Json todo_definition() {
  Json status = prop("string");
  // The enum limits status to the three states; the rule of at most one in_progress item appears
  // only in the description, not in the schema.
  status["enum"] = Json::array({"pending", "in_progress", "completed"});
  Json todos = array_of(schema({{"content", prop("string")}, {"status", std::move(status)}},
                               Json::array({"content", "status"})));
  return definition(
      "todo",
      "Keep a task list for multi-step work. Send the complete list each time; status is "
      "pending, in_progress or completed. Keep at most one in_progress.",
      schema({{"todos", std::move(todos)}}, Json::array({"todos"})));
}

Json shell_definition() {
  return definition(
      "shell",
      "Run a shell command in the workspace. Output is truncated to the tail. Default timeout "
      "120000 ms.",
      schema({{"command", prop("string")}, {"timeout", prop("integer", "milliseconds")}},
             Json::array({"command"})));
}

Json ssh_definition() {
  return definition(
      "ssh",
      "Run one command on a remote machine over SSH. If the system prompt lists registered "
      "machines, pass `server` with one of those names (host, user and credentials are "
      "configured for you); otherwise pass host (and user, port). Each call is a separate "
      "non-interactive session, so use `cd dir && cmd` for related steps. Never ask the user to "
      "type a password into the chat.",
      schema({{"server", prop("string", "name of a registered machine")},
              {"host", prop("string")},
              {"user", prop("string", "defaults to the local user")},
              {"port", prop("integer")},
              {"command", prop("string")},
              {"timeout", prop("integer", "milliseconds")}},
             Json::array({"command"})));
}

// Builds the search hooks for each call, so that glob and grep fit the table's handler signature.
ToolOutput run_glob(ToolContext& context, const Json& args) {
  return glob_files(context.workspace_root, args, search_hooks(context));
}

ToolOutput run_grep(ToolContext& context, const Json& args) {
  return grep_files(context.workspace_root, args, search_hooks(context));
}

// Only these two reach levels appear in the table: kExplore for read, glob and grep, and kGeneral
// for the other seven tools, webfetch included.
constexpr AgentKind kReadOnly = AgentKind::kExplore;
constexpr AgentKind kActing = AgentKind::kGeneral;

// In the order the definitions are offered: read first and ssh last.
const std::array<BuiltinTool, 10> kBuiltinTools = {{
    {"read", kReadOnly, read_definition, read_tool},
    {"write", kActing, write_definition, write_tool},
    {"edit", kActing, edit_definition, edit_tool},
    {"multiedit", kActing, multiedit_definition, multiedit_tool},
    {"glob", kReadOnly, glob_definition, run_glob},
    {"grep", kReadOnly, grep_definition, run_grep},
    {"webfetch", kActing, webfetch_definition,
     [](ToolContext& context, const Json& args) { return webfetch_tool(context, args); }},
    {"todo", kActing, todo_definition, todo_tool},
    {"shell", kActing, shell_definition,
     [](ToolContext& context, const Json& args) { return shell_tool(context, args); }},
    {"ssh", kActing, ssh_definition,
     [](ToolContext& context, const Json& args) { return ssh_tool(context, args); }},
}};

}  // namespace

const BuiltinTool* find_builtin_tool(std::string_view name) {
  // The match is exact and case-sensitive. The returned pointer points into the static table, so
  // it stays valid for the life of the program.
  for (const BuiltinTool& tool : kBuiltinTools) {
    if (tool.name == name) return &tool;
  }
  return nullptr;
}

Json builtin_tool_definitions() {
  // Every call rebuilds each definition, so a caller may change the returned array without
  // affecting later calls.
  Json list = Json::array();
  for (const BuiltinTool& tool : kBuiltinTools) list.push_back(tool.definition());
  return list;
}

ToolOutput run_builtin_tool(ToolContext& context, std::string_view name, const Json& args) {
  if (const BuiltinTool* tool = find_builtin_tool(name)) return tool->run(context, args);
  // An unknown name comes back as an error output, like any other tool failure, not as a failed
  // Result.
  return ToolOutput::error("Unknown tool: " + std::string(name));
}

}  // namespace velmora::harness
