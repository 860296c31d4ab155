#include "core/perm/gate.h"

#include <vector>

#include "base/utf8.h"
#include "core/perm/shell.h"

namespace velmora::perm {
namespace {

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

}  // namespace velmora::perm
