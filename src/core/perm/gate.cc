#include "core/perm/gate.h"

#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "core/perm/glob_words.h"
#include "core/perm/paths.h"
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

bool has_dotdot_component(std::string_view path) {
  std::size_t from = 0;
  for (;;) {
    std::size_t slash = path.find('/', from);
    if (path.substr(from, slash == std::string_view::npos ? slash : slash - from) == "..")
      return true;
    if (slash == std::string_view::npos) return false;
    from = slash + 1;
  }
}


// The workspace as the file system sees it, for comparing resolved paths.
struct Workspace {
  std::string root;  // as given
  std::string real;  // resolved (the root itself when it does not exist)
};

// Whether the longest existing prefix of `path` (at or below the root) resolves outside the
// workspace: a symbolic link planted in the workspace that leads out of it.
bool leaves_through_link(const std::string& path, const Workspace& ws) {
  std::string longest;
  std::size_t from = ws.root.size();
  for (;;) {
    std::size_t slash = path.find('/', from + 1);
    std::string prefix = path.substr(0, slash);
    struct stat st;
    if (::lstat(prefix.c_str(), &st) != 0) break;
    longest = std::move(prefix);
    if (slash == std::string::npos) break;
    from = slash;
  }
  if (longest.empty()) return false;
  std::optional<std::string> resolved = real_path(longest);
  return !resolved || !under_folder(*resolved, ws.real);
}

// A path the program may touch: no ".." part, and inside the workspace, as written and as
// resolved.
bool path_is_inside(std::string_view candidate, const Workspace& ws) {
  if (candidate.empty()) return true;
  if (has_dotdot_component(candidate)) return false;
  std::string full;
  if (candidate.front() == '/') {
    if (!under_folder(candidate, ws.root)) return false;
    full = std::string(candidate);
  } else {
    full = ws.root + "/" + std::string(candidate);
  }
  return !leaves_through_link(full, ws);
}

// The paths a word may name: the word itself, an option's value after "=", and the value
// glued to a single-dash option ("-oFILE").
bool word_is_inside(std::string_view word, const Workspace& ws) {
  if (!path_is_inside(word, ws)) return false;
  if (!word.empty() && word.front() == '-') {
    std::size_t eq = word.find('=');
    if (eq != std::string_view::npos && !path_is_inside(word.substr(eq + 1), ws)) return false;
    if (word.size() > 2 && word[1] != '-' && !path_is_inside(word.substr(2), ws)) return false;
  }
  return true;
}

// Whether an allowed piece's arguments and redirections stay inside the workspace. Writing
// anywhere but the null device asks (a file tool's question, not a shell rule's).
bool piece_is_safe(const ShellPiece& piece, const std::optional<Workspace>& ws) {
  for (const ShellRedirection& r : piece.redirections) {
    if (r.op == "<&" || r.op == ">&") continue;  // descriptor copies and closes
    // A here-document in an exact line: its delimiter was quoted, the input is on the line.
    if (r.op == "<<" || r.op == "<<-") continue;
    if (r.target == "/dev/null") continue;
    if (r.op != "<") return false;
    if (ws && !word_is_inside(r.target, *ws)) return false;
  }
  if (!ws) return true;
  for (std::size_t i = 1; i < piece.words.size(); ++i)
    if (!word_is_inside(piece.words[i], *ws)) return false;
  return true;
}

bool denied(const Permissions& permissions, const ShellPiece& piece) {
  if (std::optional<std::string> normal = normalize_shell_piece(piece.text)) {
    const PermissionRule* rule = last_match(permissions, "shell", *normal);
    if (rule && rule->effect == RuleEffect::kDeny) return true;
  }
  const PermissionRule* rule = last_match(permissions, "shell", piece.text);
  return rule && rule->effect == RuleEffect::kDeny;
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
  ShellSplit split = split_shell(command);
  // A deny anywhere wins, whether or not the gate could read the rest exactly.
  for (const ShellPiece& piece : split.pieces)
    if (denied(permissions, piece)) return RuleEffect::kDeny;
  if (split.pieces.empty() || !split.exact) return RuleEffect::kAsk;
  std::optional<Workspace> ws;
  if (permissions.root) {
    ws = Workspace{*permissions.root, real_path(*permissions.root).value_or(*permissions.root)};
  }
  for (const ShellPiece& written : split.pieces) {
    // An argument pattern is judged by the names it matches now.
    std::optional<ShellPiece> expanded;
    if (ws && !written.globs.empty()) expanded = expand_glob_words(split.pieces, written, ws->root);
    if (expanded && denied(permissions, *expanded)) return RuleEffect::kDeny;
    const ShellPiece& piece = expanded ? *expanded : written;
    // What was skipped in front of the piece is as unseen as an expansion in it.
    if (!piece.exact || piece.prefixed) return RuleEffect::kAsk;
    const PermissionRule* rule = last_match(permissions, "shell", piece.text);
    if (!rule || rule->effect != RuleEffect::kAllow) return RuleEffect::kAsk;
    if (!piece_is_safe(piece, ws)) return RuleEffect::kAsk;
  }
  return RuleEffect::kAllow;
}

}  // namespace velmora::perm
