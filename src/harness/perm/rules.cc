#include "harness/perm/rules.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>

#include "base/file_io.h"
#include "base/json.h"
#include "base/utf8.h"
#include "harness/agent_api.h"
#include "harness/log.h"
#include "harness/settings.h"

namespace velmora::harness {
namespace {

constexpr std::size_t kEventResourceBytes = 160;
constexpr std::size_t kQuestionResourceBytes = 2000;

std::string cut_resource(std::string_view resource) {
  return std::string(cut_at_char_boundary(resource, kEventResourceBytes));
}

std::string seconds_text(std::uint64_t ms) {
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%.1f", static_cast<double>(ms) / 1000.0);
  return buffer;
}

std::optional<RuleEffect> effect_from_text(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string& text = value.get_ref<const std::string&>();
  if (text == "allow") return RuleEffect::kAllow;
  if (text == "ask") return RuleEffect::kAsk;
  if (text == "deny") return RuleEffect::kDeny;
  return std::nullopt;
}

void warn(int fd, const std::string& path, const std::string& why) {
  write_all(fd, "[permissions] ignoring " + path + ": " + why + "\n");
}

constexpr int kMaxRuleFileDepth = 128;

// The warning for a rule file that does not parse: the parser's own message, or a short
// note for nesting too deep (the only other reason the bounded parse gives).
std::string rule_file_problem(std::string_view reason) {
  constexpr std::string_view kNotJson = "the text is not valid JSON: ";
  if (!reason.starts_with(kNotJson)) return "the JSON is nested too deeply";
  reason.remove_prefix(kNotJson.size());
  reason.remove_suffix(1);  // the sentence's full stop
  // The parser's tag for its kind of error ("[json.exception.parse_error.101] ") tells a
  // person nothing.
  if (reason.starts_with('[')) {
    const std::size_t end = reason.find("] ");
    if (end != std::string_view::npos) reason.remove_prefix(end + 2);
  }
  return std::string(reason);
}

}  // namespace

RuleFileReading load_rule_file(const std::string& path) {
  RuleFileReading reading;
  reading.path = path;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return reading;
  reading.found = true;
  // A file that is there but cannot be used is said, never passed over: its deny rules
  // would otherwise be dropped without anyone knowing.
  Result<std::string> text = read_file(path);
  if (!text) {
    reading.problem = "it cannot be read: " + text.error();
    return reading;
  }
  if (!is_valid_utf8(*text)) {
    reading.problem = "it is not UTF-8 text";
    return reading;
  }
  Result<Json> doc = parse_json_bounded(*text, kMaxRuleFileDepth);
  if (!doc) {
    reading.problem = rule_file_problem(doc.error());
    return reading;
  }
  const Json& permission = json_member(*doc, "permission");
  if (!permission.is_object() || permission.empty()) {
    reading.no_rules_object = true;
    return reading;
  }
  std::vector<PermissionRule> rules;
  // Json objects iterate in ascending byte order of their keys, which orders the rules.
  for (const auto& [tool, value] : permission.items()) {
    bool valid = true;
    if (auto effect = effect_from_text(value)) {
      rules.push_back({tool, "*", *effect});
    } else if (value.is_object()) {
      for (const auto& [pattern, inner] : value.items()) {
        auto effect_inner = effect_from_text(inner);
        if (!effect_inner) {
          valid = false;
          break;
        }
        rules.push_back({tool, pattern, *effect_inner});
      }
    } else {
      valid = false;
    }
    if (!valid) {
      reading.problem = "permission." + tool +
                        ": use \"allow\", \"ask\", \"deny\" or an object of pattern -> effect";
      return reading;
    }
  }
  reading.rules = std::move(rules);
  return reading;
}

std::vector<PermissionRule> read_rule_file(const std::string& path, int warnings_fd) {
  RuleFileReading reading = load_rule_file(path);
  if (!reading.problem.empty()) warn(warnings_fd, path, reading.problem);
  return std::move(reading.rules);
}

std::string rule_file_problem_sentence(const RuleFileReading& reading) {
  if (reading.problem.empty()) return "";
  return "The rule file " + reading.path +
         " is ignored, so none of its rules apply: " + reading.problem + ".";
}

std::string user_rule_file_path() {
  std::string folder = parent_path(worker_settings_path());
  if (folder.empty()) return "permissions.json";
  return folder == "/" ? "/permissions.json" : folder + "/permissions.json";
}

std::string project_rule_file_path(const std::string& root) {
  return root + "/.kelmharness/permissions.json";
}

namespace {

// What the gate made of a request: the effect, and for a shell line why it asks or denies.
struct Verdict {
  RuleEffect effect = RuleEffect::kAsk;
  std::string why;      // a plain ask of the rules (no rule allows it): empty
  bool by_rule = true;  // a deny comes from a rule
};

// The text a denied request returns, logged: the reason where no rule refused it (no one may
// let it through, so the model hears why), else the rule's refusal.
std::string refuse(std::string_view action, std::string_view resource, const Verdict& verdict) {
  const std::string shown = cut_resource(resource);
  if (!verdict.by_rule) {
    log_event(LogLevel::kWarn, "permission_denied", "blocked: " + std::string(action) + " " + shown,
              {{"action", std::string(action)}, {"why", verdict.why}});
    return refused_text(verdict.why);
  }
  log_event(LogLevel::kWarn, "permission_denied",
            "blocked by rule: " + std::string(action) + " " + shown,
            {{"action", std::string(action)}});
  return "Permission denied by rule: " + std::string(action) + " " + std::string(resource);
}

// Whether the person answered "always" to this very request before.
bool remembered(const Permissions& permissions, std::string_view action,
                std::string_view resource) {
  for (const auto& [a, r] : permissions.always)
    if (a == action && r == resource) return true;
  return false;
}

// Asks the front end, saying why, and logs the reply with how long it took: nothing for a
// yes (an "always" remembered), else the text the model hears.
std::optional<std::string> ask_person(Permissions& permissions, std::string_view action,
                                      std::string_view resource, const std::string& why,
                                      AgentUi& ui) {
  const std::string shown = cut_resource(resource);
  const auto started = std::chrono::steady_clock::now();
  Approval answer = ui.ask(action, cut_at_char_boundary(resource, kQuestionResourceBytes),
                           cut_at_char_boundary(why, kQuestionResourceBytes));
  const auto elapsed = std::chrono::steady_clock::now() - started;
  const auto ms_count = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  const std::uint64_t ms = ms_count < 0 ? 0 : static_cast<std::uint64_t>(ms_count);
  // Nobody's no is not a person's: the log keeps the two apart, as the model's text does.
  const char* reply = answer == Approval::kYes      ? "approved"
                      : answer == Approval::kAlways ? "approved (always)"
                      : answer == Approval::kNobody ? "unanswered"
                                                    : "denied";
  log_event(LogLevel::kInfo, "permission_reply",
            std::string(reply) + " " + std::string(action) + ": " + shown + " (after " +
                seconds_text(ms) + "s)",
            {{"action", std::string(action)}, {"reply", reply}, {"ms", ms}});
  switch (answer) {
    case Approval::kNo:
      return std::string(kUserDeclinedText);
    case Approval::kNobody:
      return unanswered_text(why);
    case Approval::kAlways:
      permissions.always.emplace_back(std::string(action), std::string(resource));
      return std::nullopt;
    case Approval::kYes:
      return std::nullopt;
  }
  return std::string(kUserDeclinedText);
}

// The decision once the effect is known: a deny refused, a remembered or auto-approved
// question answered yes, any other asked of the front end (after the reason, when it is
// more than the rules).
std::optional<std::string> settle(Permissions& permissions, std::string_view action,
                                  std::string_view resource, const Verdict& verdict, AgentUi& ui) {
  if (verdict.effect == RuleEffect::kAllow) return std::nullopt;
  if (verdict.effect == RuleEffect::kDeny) return refuse(action, resource, verdict);
  const std::string shown = cut_resource(resource);
  const Json action_field = {{"action", std::string(action)}};
  if (permissions.auto_approve || remembered(permissions, action, resource)) {
    log_event(LogLevel::kInfo, "permission_auto",
              "auto-approved " + std::string(action) + ": " + shown, action_field);
    return std::nullopt;
  }
  log_event(LogLevel::kInfo, "permission_request",
            "waiting for approval: " + std::string(action) + " " + shown, action_field);
  // Every question says why it asks, where the person reads it: no rule covers the action,
  // or the reason beyond the rules.
  const bool plain = verdict.why.empty() || verdict.why == perm::kRulesAskReason;
  return ask_person(permissions, action, resource,
                    plain ? rules_ask_reason(action, resource) : verdict.why, ui);
}

}  // namespace

ShellPermission request_shell_permission(Permissions& permissions, std::string_view command,
                                         AgentUi& ui) {
  // The one judgement of a shell line, the git check of an allowed git command included.
  const perm::ShellJudgement judgement = perm::judge_shell_command(permissions, command);
  if (judgement.effect == RuleEffect::kAsk) {
    log_event(LogLevel::kInfo, "permission_why", "asking: " + cut_resource(judgement.why),
              {{"action", "shell"}});
  }
  ShellPermission answer;
  answer.denial = settle(permissions, "shell", command,
                         {judgement.effect, judgement.why, judgement.by_rule}, ui);
  // Allowed by the rules: the profile they gave. Answered yes (by the person, an "always",
  // --yes or auto-approval): the answer consents to the line as it stands.
  answer.profile =
      judgement.effect == RuleEffect::kAllow ? judgement.profile : perm::unconfined_profile();
  return answer;
}

std::optional<std::string> request_permission(Permissions& permissions, std::string_view action,
                                              std::string_view resource, AgentUi& ui) {
  if (action == "shell") return request_shell_permission(permissions, resource, ui).denial;
  const PermissionRule* rule = perm::deciding_rule(permissions, action, resource);
  const RuleEffect effect = rule ? rule->effect : RuleEffect::kAsk;
  // A person's own rule that asks is named, so that they see which of their rules it was;
  // the built-in ones ask about whole kinds of action, which the question itself shows.
  std::string why;
  if (effect == RuleEffect::kAsk && rule && !rule->built_in)
    why = perm::rule_ask_reason(
        *rule, std::string(action) + " on " + std::string(resource) + " goes ahead");
  return settle(permissions, action, resource, {effect, std::move(why), true}, ui);
}

std::string unanswered_text(std::string_view why) {
  return "This action needs approval because " + std::string(why) +
         ", and no one was there to give it; do it in a way the permission rules allow, or tell "
         "the user what you need.";
}

std::string refused_text(std::string_view why) {
  return "This command was refused without a question because " + std::string(why) +
         "; run the commands it holds directly instead.";
}

std::string rules_ask_reason(std::string_view action, std::string_view resource) {
  if (action == "shell") return "no permission rule allows `" + std::string(resource) + "`";
  return "no permission rule allows " + std::string(action) + " on " + std::string(resource);
}

}  // namespace velmora::harness
