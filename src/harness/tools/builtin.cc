#include "harness/tools/builtin.h"

#include <string>

#include "harness/perm/rules.h"
#include "harness/tools/files.h"
#include "harness/tools/search.h"
#include "harness/tools/shell.h"
#include "harness/tools/ssh.h"
#include "harness/tools/todo.h"
#include "harness/tools/web.h"
#include "harness/tools/workspace.h"

namespace velmora::harness {
namespace {

Json schema(Json properties, Json required) {
  return {{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}};
}

Json prop(const char* type) { return {{"type", type}}; }

Json prop(const char* type, const char* description) {
  return {{"type", type}, {"description", description}};
}

Json definition(const char* name, const char* description, Json input_schema) {
  return {{"name", name}, {"description", description}, {"input_schema", std::move(input_schema)}};
}

// The permission gate and path rule as the search tools use them. A file that the read
// rules would ask about is left out of a walk unless the answer is already known.
SearchHooks search_hooks(ToolContext& context) {
  SearchHooks hooks;
  hooks.ask = [&context](std::string_view action, std::string_view resource) {
    return ask_permission(context, action, resource);
  };
  hooks.may_read_unasked = [&context](std::string_view relative_path) {
    const Permissions& permissions = context.permissions;
    switch (lookup_rule(permissions, "read", relative_path)) {
      case RuleEffect::kAllow:
        return true;
      case RuleEffect::kDeny:
        return false;
      case RuleEffect::kAsk:
        break;
    }
    if (permissions.auto_approve) return true;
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

}  // namespace

Json builtin_tool_definitions() {
  Json edit_item = schema({{"oldString", prop("string")},
                           {"newString", prop("string")},
                           {"replaceAll", prop("boolean")}},
                          Json::array({"oldString", "newString"}));
  Json edits = prop("array");
  edits["items"] = std::move(edit_item);

  Json status = prop("string");
  status["enum"] = Json::array({"pending", "in_progress", "completed"});
  Json todo_item = schema({{"content", prop("string")}, {"status", std::move(status)}},
                          Json::array({"content", "status"}));
  Json todos = prop("array");
  todos["items"] = std::move(todo_item);

  Json list = Json::array();
  list.push_back(definition(
      "read", "Read a text file with line numbers. Use offset/limit for large files.",
      schema({{"path", prop("string")},
              {"offset", prop("integer", "1-based first line")},
              {"limit", prop("integer")}},
             Json::array({"path"}))));
  list.push_back(definition(
      "write", "Create a file or completely replace its content. Prefer edit for targeted changes.",
      schema({{"path", prop("string")}, {"content", prop("string")}},
             Json::array({"path", "content"}))));
  list.push_back(definition(
      "edit",
      "Replace exact text oldString with newString. oldString must match exactly once unless "
      "replaceAll is true.",
      schema({{"path", prop("string")},
              {"oldString", prop("string")},
              {"newString", prop("string")},
              {"replaceAll", prop("boolean")}},
             Json::array({"path", "oldString", "newString"}))));
  list.push_back(definition(
      "multiedit",
      "Apply several edits to one file in order, all or nothing. Each edit has oldString, "
      "newString and optional replaceAll, and sees the result of the previous edit.",
      schema({{"path", prop("string")}, {"edits", std::move(edits)}},
             Json::array({"path", "edits"}))));
  list.push_back(definition(
      "glob", "Find files by glob pattern such as src/**/*.rs. Returns up to 200 paths.",
      schema({{"pattern", prop("string")}}, Json::array({"pattern"}))));
  list.push_back(definition(
      "grep",
      "Search file contents with a regular expression (. * + ? [] () | ^ $ \\d \\w \\s \\b); "
      "set literal=true for plain text. path is an optional file or folder (or a glob like "
      "src/**/*.rs to limit which files are searched). Skips .git, build dirs and .gitignore "
      "entries. Returns path:line:text, up to 100 matches.",
      schema({{"pattern", prop("string")}, {"path", prop("string")}, {"literal", prop("boolean")}},
             Json::array({"pattern"}))));
  list.push_back(definition(
      "webfetch",
      "Fetch an http(s) URL and return its text (HTML is reduced to plain text), up to 30000 "
      "characters.",
      schema({{"url", prop("string")}}, Json::array({"url"}))));
  list.push_back(definition(
      "todo",
      "Keep a task list for multi-step work. Send the complete list each time; status is "
      "pending, in_progress or completed. Keep at most one in_progress.",
      schema({{"todos", std::move(todos)}}, Json::array({"todos"}))));
  list.push_back(definition(
      "shell",
      "Run a shell command in the workspace. Output is truncated to the tail. Default timeout "
      "120000 ms.",
      schema({{"command", prop("string")}, {"timeout", prop("integer", "milliseconds")}},
             Json::array({"command"}))));
  list.push_back(definition(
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
             Json::array({"command"}))));
  return list;
}

ToolOutput run_builtin_tool(ToolContext& context, std::string_view name, const Json& args) {
  if (name == "read") return read_tool(context, args);
  if (name == "write") return write_tool(context, args);
  if (name == "edit") return edit_tool(context, args);
  if (name == "multiedit") return multiedit_tool(context, args);
  if (name == "glob") return glob_files(context.workspace_root, args, search_hooks(context));
  if (name == "grep") return grep_files(context.workspace_root, args, search_hooks(context));
  if (name == "todo") return todo_tool(context, args);
  if (name == "shell") return shell_tool(context, args);
  if (name == "ssh") return ssh_tool(context, args);
  if (name == "webfetch") return webfetch_tool(context, args);
  return ToolOutput::error("Unknown tool: " + std::string(name));
}

Result<std::string_view> string_argument(const Json& args, std::string_view key) {
  if (args.is_object()) {
    auto it = args.find(key);
    if (it != args.end() && it->is_string()) {
      return std::string_view(it->get_ref<const std::string&>());
    }
  }
  return fail("Missing or non-string argument: " + std::string(key));
}

}  // namespace velmora::harness
