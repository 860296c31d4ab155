#include "core/perm/gate.h"


#include <optional>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "core/perm/cwd_track.h"
#include "core/perm/git_config.h"
#include "core/perm/glob_words.h"
#include "core/perm/line_writes.h"
#include "core/perm/link_walk.h"
#include "core/perm/paths.h"
#include "core/perm/program_options.h"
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

// A word holding blanks or the shell's operators may be a command line a program runs
// later (find's `sh -c 'cd ..; cat x'`, a script for another tool): a ".." in any of its
// parts leads up all the same.
bool hides_dotdot(std::string_view word) {
  constexpr std::string_view kCuts = " \t\n;&|()<>'\"`=:";
  if (word.find_first_of(kCuts) == std::string_view::npos) return false;
  std::size_t from = 0;
  while (from <= word.size()) {
    const std::size_t cut = word.find_first_of(kCuts, from);
    if (has_dotdot_component(word.substr(from, cut == std::string_view::npos ? cut : cut - from)))
      return true;
    if (cut == std::string_view::npos) break;
    from = cut + 1;
  }
  return false;
}

// The paths a word may name: the word itself, an option's value after "=", and the value
// glued to a single-dash option ("-oFILE").
bool word_is_inside(std::string_view word, const Workspace& ws, const std::string& folder) {
  if (!path_is_inside(word, ws, folder) || hides_dotdot(word)) return false;
  if (!word.empty() && word.front() == '-') {
    std::size_t eq = word.find('=');
    if (eq != std::string_view::npos && !path_is_inside(word.substr(eq + 1), ws, folder))
      return false;
    if (word.size() > 2 && word[1] != '-' && !path_is_inside(word.substr(2), ws, folder))
      return false;
  }
  return true;
}

// The same from every folder the piece may run in.
bool word_is_inside(std::string_view word, const Workspace& ws,
                    const std::vector<std::string>& folders) {
  for (const std::string& folder : folders)
    if (!word_is_inside(word, ws, folder)) return false;
  return true;
}

// Whether an allowed piece's arguments and redirections stay inside the workspace. Writing
// anywhere but the null device asks (a file tool's question, not a shell rule's).
bool piece_is_safe(const ShellPiece& piece, const std::optional<Workspace>& ws,
                   const std::vector<std::string>& folders) {
  for (const ShellRedirection& r : piece.redirections) {
    if (r.op == "<&" || r.op == ">&") continue;  // descriptor copies and closes
    // A here-document in an exact line: its delimiter was quoted, the input is on the line.
    if (r.op == "<<" || r.op == "<<-") continue;
    if (r.target == "/dev/null") continue;
    if (r.op != "<") return false;
    if (ws && !word_is_inside(r.target, *ws, folders)) return false;
  }
  // What the program's options or script make it run, write or read besides its words.
  std::vector<std::string> reads;
  if (program_option_risk(piece, reads)) return false;
  if (!ws) return true;
  for (std::size_t i = 1; i < piece.words.size(); ++i)
    if (!word_is_inside(piece.words[i], *ws, folders)) return false;
  for (const std::string& read : reads)
    if (!word_is_inside(read, *ws, folders)) return false;
  // What a program reaches beyond the paths it names.
  if (!followed_links_stay_inside(piece, *ws, folders)) return false;
  return !git_may_leave_root_repository(piece, folders, *ws);
}

// Whether the paths of piece `index` are settled when another piece may write before or
// beside it (see line_writes.h). A program that walks folders following links would also
// meet what a writer left below its start: it asks.
bool paths_settled(const ShellPiece& piece, std::size_t index, const LineWrites& writes,
                   const std::vector<std::string>& folders) {
  if (!writes.written_before(index)) return true;
  if (follows_links_while_walking(piece)) return false;
  for (std::size_t i = 1; i < piece.words.size(); ++i) {
    // git's subcommand is no path.
    if (i == 1 && piece.words[0] == "git" && !piece.words[1].starts_with('-')) continue;
    for (std::string_view path : named_paths(piece.words[i])) {
      if (piece.words[i].starts_with('-') && path.find('/') == std::string_view::npos) continue;
      if (!writes.settled(index, path, folders)) return false;
    }
  }
  for (const ShellRedirection& r : piece.redirections) {
    if (r.op == "<" && r.target != "/dev/null" && !writes.settled(index, r.target, folders))
      return false;
  }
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
  std::vector<std::string> folders;
  if (permissions.root) {
    ws = workspace_of(*permissions.root);
    // Where the pieces may run: the root and the folders the line's cds reach.
    std::optional<std::vector<std::string>> reached = reachable_folders(split.pieces, *ws);
    if (!reached) return RuleEffect::kAsk;
    folders = std::move(*reached);
  }
  const std::vector<std::vector<std::string>> piece_folders(split.pieces.size(), folders);
  const LineWrites writes(split.pieces, piece_folders);
  for (std::size_t index = 0; index < split.pieces.size(); ++index) {
    const ShellPiece& written = split.pieces[index];
    // An argument pattern is judged by the names it matches now, in the root; after a cd the
    // folder it is matched in is not known, and the piece stays inexact.
    std::optional<ShellPiece> expanded;
    if (ws && !written.globs.empty() && folders.size() == 1) {
      expanded = expand_glob_words(split.pieces, written, ws->root);
    }
    if (expanded && denied(permissions, *expanded)) return RuleEffect::kDeny;
    const ShellPiece& piece = expanded ? *expanded : written;
    // What was skipped in front of the piece is as unseen as an expansion in it.
    if (!piece.exact || piece.prefixed) return RuleEffect::kAsk;
    const PermissionRule* rule = last_match(permissions, "shell", piece.text);
    if (!rule || rule->effect != RuleEffect::kAllow) return RuleEffect::kAsk;
    if (!piece_is_safe(piece, ws, folders)) return RuleEffect::kAsk;
    if (ws && !paths_settled(piece, index, writes, folders)) return RuleEffect::kAsk;
  }
  return RuleEffect::kAllow;
}

}  // namespace velmora::perm
