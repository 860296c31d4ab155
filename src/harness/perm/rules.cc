#include "harness/perm/rules.h"

#include <chrono>
#include <cstdio>
#include <map>

#include "base/file_io.h"
#include "base/json.h"
#include "base/utf8.h"
#include "harness/agent_api.h"
#include "harness/log.h"
#include "harness/perm/shell.h"
#include "harness/settings.h"

namespace velmora::harness {
namespace {

constexpr std::size_t kEventResourceBytes = 160;
constexpr std::size_t kQuestionResourceBytes = 2000;

// One backtrack point suffices: a later "*" can always absorb what an earlier one would.
template <class Str>
bool wildcard_chars(const Str& pattern, const Str& text) {
  std::size_t p = 0, t = 0, mark = 0;
  std::size_t star = Str::npos;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (star != Str::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

const PermissionRule* last_match(const Permissions& p, std::string_view action,
                                 std::string_view resource) {
  for (auto it = p.rules.rbegin(); it != p.rules.rend(); ++it) {
    if (wildcard_match(it->tool, action) && wildcard_match(it->pattern, resource)) return &*it;
  }
  return nullptr;
}

// True when `path` is `root` or lies below it, compared by whole components.
bool under_root(std::string_view path, std::string_view root) {
  auto components = [](std::string_view p) {
    std::vector<std::string_view> out;
    std::size_t from = 0;
    while (from <= p.size()) {
      std::size_t slash = p.find('/', from);
      std::string_view c = p.substr(from, slash == std::string_view::npos ? slash : slash - from);
      if (!c.empty()) out.push_back(c);
      if (slash == std::string_view::npos) break;
      from = slash + 1;
    }
    return out;
  };
  if (path.empty() || path[0] != '/' || root.empty() || root[0] != '/') return false;
  auto p = components(path);
  auto r = components(root);
  if (p.size() < r.size()) return false;
  for (std::size_t i = 0; i < r.size(); ++i)
    if (p[i] != r[i]) return false;
  return true;
}

// Whether an allowed piece passes the checks that keep it inside the workspace. The rules
// see the text before the shell expands it, so any word the shell would rewrite fails.
bool piece_is_safe(std::string_view piece, const std::optional<std::string>& root) {
  if (piece.find('>') != std::string_view::npos) return false;
  std::size_t start = piece.find(' ');
  if (start == std::string_view::npos) return true;
  std::string_view rest = piece.substr(start + 1);
  while (!rest.empty()) {
    std::size_t end = rest.find(' ');
    std::string_view word = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (word.find_first_of("$`\\") != std::string_view::npos) return false;
    if (!root) continue;
    while (!word.empty() && (word.front() == '\'' || word.front() == '"')) word.remove_prefix(1);
    while (!word.empty() && (word.back() == '\'' || word.back() == '"')) word.remove_suffix(1);
    if (!word.empty() && word.front() == '~') return false;
    std::size_t from = 0;
    for (;;) {
      std::size_t slash = word.find('/', from);
      if (word.substr(from, slash == std::string_view::npos ? slash : slash - from) == "..")
        return false;
      if (slash == std::string_view::npos) break;
      from = slash + 1;
    }
    if (!word.empty() && word.front() == '/' && !under_root(word, *root)) return false;
  }
  return true;
}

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
  return std::string(reason);
}

}  // namespace

Permissions default_permissions(bool auto_approve) {
  using E = RuleEffect;
  Permissions p;
  p.rules = {
      {"*", "*", E::kAsk},
      {"read", "*", E::kAllow},
      {"glob", "*", E::kAllow},
      {"grep", "*", E::kAllow},
      {"read", "*.env", E::kAsk},
      {"read", "*.env.*", E::kAsk},
      {"webfetch", "*", E::kAsk},
      {"ssh", "*", E::kAsk},
      {"shell", "git status", E::kAllow},
      {"shell", "git status *", E::kAllow},
      {"shell", "git diff", E::kAllow},
      {"shell", "git diff *", E::kAllow},
      {"shell", "git log", E::kAllow},
      {"shell", "git log *", E::kAllow},
      {"shell", "git diff *--output*", E::kAsk},
      {"shell", "git log *--output*", E::kAsk},
      {"shell", "ls", E::kAllow},
      {"shell", "ls *", E::kAllow},
      {"shell", "pwd", E::kAllow},
      {"shell", "sudo", E::kDeny},
      {"shell", "su", E::kDeny},
      {"shell", "doas *", E::kDeny},
      {"shell", "sudo *", E::kDeny},
      {"shell", "rm -rf /*", E::kDeny},
  };
  p.auto_approve = auto_approve;
  return p;
}

void append_rules(Permissions& permissions, const std::vector<PermissionRule>& rules) {
  permissions.rules.insert(permissions.rules.end(), rules.begin(), rules.end());
}

std::vector<PermissionRule> read_rule_file(const std::string& path, int warnings_fd) {
  Result<std::string> text = read_file(path);
  if (!text || !is_valid_utf8(*text)) return {};
  Result<Json> doc = parse_json_bounded(*text, kMaxRuleFileDepth);
  if (!doc) {
    warn(warnings_fd, path, rule_file_problem(doc.error()));
    return {};
  }
  const Json& permission = json_member(*doc, "permission");
  if (!permission.is_object() || permission.empty()) return {};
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
      warn(warnings_fd, path,
           "permission." + tool +
               ": use \"allow\", \"ask\", \"deny\" or an object of pattern -> effect");
      return {};
    }
  }
  return rules;
}

std::string user_rule_file_path() {
  std::string folder = parent_path(worker_settings_path());
  if (folder.empty()) return "permissions.json";
  return folder == "/" ? "/permissions.json" : folder + "/permissions.json";
}

std::string project_rule_file_path(const std::string& root) {
  return root + "/.kelmharness/permissions.json";
}

bool wildcard_match(std::string_view pattern, std::string_view text) {
  // Bytes are characters in ASCII; otherwise "?" must count whole characters.
  if (is_ascii(pattern) && is_ascii(text)) return wildcard_chars(pattern, text);
  return wildcard_chars(utf8_code_points(pattern), utf8_code_points(text));
}

RuleEffect lookup_rule(const Permissions& permissions, std::string_view action,
                       std::string_view resource) {
  const PermissionRule* rule = last_match(permissions, action, resource);
  return rule ? rule->effect : RuleEffect::kAsk;
}

RuleEffect decide_permission(const Permissions& permissions, std::string_view command) {
  std::vector<ShellPiece> pieces = split_shell_pieces(command);
  if (pieces.empty()) return RuleEffect::kAsk;
  bool all_allowed = true;
  for (const ShellPiece& piece : pieces) {
    if (std::optional<std::string> normal = normalize_shell_piece(piece.text)) {
      const PermissionRule* rule = last_match(permissions, "shell", *normal);
      if (rule && rule->effect == RuleEffect::kDeny) return RuleEffect::kDeny;
    }
    const PermissionRule* rule = last_match(permissions, "shell", piece.text);
    if (rule && rule->effect == RuleEffect::kDeny) return RuleEffect::kDeny;
    if (!rule || rule->effect == RuleEffect::kAsk) {
      all_allowed = false;
      continue;
    }
    // What was skipped in front of the piece is as unseen as an expansion in it.
    if (piece.prefixed || !piece_is_safe(piece.text, permissions.root)) all_allowed = false;
  }
  return all_allowed ? RuleEffect::kAllow : RuleEffect::kAsk;
}

std::optional<std::string> request_permission(Permissions& permissions, std::string_view action,
                                              std::string_view resource, AgentUi& ui) {
  RuleEffect effect = action == "shell" ? decide_permission(permissions, resource)
                                        : lookup_rule(permissions, action, resource);
  if (effect == RuleEffect::kAllow) return std::nullopt;
  const std::string shown = cut_resource(resource);
  const Json action_field = {{"action", std::string(action)}};
  if (effect == RuleEffect::kDeny) {
    log_event(LogLevel::kWarn, "permission_denied",
              "blocked by rule: " + std::string(action) + " " + shown, action_field);
    return "Permission denied by rule: " + std::string(action) + " " + std::string(resource);
  }
  bool remembered = false;
  for (const auto& [a, r] : permissions.always) {
    if (a == action && r == resource) {
      remembered = true;
      break;
    }
  }
  if (permissions.auto_approve || remembered) {
    log_event(LogLevel::kInfo, "permission_auto",
              "auto-approved " + std::string(action) + ": " + shown, action_field);
    return std::nullopt;
  }
  log_event(LogLevel::kInfo, "permission_request",
            "waiting for approval: " + std::string(action) + " " + shown, action_field);
  const auto started = std::chrono::steady_clock::now();
  Approval answer = ui.ask(action, cut_at_char_boundary(resource, kQuestionResourceBytes));
  const auto elapsed = std::chrono::steady_clock::now() - started;
  const auto ms_count = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  const std::uint64_t ms = ms_count < 0 ? 0 : static_cast<std::uint64_t>(ms_count);
  const char* reply = answer == Approval::kYes      ? "approved"
                      : answer == Approval::kAlways ? "approved (always)"
                                                    : "denied";
  log_event(LogLevel::kInfo, "permission_reply",
            std::string(reply) + " " + std::string(action) + ": " + shown + " (after " +
                seconds_text(ms) + "s)",
            {{"action", std::string(action)}, {"reply", reply}, {"ms", ms}});
  switch (answer) {
    case Approval::kNo:
      return std::string(kUserDeclinedText);
    case Approval::kAlways:
      permissions.always.emplace_back(std::string(action), std::string(resource));
      return std::nullopt;
    case Approval::kYes:
      return std::nullopt;
  }
  return std::string(kUserDeclinedText);
}

}  // namespace velmora::harness
