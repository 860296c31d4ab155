// The permission gate. Every action of a tool names an action (mostly the tool's name) and
// a resource (path, pattern, command, address); an ordered rule list decides allow, ask or
// deny, the last matching rule winning. Asking goes to the front end, whose answer is
// final; "always" answers are remembered for the rest of the process and auto-approval
// answers every question yes. Nothing lets a deny through.
//
// Shell commands are decided piece by piece (see perm/shell.h), with safety checks on the
// pieces a rule allows: a redirection, a word the shell would expand ($, backquote,
// backslash), a home-relative or ".." word, an absolute path outside the workspace root,
// or an assignment or wrapper option skipped in front of the piece makes the command ask.
//
// Not thread-safe: the gate runs on the thread of the agent's turn.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::harness {

class AgentUi;

enum class RuleEffect : std::uint8_t { kAllow = 0, kAsk = 1, kDeny = 2 };

struct PermissionRule {
  std::string tool;     // wildcard pattern matched against the action
  std::string pattern;  // wildcard pattern matched against the whole resource
  RuleEffect effect = RuleEffect::kAsk;
};

struct Permissions {
  std::vector<PermissionRule> rules;                          // last match decides
  std::vector<std::pair<std::string, std::string>> always;    // (action, resource)
  std::optional<std::string> root;                            // canonical workspace root
  bool auto_approve = false;
};

// The 24 default rules, no "always" answers, no root.
Permissions default_permissions(bool auto_approve);

// Appends rules after the existing ones, keeping their order.
void append_rules(Permissions& permissions, const std::vector<PermissionRule>& rules);

// The rules of one rule file ({"permission": {TOOL: EFFECT | {PATTERN: EFFECT}}}), in
// ascending byte order of tool and pattern keys. A missing or unreadable file, or one
// without a usable "permission" object, gives none silently; a file that is not JSON or
// holds an invalid effect gives none and writes "[permissions] ignoring PATH: WHY" to
// `warnings_fd` (standard error by default).
std::vector<PermissionRule> read_rule_file(const std::string& path, int warnings_fd = 2);

// The user rule file: "permissions.json" beside the worker's settings file.
std::string user_rule_file_path();

// The project rule file below the workspace root (read only with --trust-project).
std::string project_rule_file_path(const std::string& root);

// Whole-text match, case-sensitive, by characters: "*" any run, "?" one character.
bool wildcard_match(std::string_view pattern, std::string_view text);

// The effect of the rules alone for an action other than "shell" (ask when none matches).
RuleEffect lookup_rule(const Permissions& permissions, std::string_view action,
                       std::string_view resource);

// The rule decision for a shell command line, piece by piece; asks nobody, logs nothing.
RuleEffect decide_permission(const Permissions& permissions, std::string_view command);

// Nothing when the action may go ahead, else the denial text for the model. May ask the
// front end (and block until answered), grows the "always" list, and logs every decision
// that is not a plain allow.
std::optional<std::string> request_permission(Permissions& permissions, std::string_view action,
                                              std::string_view resource, AgentUi& ui);

// The denial text when the person answers no.
inline constexpr std::string_view kUserDeclinedText =
    "The user declined this action. Ask what they want instead.";

}  // namespace velmora::harness
