#include "core/perm/gate.h"


#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/text.h"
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

// Where the pieces of a line run: the workspace, and for each piece the folders it may run
// in. `certain`: the piece runs in its one folder for sure (after `cd DIR &&`), so a ".."
// in its paths is judged by where it leads from there.
// What one decision learned of paths: a line that names the same path many times (a
// pattern repeated, a long list of pieces) looks it up once.
using PathCache = std::unordered_map<std::string, bool>;

struct Place {
  const Workspace& ws;
  const std::vector<std::string>& folders;
  bool certain = false;
  PathCache* cache = nullptr;
};

// A path with ".." from a folder the piece certainly runs in: it must exist and lead, links
// resolved, to the workspace.
bool dotdot_path_is_inside(std::string_view candidate, const Workspace& ws,
                           const std::string& folder) {
  std::optional<std::string> real = real_path(joined_path(folder, candidate));
  return real && under_folder(*real, ws.real);
}

bool path_is_inside(std::string_view candidate, const Place& place, const std::string& folder) {
  if (place.certain && has_dotdot_component(candidate))
    return dotdot_path_is_inside(candidate, place.ws, folder);
  if (place.cache == nullptr) return path_is_inside(candidate, place.ws, folder);
  std::string key = folder;
  key.push_back('\0');
  key.append(candidate);
  auto it = place.cache->find(key);
  if (it == place.cache->end())
    it = place.cache->emplace(std::move(key), path_is_inside(candidate, place.ws, folder)).first;
  return it->second;
}

// The paths a word may name: the word itself, an option's value after "=", and the value
// glued to a single-dash option ("-oFILE").
bool word_is_inside(std::string_view word, const Place& place, const std::string& folder) {
  if (!path_is_inside(word, place, folder) || hides_dotdot(word)) return false;
  if (!word.empty() && word.front() == '-') {
    std::size_t eq = word.find('=');
    if (eq != std::string_view::npos && !path_is_inside(word.substr(eq + 1), place, folder))
      return false;
    if (word.size() > 2 && word[1] != '-' && !path_is_inside(word.substr(2), place, folder))
      return false;
  }
  return true;
}

// The same from every folder the piece may run in.
bool word_is_inside(std::string_view word, const Place& place) {
  for (const std::string& folder : place.folders)
    if (!word_is_inside(word, place, folder)) return false;
  return true;
}

// Why an allowed piece may reach beyond what its rule allowed: output to a file, a path
// outside the workspace, a program its options run, a link a walk follows out, another
// repository; nothing when it stays inside. Writing anywhere but the null device asks (a
// file tool's question, not a shell rule's).
std::optional<std::string> piece_risk(const ShellPiece& piece, const std::optional<Place>& place,
                                      LinkWalks* walks) {
  const std::string shown = "`" + piece.text + "`";
  for (const ShellRedirection& r : piece.redirections) {
    if (r.op == "<&" || r.op == ">&") continue;  // descriptor copies and closes
    // A here-document in an exact line: its delimiter was quoted, the input is on the line.
    if (r.op == "<<" || r.op == "<<-") continue;
    if (r.target == "/dev/null") continue;
    if (r.op != "<") return shown + " writes its output to " + r.target;
    if (place && !word_is_inside(r.target, *place))
      return shown + " reads " + r.target + ", which may lie outside the workspace";
  }
  // What the program's options or script make it run, write or read besides its words.
  std::vector<std::string> reads;
  if (std::optional<std::string> why = program_option_risk(piece, reads)) return why;
  if (!place) return std::nullopt;
  for (std::size_t i = 1; i < piece.words.size(); ++i) {
    if (!word_is_inside(piece.words[i], *place))
      return shown + " names " + piece.words[i] + ", which may lie outside the workspace";
  }
  for (const std::string& read : reads) {
    if (!word_is_inside(read, *place))
      return shown + " reads " + read + ", which may lie outside the workspace";
  }
  // What a program reaches beyond the paths it names.
  if (walks != nullptr && !walks->stay_inside(piece, place->folders))
    return shown + " follows links while it walks folders, and one may lead out of the workspace";
  if (git_may_leave_root_repository(piece, place->folders, place->ws))
    return shown + " may run git in another repository than the workspace's";
  return std::nullopt;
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

// A git piece's text without the global options that change nothing git reads or runs, so
// that a rule for "git log *" speaks for "git --no-pager log" too; nothing for any other
// piece.
std::optional<std::string> git_rule_text(const ShellPiece& piece) {
  std::optional<std::vector<std::string>> words = git_words_without_harmless_globals(piece.words);
  if (!words) return std::nullopt;
  return join_texts(*words, " ");
}

bool denied(const Permissions& permissions, const ShellPiece& piece) {
  if (std::optional<std::string> normal = normalize_shell_piece(piece.text)) {
    const PermissionRule* rule = last_match(permissions, "shell", *normal);
    if (rule && rule->effect == RuleEffect::kDeny) return true;
  }
  if (std::optional<std::string> git = git_rule_text(piece)) {
    const PermissionRule* rule = last_match(permissions, "shell", *git);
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
  for (PermissionRule& rule : p.rules) rule.built_in = true;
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

namespace {

struct ShellRules {
  const Permissions& permissions;
  bool git_check;
  const std::optional<std::vector<std::pair<std::string, std::string>>>& environment;
};

ShellJudgement ask(std::string why) { return {RuleEffect::kAsk, std::move(why)}; }

std::optional<std::string> environment_value(
    const std::optional<std::vector<std::pair<std::string, std::string>>>& environment,
    std::string_view name) {
  for (const auto& [key, value] : *environment)
    if (key == name) return value;
  return std::nullopt;
}

bool runs_git(const ShellPiece& piece) {
  if (piece.words.empty()) return false;
  std::string_view word = piece.words[0];
  return word.substr(word.rfind('/') == std::string_view::npos ? 0 : word.rfind('/') + 1) == "git";
}

// The whole judgement of one line: parsed once, its cds worked out once, every piece judged
// against the rules and the checks, and for an allowed line that runs git the check of the
// repository it runs in.
ShellJudgement judge(const ShellRules& r, std::string_view command) {
  const Permissions& permissions = r.permissions;
  ShellSplit split = split_shell(command);
  // A deny anywhere wins, whether or not the gate could read the rest exactly.
  for (const ShellPiece& piece : split.pieces)
    if (denied(permissions, piece))
      return {RuleEffect::kDeny, "a rule denies `" + piece.text + "`"};
  // A script fed to a shell that the gate cannot read may hold what a rule denies: no
  // question could be answered for it, and auto-approval must not answer it either.
  if (split.unreadable_script)
    return {RuleEffect::kDeny, *split.unreadable_script + ", so no deny rule can be checked"};
  if (split.pieces.empty()) return ask("the command runs no program the gate can name");
  if (!split.exact)
    return ask("the command holds something the shell works out only when it runs");
  const std::vector<ShellPiece>& pieces = split.pieces;
  std::optional<Workspace> ws;
  std::vector<std::string> folders;
  std::vector<std::vector<std::string>> piece_folders;
  if (permissions.root) {
    ws = workspace_of(*permissions.root);
    // Where the pieces may run: the root and the folders the line's cds reach.
    std::optional<std::string> cdpath;
    if (r.environment) cdpath = environment_value(r.environment, "CDPATH").value_or("");
    std::optional<std::vector<std::string>> reached = reachable_folders(pieces, *ws, cdpath);
    if (!reached) return ask("the command changes folder in a way the gate cannot follow");
    folders = std::move(*reached);
    piece_folders.reserve(pieces.size());
    for (const ShellPiece& piece : pieces) {
      if (!piece.folder_known) {
        piece_folders.push_back(folders);
        continue;
      }
      std::string folder = ws->root;
      for (const std::string& cd : piece.folder_cds) folder = joined_path(folder, cd);
      piece_folders.push_back({std::move(folder)});
    }
  } else {
    piece_folders.assign(pieces.size(), {});
  }
  const LineWrites writes(pieces, piece_folders);
  std::optional<LinkWalks> walks;
  std::optional<GlobMatcher> globs;
  PathCache paths;
  if (ws) {
    walks.emplace(*ws);
    globs.emplace(ws->real);
  }
  bool git = false;
  bool built_in_only = true;
  for (std::size_t index = 0; index < pieces.size(); ++index) {
    const ShellPiece& written = pieces[index];
    // An argument pattern is judged by the names it matches now, in the one folder the piece
    // runs in, when nothing that may create files runs before or beside it.
    std::optional<ShellPiece> expanded;
    if (globs && !written.globs.empty() && piece_folders[index].size() == 1 &&
        !writes.written_before(index)) {
      expanded = globs->expand(written, piece_folders[index].front());
    }
    if (expanded && denied(permissions, *expanded))
      return {RuleEffect::kDeny, "a rule denies `" + expanded->text + "`"};
    const ShellPiece& piece = expanded ? *expanded : written;
    const std::string shown = "`" + piece.text + "`";
    if (!piece.exact) return ask(shown + " holds a word the shell works out only when it runs");
    // What was skipped in front of the piece is as unseen as an expansion in it.
    if (piece.prefixed)
      return ask(shown + " runs behind a setting or wrapper option that no rule sees");
    const std::optional<std::string> git_text = git_rule_text(piece);
    const PermissionRule* rule = last_match(permissions, "shell", git_text ? *git_text : piece.text);
    if (!rule || rule->effect != RuleEffect::kAllow)
      return ask("the permission rules ask before it runs");
    built_in_only = built_in_only && rule->built_in;
    std::optional<Place> place;
    if (ws) {
      place.emplace(Place{*ws, piece_folders[index], written.folder_known, &paths});
    }
    if (std::optional<std::string> why = piece_risk(piece, place, walks ? &*walks : nullptr))
      return ask(std::move(*why));
    if (ws && !paths_settled(piece, index, writes, piece_folders[index]))
      return ask(shown + " names a path that an earlier part of the command may make or replace");
    git = git || runs_git(piece);
  }
  const ShellJudgement allowed{RuleEffect::kAllow, "", built_in_only};
  if (!r.git_check || !git) return allowed;
  if (!permissions.root) return ask("no workspace root is known for the git check");
  // The git check of the repository each git piece runs in, from the folders worked out
  // above.
  if (std::optional<std::string> why =
          find_git_command_risk(*permissions.root, pieces, piece_folders, r.environment))
    return ask(std::move(*why));
  return allowed;
}

}  // namespace

RuleEffect decide_permission(const Permissions& permissions, std::string_view command) {
  const std::optional<std::vector<std::pair<std::string, std::string>>> none;
  return judge({permissions, false, none}, command).effect;
}

ShellJudgement judge_shell_command(
    const Permissions& permissions, std::string_view command,
    const std::optional<std::vector<std::pair<std::string, std::string>>>& environment) {
  return judge({permissions, true, environment}, command);
}

}  // namespace velmora::perm
