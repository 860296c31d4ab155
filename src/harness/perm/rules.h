// The permission gate as the worker uses it: the rule decision of core/perm/gate.h, the
// rule files that add to the 24 default rules, and the request that asks the front end when
// the rules say ask. Asking goes to the front end, whose answer is final; "always" answers
// are remembered for the rest of the process and auto-approval answers every question yes.
// Nothing lets a deny through.
//
// Not thread-safe: the gate runs on the thread of the agent's turn.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/perm/gate.h"

namespace velmora::harness {

class AgentUi;

using perm::append_rules;
using perm::decide_permission;
using perm::default_permissions;
using perm::lookup_rule;
using perm::PermissionRule;
using perm::Permissions;
using perm::RuleEffect;
using perm::wildcard_match;

// What one rule file gave: its rules, and when the file is there but cannot be used, why.
struct RuleFileReading {
  std::string path;
  bool found = false;  // a file (or anything else) is there
  std::vector<PermissionRule> rules;
  // Why none of its rules apply, in a few words naming the cause ("line 2, column 5: ...",
  // "permission.read: use ..."); empty when the file is fine or not there.
  std::string problem;
  // The file is valid JSON but has no "permission" object with rules in it.
  bool no_rules_object = false;
};

// Reads one rule file ({"permission": {TOOL: EFFECT | {PATTERN: EFFECT}}}): its rules in
// ascending byte order of tool and pattern keys. A missing file, or one without a usable
// "permission" object, gives none and no problem; one that cannot be read, is not UTF-8 or
// not JSON, or holds an invalid effect gives none and says why. Writes nothing.
RuleFileReading load_rule_file(const std::string& path);

// load_rule_file's rules; a problem is written as "[permissions] ignoring PATH: WHY" to
// `warnings_fd` (standard error by default).
std::vector<PermissionRule> read_rule_file(const std::string& path, int warnings_fd = 2);

// The sentence a person reads about a rule file that cannot be used, naming the file and the
// cause; empty for one without a problem.
std::string rule_file_problem_sentence(const RuleFileReading& reading);

// The user rule file: "permissions.json" beside the worker's settings file.
std::string user_rule_file_path();

// The project rule file below the workspace root (read only with --trust-project).
std::string project_rule_file_path(const std::string& root);

// Nothing when the action may go ahead, else the denial text for the model: the rule's
// denial, the person's no, or, when nobody could answer, why it needed approval. May ask the
// front end (and block until answered), grows the "always" list, and logs every decision
// that is not a plain allow. A shell command is judged by perm::judge_shell_command: a line
// the rules allow that runs git asks instead when the workspace's repository can make it
// run a program the workspace names or read outside the root.
std::optional<std::string> request_permission(Permissions& permissions, std::string_view action,
                                              std::string_view resource, AgentUi& ui);

// The answer for a shell command line: the denial text, or nothing when it may run; and
// the confinement it runs in (core/perm/confinement/confinement_profile.h): the profile the rules
// gave an allowed line, the unconfined one, by name, for a line the person (or auto-approval)
// answered yes to. The question
// carries the gate's reason (which part of the line no rule covers, why a rule does not match, a
// git key, a path that leads out, a program run by a program), so that the person sees what they
// are asked to allow.
struct ShellPermission {
  std::optional<std::string> denial;
  perm::LineProfile profile = {};
};
ShellPermission request_shell_permission(Permissions& permissions, std::string_view command,
                                         AgentUi& ui);

// The denial text when the person answers no.
inline constexpr std::string_view kUserDeclinedText =
    "The user declined this action. Ask what they want instead.";

// The denial text when nobody answered the question (Approval::kNobody): why the action
// needed approval, so that the model can do it another way.
std::string unanswered_text(std::string_view why);

// The denial text for a shell line refused without a rule and without a question (a script
// the gate cannot read): why, so that the model can write it out instead.
std::string refused_text(std::string_view why);

// Why an action the rules merely ask about needs approval: no rule allows it.
std::string rules_ask_reason(std::string_view action, std::string_view resource);

}  // namespace velmora::harness
