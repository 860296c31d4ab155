#include "core/perm/gate.h"

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/strict_json_writer.h"
#include "base/text.h"
#include "base/utf8.h"
#include "core/perm/confinement/confinement_profile.h"
#include "core/perm/git/git_words.h"
#include "core/perm/git/repository_check.h"
#include "core/perm/paths.h"
#include "core/perm/programs/line_writes.h"
#include "core/perm/programs/link_walk.h"
#include "core/perm/programs/piece_settings.h"
#include "core/perm/programs/program_checks.h"
#include "core/perm/programs/program_options.h"
#include "core/perm/programs/project_config.h"
#include "core/perm/shell/cwd_track.h"
#include "core/perm/shell/environment.h"
#include "core/perm/shell/glob_words.h"
#include "core/perm/shell/shell.h"

namespace velmora::perm {
namespace {

// One backtrack point suffices: a later "*" can always absorb what an earlier one would.
// A "*" that ends the pattern takes the rest of the text as it stands.
template <class Str>
bool wildcard_chars(const Str& pattern, const Str& text) {
  std::size_t p = 0, t = 0, mark = 0;
  std::size_t star = Str::npos;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
      if (p == pattern.size()) return true;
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

// A text matched against many rules' patterns, read once: whether its bytes are characters
// (ASCII), and otherwise its characters, worked out when a pattern first needs them. A long
// piece must not be read again for every rule.
class MatchedText {
 public:
  explicit MatchedText(std::string_view text) : text_(text), ascii_(is_ascii(text)) {}

  bool matches(std::string_view pattern) {
    if (ascii_ && is_ascii(pattern)) return wildcard_chars(pattern, text_);
    if (!code_points_) code_points_ = utf8_code_points(text_);
    return wildcard_chars(utf8_code_points(pattern), *code_points_);
  }

 private:
  std::string_view text_;
  bool ascii_;
  std::optional<std::u32string> code_points_;
};

const PermissionRule* last_match(const Permissions& p, std::string_view action,
                                 std::string_view resource) {
  MatchedText tool(action);
  MatchedText text(resource);
  for (auto it = p.rules.rbegin(); it != p.rules.rend(); ++it) {
    if (tool.matches(it->tool) && text.matches(it->pattern)) return &*it;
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

// A path with ".." from a folder the piece certainly runs in: it must lead, links resolved,
// to the workspace. A folder the line makes before the piece runs in it
// (`mkdir -p build && cd build && cmake ..`) is taken as written: a plain folder.
bool dotdot_path_is_inside(std::string_view candidate, const Workspace& ws,
                           const std::string& folder) {
  std::optional<std::string> real = physical_path(folder, candidate);
  return real && under_folder(*real, ws.real);
}

bool path_is_inside(std::string_view candidate, const Place& place, const std::string& folder) {
  if (place.certain && has_dotdot_component(candidate))
    return dotdot_path_is_inside(candidate, place.ws, folder);
  if (place.cache == nullptr) return path_is_inside(candidate, place.ws, folder);
  std::string key;
  key.reserve(folder.size() + 1 + candidate.size());  // one allocation, not a copy grown
  key.append(folder).push_back('\0');
  key.append(candidate);
  auto it = place.cache->find(key);
  if (it == place.cache->end())
    it = place.cache->emplace(std::move(key), path_is_inside(candidate, place.ws, folder)).first;
  return it->second;
}

// The paths a word may name: the word itself, the value after "=" of an option or of an
// operand that sets one (dd's if=FILE, make's VAR=PATH), and the value glued to a
// single-dash option ("-oFILE").
bool word_is_inside(std::string_view word, const Place& place, const std::string& folder) {
  if (!path_is_inside(word, place, folder) || hides_dotdot(word)) return false;
  // A file URL names the path after its scheme (git fetch file:///elsewhere).
  if (word.starts_with("file://") && !path_is_inside(word.substr(7), place, folder)) return false;
  const std::size_t eq = word.find('=');
  if (eq != std::string_view::npos && !path_is_inside(word.substr(eq + 1), place, folder))
    return false;
  if (!word.empty() && word.front() == '-' && word.size() > 2 && word[1] != '-' &&
      !path_is_inside(word.substr(2), place, folder))
    return false;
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
                                      LinkWalks* walks, const PermissionRule& rule) {
  const std::string shown = "`" + piece.text + "`";
  for (const ShellRedirection& r : piece.redirections) {
    if (r.op == "<&" || r.op == ">&") continue;  // descriptor copies and closes
    // A here-document in an exact line: its body is the input as written on the line.
    if (r.op == "<<" || r.op == "<<-") continue;
    if (r.target == "/dev/null") continue;
    if (r.op != "<") return shown + " writes its output to " + r.target;
    if (place && !word_is_inside(r.target, *place))
      return shown + " reads " + r.target + ", which may lie outside the workspace";
  }
  // What the program's options or script make it run, write or read besides its words.
  std::vector<std::string> reads;
  std::string option;
  if (std::optional<std::string> why = program_option_risk(piece, reads, &option)) {
    // A person's rule that names the very option consents to what it runs; one for the
    // program consents to it writing the workspace files it names, which the confinement
    // keeps to the workspace.
    const bool consented = !option.empty() && !rule.built_in &&
                           (rule.pattern.find(option) != std::string::npos ||
                            option_writes_its_operands(program(piece), option));
    if (!consented) return why;
  }
  if (!place) return std::nullopt;
  const std::optional<std::vector<bool>> paths = path_words(piece);
  for (std::size_t i = 1; i < piece.words.size(); ++i) {
    if (paths && !(*paths)[i]) continue;  // a pattern, a script, a word: no path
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
  // An extraction writes through the links it meets below where it writes.
  if (walks != nullptr) {
    for (const std::string& target : extraction_folders(piece)) {
      for (const std::string& folder : place->folders) {
        if (!walks->folder_stays_inside(joined_path(folder, target)))
          return shown + " extracts into a folder where a link leads out of the workspace";
      }
    }
  }
  if (git_may_leave_root_repository(piece, place->folders, place->ws))
    return shown + " may run git in another repository than the workspace's";
  // What the project's own configuration makes its program run or read.
  if (std::optional<std::string> why = project_config_risk(piece, place->folders, place->ws.root))
    return shown + " runs where " + *why;
  return std::nullopt;
}

// Whether the paths of piece `index` are settled when another piece may write before or
// beside it (see line_writes.h). A program that walks folders following links would also
// meet what a writer left below its start: it asks.
bool paths_settled(const ShellPiece& piece, std::size_t index, const LineWrites& writes,
                   const std::vector<std::string>& folders, bool consented) {
  // A program that runs whatever the project says, under a person's rule, could reach
  // whatever an earlier piece left there by itself.
  if (consented || !writes.written_before(index)) return true;
  if (writes.consented_before(index)) return true;
  if (follows_links_while_walking(piece)) return false;
  const std::optional<std::vector<bool>> paths = path_words(piece);
  for (std::size_t i = 1; i < piece.words.size(); ++i) {
    if (paths && !(*paths)[i]) continue;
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
  if (program(piece) != "git") return std::nullopt;
  const std::shared_ptr<const GitPiece> git = git_piece_of(piece);
  if (!git->plain_globals) return std::nullopt;
  return join_texts(git->table.words(), " ");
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

// The git folders a git piece run in one of `folders` may use: the ".git" found walking up
// from each folder to the root, as written and as resolved.
std::vector<std::string> git_folders_of(const std::vector<std::string>& folders,
                                        const Workspace& ws) {
  std::vector<std::string> out;
  for (const std::string& folder : folders) {
    for (std::string at = folder;;) {
      const std::string dot_git = joined_path(at, ".git");
      struct stat st;
      if (::lstat(dot_git.c_str(), &st) == 0) {
        out.push_back(dot_git);
        if (std::optional<std::string> real = real_path(dot_git)) out.push_back(*real);
        break;
      }
      if (!under_folder(at, ws.root) || at == ws.root || at == "/") break;
      at = at.substr(0, at.rfind('/'));
      if (at.empty()) at = "/";
    }
  }
  return out;
}

// Whether a word of a copying program asks it to copy folders whole ("/bin/cp -r" too).
bool copies_folders(const ShellPiece& piece) {
  const std::string_view name = program(piece);
  if (name == "rsync") return true;
  if (name != "cp") return false;
  for (std::size_t i = 1; i < piece.words.size(); ++i) {
    std::string_view w = piece.words[i];
    if (w == "--recursive" || w == "--archive") return true;
    if (w.size() > 1 && w[0] == '-' && w[1] != '-' &&
        w.find_first_of("rRa") != std::string_view::npos)
      return true;
  }
  return false;
}

// The git check reads the repository's state before the line runs: a piece that may run
// before or beside a git piece and may change that state (set configuration, plant a hook,
// extract an archive over it, or any program not known to keep out of it) makes the
// check's answer stale. A piece that runs whatever the project says under a person's rule
// could have run git itself. Worked out once per line, against the git folders of every
// git piece, so that a long line costs one pass.
class GitStateWrites {
 public:
  GitStateWrites(const std::vector<ShellPiece>& pieces,
                 const std::vector<std::vector<std::string>>& folders,
                 const std::vector<bool>& consented, const Workspace& ws)
      : pieces_(pieces) {
    std::vector<std::string> git_dirs;
    bool any_git = false;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (program(pieces[i]) != "git") continue;
      any_git = true;
      for (std::string& dir : git_folders_of(folders[i], ws)) git_dirs.push_back(std::move(dir));
    }
    if (!any_git) return;
    std::sort(git_dirs.begin(), git_dirs.end());
    git_dirs.erase(std::unique(git_dirs.begin(), git_dirs.end()), git_dirs.end());
    for (std::size_t j = 0; j < pieces.size(); ++j) {
      if (consented[j]) continue;
      std::optional<std::string> why = changes_git_state(pieces[j], folders[j], git_dirs);
      if (!why) continue;
      const std::pair<std::size_t, std::size_t> start{pieces[j].step, j};
      if (start < first_.first) {
        second_ = std::move(first_);
        first_ = {start, std::move(*why)};
      } else if (start < second_.first) {
        second_ = {start, std::move(*why)};
      }
    }
  }

  // Why git piece `index` may read a state another piece changed first; nothing when none.
  std::optional<std::string> before(std::size_t index) const {
    const auto& other =
        first_.first.second == index && first_.first.first != kNeverEnds ? second_ : first_;
    if (other.first.first == kNeverEnds || other.first.first > pieces_[index].last_step)
      return std::nullopt;
    return "`" + pieces_[index].text + "` reads git's state after `" +
           pieces_[other.first.second].text + "`, which " + other.second;
  }

 private:
  static std::optional<std::string> changes_git_state(const ShellPiece& other,
                                                      const std::vector<std::string>& folders,
                                                      const std::vector<std::string>& git_dirs) {
    if (may_write_git_config(other)) return "may change git's configuration or hooks first";
    const PieceWrites writes = piece_writes(other);
    if (writes == PieceWrites::kNothing || program(other) == "git") return std::nullopt;
    std::vector<std::string_view> named;
    for (std::size_t w = 1; w < other.words.size(); ++w)
      for (std::string_view path : named_paths(other.words[w])) named.push_back(path);
    for (const ShellRedirection& r : other.redirections)
      if (r.op != "<&" && r.op != ">&" && r.op != "<<" && r.op != "<<-") named.push_back(r.target);
    const bool whole = copies_folders(other);
    for (std::string_view path : named) {
      for (const std::string& folder : folders) {
        const std::string full = joined_path(folder, path);
        std::vector<std::string> forms = {full};
        if (std::optional<std::string> real = real_path(full)) forms.push_back(*real);
        for (const std::string& form : forms) {
          bool into = std::string_view(form).find("/.git/") != std::string_view::npos ||
                      form.ends_with("/.git");
          for (const std::string& dir : git_dirs)
            into = into || under_folder(form, dir) || (whole && under_folder(dir, form));
          if (into) return "writes " + std::string(path) + ", which may be in a git folder";
        }
      }
    }
    return std::nullopt;
  }

  using Entry = std::pair<std::pair<std::size_t, std::size_t>, std::string>;
  const std::vector<ShellPiece>& pieces_;
  Entry first_{{kNeverEnds, 0}, ""}, second_{{kNeverEnds, 0}, ""};
};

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

const PermissionRule* deciding_rule(const Permissions& permissions, std::string_view action,
                                    std::string_view resource) {
  return last_match(permissions, action, resource);
}

std::string rule_as_written(const PermissionRule& rule) {
  static constexpr std::string_view kEffects[] = {"allow", "ask", "deny"};
  const std::string_view effect = kEffects[static_cast<std::size_t>(rule.effect)];
  std::string out;
  append_json_string(out, rule.tool);
  out += ": ";
  if (rule.pattern == "*") {
    append_json_string(out, effect);
    return out;
  }
  out += "{";
  append_json_string(out, rule.pattern);
  out += ": ";
  append_json_string(out, effect);
  return out + "}";
}

std::string rule_ask_reason(const PermissionRule& rule, std::string_view what) {
  return std::string(rule.built_in ? "the built-in rule " : "the rule ") + rule_as_written(rule) +
         " asks before " + std::string(what);
}

namespace {

struct ShellRules {
  const Permissions& permissions;
  bool git_check;
  const std::optional<Environment>& environment;
};

ShellJudgement ask(std::string why) { return {RuleEffect::kAsk, std::move(why), false, {}}; }

// What the shell does with a word it works out only when it runs, said after the word.
std::string_view unseen_effect(Unseen kind) {
  switch (kind) {
    case Unseen::kTilde:
      return ", whose ~ stands for a home folder that the shell fills in only when it runs, so "
             "the gate cannot tell which files it reaches";
    case Unseen::kVariable:
      return ", a variable that the shell fills in only when it runs, so the gate cannot tell "
             "what it passes";
    case Unseen::kCommand:
      return ", the output of a command that the shell runs first, so the gate cannot tell what "
             "it passes";
    case Unseen::kArithmetic:
      return ", a sum that the shell works out only when it runs";
    case Unseen::kBraces:
      return ", a list that the shell turns into several words when it runs";
    case Unseen::kPattern:
      return ", a pattern that the shell replaces by the names of the files it matches when it "
             "runs, so the gate cannot tell which files it reaches";
    case Unseen::kOther:
    case Unseen::kNone:
      break;
  }
  return ", which dash and bash read differently, so the gate cannot tell what it passes";
}

// Why a piece the gate cannot show exactly asks: the word the shell works out and what it
// does with it, when the reader knows the word.
std::string unseen_reason(const ShellPiece& piece) {
  const std::string shown = "`" + piece.text + "`";
  if (piece.unseen != Unseen::kNone)
    return shown + " holds " + piece.unseen_word + std::string(unseen_effect(piece.unseen));
  // Exact but for argument patterns the gate could not match for it.
  if (!piece.globs.empty())
    return shown + " holds " + piece.words[piece.globs.front().word] +
           std::string(unseen_effect(Unseen::kPattern));
  return shown + " holds a word the shell works out only when it runs";
}

// The built-in rule that asks about whatever no other rule decides: "no rule allows it"
// says more than naming it would.
bool catch_all(const PermissionRule& rule) {
  return rule.built_in && rule.tool == "*" && rule.pattern == "*";
}

// The first word of a shell rule's pattern, when it names one program; empty when the
// pattern starts with a wildcard.
std::string_view pattern_program(std::string_view pattern) {
  const std::string_view word = pattern.substr(0, pattern.find(' '));
  return word.find_first_of("*?") == std::string_view::npos ? word : std::string_view();
}

// Why no rule allows a piece, in the words a person needs to write the missing rule: a rule
// of theirs that would match with an argument after the piece ("make *" for a bare
// `make`) is named with what it lacks; else the piece itself, with what their rules for
// the same program do cover. `text`: the piece as the rules see it.
std::string unruled_reason(const Permissions& permissions, const ShellPiece& piece,
                           std::string_view text) {
  const std::string shown = "`" + piece.text + "`";
  std::vector<std::string> covered;
  const std::string_view name = text.substr(0, text.find(' '));
  for (const PermissionRule& rule : permissions.rules) {
    if (rule.built_in || rule.effect != RuleEffect::kAllow || !wildcard_match(rule.tool, "shell"))
      continue;
    if (wildcard_match(rule.pattern, std::string(text) + " x"))
      return "no permission rule allows " + shown + " alone: the rule " + rule_as_written(rule) +
             " needs an argument after it";
    if (pattern_program(rule.pattern) == name) covered.push_back("`" + rule.pattern + "`");
  }
  std::string why = "no permission rule allows " + shown;
  if (covered.empty()) return why;
  constexpr std::size_t kShownRules = 3;
  why += " (the rules for " + std::string(name) + " allow ";
  for (std::size_t i = 0; i < covered.size() && i < kShownRules; ++i)
    why += (i == 0 ? "" : ", ") + covered[i];
  if (covered.size() > kShownRules)
    why += " and " + std::to_string(covered.size() - kShownRules) + " more";
  return why + ")";
}

// Why a piece that no rule allows asks: the rule that asks, as it is written, or which piece
// no rule covers, and why a rule of the person's for its program does not.
std::string rules_ask(const Permissions& permissions, const PermissionRule* rule,
                      const ShellPiece& piece, std::string_view text, std::size_t pieces) {
  if (rule != nullptr && !catch_all(*rule))
    return rule_ask_reason(*rule, "`" + piece.text + "` runs");
  std::string why = unruled_reason(permissions, piece, text);
  // The question shows the whole line: say that the piece is one part of it.
  if (pieces > 1) why += ", one of the commands of this line";
  return why;
}

// The text the rules see for a piece: a git piece without its harmless global options.
std::string rule_text(const ShellPiece& piece) {
  std::optional<std::string> git_text = git_rule_text(piece);
  return git_text ? std::move(*git_text) : piece.text;
}

// The rule that decides a piece: the last that matches the text the rules see for it.
const PermissionRule* piece_rule(const Permissions& permissions, const ShellPiece& piece) {
  return last_match(permissions, "shell", rule_text(piece));
}

// Whether a deny rule for shell lines is in force (the built-in ones always are). A line
// whose commands the gate cannot read exactly is then refused, whoever or whatever answers
// questions: any program it runs could be one such a rule names, and none could be checked.
// Without one there is nothing to check, and the line asks as any other it cannot read.
bool deny_rules_in_force(const Permissions& permissions) {
  return std::any_of(
      permissions.rules.begin(), permissions.rules.end(), [](const PermissionRule& rule) {
        return rule.effect == RuleEffect::kDeny && wildcard_match(rule.tool, "shell");
      });
}

// How deep the commands a piece's words start are read, each inside the one before.
constexpr int kStartedDepth = 3;

// What the commands a piece's words give its program run (programs_started_by_words): a
// piece of them a rule denies (`denied`), or why the gate cannot read what they run
// (`unread`).
struct StartedCommands {
  std::optional<std::string> denied;
  std::optional<std::string> unread;
};

void read_started(const Permissions& permissions, const ShellPiece& piece, int depth,
                  StartedCommands& out) {
  const StartedByWords started = programs_started_by_words(piece);
  if (started.code && !out.unread) out.unread = *started.code + " in `" + piece.text + "`";
  for (const std::string& line : started.command_lines) {
    const ShellSplit inner = split_shell(line);
    for (const ShellPiece& run : inner.pieces) {
      if (denied(permissions, run)) {
        out.denied = "a rule denies `" + run.text + "`, which `" + piece.text + "` runs";
        return;
      }
      if (depth < kStartedDepth) read_started(permissions, run, depth + 1, out);
      if (out.denied) return;
    }
    if (inner.unreadable_script && !out.unread)
      out.unread = "`" + piece.text + "` runs a command in which " + *inner.unreadable_script;
  }
}

// What ends a line before its pieces are judged one by one: a deny rule on any piece or on
// a command a piece's words start, commands the gate cannot read exactly while a deny rule is
// in force, or a line it cannot read exactly.
std::optional<ShellJudgement> judge_split(const Permissions& permissions, const ShellSplit& split) {
  // A deny anywhere wins, whether or not the gate could read the rest exactly.
  for (const ShellPiece& piece : split.pieces)
    if (denied(permissions, piece))
      return ShellJudgement{RuleEffect::kDeny, "a rule denies `" + piece.text + "`", true, {}};
  StartedCommands started;
  for (const ShellPiece& piece : split.pieces) {
    read_started(permissions, piece, 1, started);
    if (started.denied) return ShellJudgement{RuleEffect::kDeny, *started.denied, true, {}};
  }
  // Commands the gate cannot read (a script fed to a shell that it cannot read, a command
  // word the shell works out, code that starts programs) may hold what a rule denies: no
  // question could be answered for them, and auto-approval must not answer them either.
  const std::optional<std::string>& unread =
      split.unreadable_script ? split.unreadable_script : started.unread;
  if (unread && deny_rules_in_force(permissions))
    return ShellJudgement{
        RuleEffect::kDeny, *unread + ", so no deny rule can be checked", false, {}};
  if (unread) return ask(*unread + ", so the gate cannot tell what it runs");
  if (split.pieces.empty()) return ask("the command runs no program the gate can name");
  if (!split.exact) {
    for (const ShellPiece& piece : split.pieces)
      if (piece.unseen != Unseen::kNone) return ask(unseen_reason(piece));
    return ask("the command holds something the shell works out only when it runs");
  }
  return std::nullopt;
}

// The folders each piece may run in: the one its cds lead to when that is known, else the
// root and every folder the line's cds reach; no folders without a root. Nothing when a cd
// of the line cannot be followed.
std::optional<std::vector<std::vector<std::string>>> folders_of_pieces(
    const std::vector<ShellPiece>& pieces, const std::optional<Workspace>& ws,
    const std::optional<Environment>& environment) {
  std::vector<std::vector<std::string>> piece_folders;
  if (!ws) {
    piece_folders.assign(pieces.size(), {});
    return piece_folders;
  }
  std::optional<std::string> cdpath;
  if (environment) cdpath = environment_value(&*environment, "CDPATH").value_or("");
  const std::optional<std::vector<std::string>> folders = reachable_folders(pieces, *ws, cdpath);
  if (!folders) return std::nullopt;
  piece_folders.reserve(pieces.size());
  for (const ShellPiece& piece : pieces) {
    if (!piece.folder_known) {
      piece_folders.push_back(*folders);
      continue;
    }
    piece_folders.push_back({known_folder(*ws, piece.folder_cds)});
  }
  return piece_folders;
}

// The pieces that run whatever the project says, allowed by a person's own rule.
std::vector<bool> consented_pieces(const Permissions& permissions,
                                   const std::vector<ShellPiece>& pieces) {
  std::vector<bool> consented(pieces.size(), false);
  for (std::size_t index = 0; index < pieces.size(); ++index) {
    const ShellPiece& piece = pieces[index];
    if (!piece.exact || piece.prefixed || !runs_anything(piece)) continue;
    const PermissionRule* rule = piece_rule(permissions, piece);
    consented[index] = rule && rule->effect == RuleEffect::kAllow && !rule->built_in;
  }
  return consented;
}

// What the judgement of every piece of one line shares, worked out once for the line.
struct LineFacts {
  const Permissions& permissions;
  const std::vector<ShellPiece>& pieces;
  const std::optional<Workspace>& ws;
  const std::vector<std::vector<std::string>>& piece_folders;
  const std::vector<bool>& consented;
  const LineWrites& writes;
  const std::optional<GitStateWrites>& git_writes;
  LinkWalks* walks;    // none without a root
  GlobMatcher* globs;  // none without a root
  PathCache& paths;
};

// The verdict on one piece: `stop` when it ends the line (a deny or a question), else what
// the line's verdict needs to know of it.
struct PieceVerdict {
  std::optional<ShellJudgement> stop;
  bool built_in = false;  // a built-in rule allows it
  bool git = false;       // it runs git
};

// Judges piece `index` of the line against the rules and the checks.
PieceVerdict judge_piece(const LineFacts& line, std::size_t index) {
  const ShellPiece& written = line.pieces[index];
  const std::vector<std::string>& folders = line.piece_folders[index];
  // An argument pattern is judged by the names it matches now, in the one folder the piece
  // runs in, when nothing that may create files runs before or beside it.
  std::optional<ShellPiece> expanded;
  if (line.globs && !written.globs.empty() && folders.size() == 1 &&
      !line.writes.written_before(index)) {
    expanded = line.globs->expand(written, folders.front());
    if (expanded) attach_git_reading(*expanded);
  }
  if (expanded && denied(line.permissions, *expanded))
    return {ShellJudgement{RuleEffect::kDeny, "a rule denies `" + expanded->text + "`", true, {}}};
  const ShellPiece& piece = expanded ? *expanded : written;
  const std::string shown = "`" + piece.text + "`";
  if (!piece.exact) return {ask(unseen_reason(piece))};
  // What was skipped in front of the piece is as unseen as an expansion in it.
  if (piece.prefixed)
    return {ask(shown + " runs behind a setting or wrapper option that no rule sees")};
  const PermissionRule* rule = piece_rule(line.permissions, piece);
  if (!rule || rule->effect != RuleEffect::kAllow)
    return {ask(rules_ask(line.permissions, rule, piece, rule_text(piece), line.pieces.size()))};
  // Settings in front of the command, or make's: a program that runs whatever the project
  // says, under a person's rule, may be given any that leaves which programs run and what
  // they load alone, and names no path outside the workspace.
  const std::vector<std::string> settings = piece_settings(piece);
  for (const std::string& setting : settings) {
    if (setting_changes_what_runs(setting) || (!piece.settings.empty() && !line.consented[index]))
      return {ask(shown + " runs with the setting " + setting.substr(0, setting.find('=')) +
                  ", which may change what it runs")};
  }
  std::optional<Place> place;
  if (line.ws) place.emplace(Place{*line.ws, folders, written.folder_known, &line.paths});
  if (place) {
    for (const std::string& setting : settings) {
      for (std::string_view path : setting_paths(setting)) {
        if (!word_is_inside(path, *place))
          return {ask(shown + " runs with the setting " + setting.substr(0, setting.find('=')) +
                      ", which names " + std::string(path) +
                      ", which may lie outside the workspace")};
      }
    }
  }
  if (std::optional<std::string> why = piece_risk(piece, place, line.walks, *rule))
    return {ask(std::move(*why))};
  if (line.ws && !paths_settled(piece, index, line.writes, folders, line.consented[index]))
    return {ask(shown + " names a path that an earlier part of the command may make or replace")};
  const bool git = program(piece) == "git";
  if (line.git_writes && git) {
    if (std::optional<std::string> why = line.git_writes->before(index))
      return {ask(std::move(*why))};
  }
  return {std::nullopt, rule->built_in, git};
}

// What the pieces of a line come to: a piece that ends the line (a deny or a question), or
// what the allowed line's confinement and git check need to know.
struct PiecesVerdict {
  std::optional<ShellJudgement> stop;
  bool git = false;           // some piece runs git
  bool built_in_only = true;  // built-in rules alone allow every piece
  bool git_consented = true;  // a person's rule allows every git piece
};

// Judges every piece of a line against the rules and the checks, with what they share worked
// out once for the line.
PiecesVerdict judge_pieces(const Permissions& permissions, const std::vector<ShellPiece>& pieces,
                           const std::optional<Workspace>& ws,
                           const std::vector<std::vector<std::string>>& piece_folders) {
  const std::vector<bool> consented = consented_pieces(permissions, pieces);
  const LineWrites writes(pieces, piece_folders, consented);
  std::optional<GitStateWrites> git_writes;
  std::optional<LinkWalks> walks;
  std::optional<GlobMatcher> globs;
  if (ws) {
    git_writes.emplace(pieces, piece_folders, consented, *ws);
    walks.emplace(*ws);
    globs.emplace(ws->real);
  }
  PathCache paths;
  const LineFacts line{permissions,
                       pieces,
                       ws,
                       piece_folders,
                       consented,
                       writes,
                       git_writes,
                       walks ? &*walks : nullptr,
                       globs ? &*globs : nullptr,
                       paths};
  PiecesVerdict out;
  for (std::size_t index = 0; index < pieces.size(); ++index) {
    PieceVerdict verdict = judge_piece(line, index);
    if (verdict.stop) {
      out.stop = std::move(verdict.stop);
      return out;
    }
    out.built_in_only = out.built_in_only && verdict.built_in;
    out.git = out.git || verdict.git;
    if (verdict.git) out.git_consented = out.git_consented && !verdict.built_in;
  }
  return out;
}

// What a piece a person's rule allowed needs beyond the read-only profile, from its own
// consent: the network, with the credential stores it reads there (which belong to its
// program), and writing git's configuration and hooks.
struct PieceNeeds {
  bool network = false;
  bool writes_git_state = false;
  std::string_view program;
};

PieceNeeds piece_needs(const ShellPiece& piece) {
  const LineProfile own = program_profile(std::span(&piece, 1));
  return {own.network, own.writes_git_state, program(piece)};
}

// One line, one consent. A line runs in one profile, which holds what every piece's consent
// adds; so a piece would get what another piece's consent adds, which its own does not.
// A piece "needs a different profile" from the line's when the line's profile holds
// something it has no consent of its own for: the network, the credentials of a program
// other than its own (a piece whose job is the network reads its program's credentials), or
// writing git's configuration and hooks. A piece that only reads (a reader whose options run
// and write nothing: tail, grep, cd, echo, ...) can use none of them and fits in any profile,
// so it never differs. Such a line asks, naming which piece needs what, so that its pieces can
// run as lines of their own, each with only its own consent; pieces that need the same keep
// running as one line. The caches and configuration the programs keep in the home are no
// consent of this kind: they hold no credential, and any program of the line reads them.
std::optional<std::string> mixed_consents(const std::vector<ShellPiece>& pieces,
                                          const LineProfile& line) {
  // The line's profile holds what any of its pieces needs: with neither, no piece differs.
  if (!line.network && !line.writes_git_state) return std::nullopt;
  std::vector<PieceNeeds> needs;
  needs.reserve(pieces.size());
  for (const ShellPiece& piece : pieces) needs.push_back(piece_needs(piece));
  const auto first = [&](auto&& has) -> const ShellPiece* {
    for (std::size_t i = 0; i < pieces.size(); ++i)
      if (has(needs[i])) return &pieces[i];
    return nullptr;
  };
  const ShellPiece* network = first([](const PieceNeeds& n) { return n.network; });
  const ShellPiece* git_state = first([](const PieceNeeds& n) { return n.writes_git_state; });
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const ShellPiece& piece = pieces[i];
    if (piece_only_reads(piece)) continue;
    const std::string shown = "`" + piece.text + "`";
    std::string why;
    if (network && !needs[i].network) {
      why = "`" + network->text + "` reaches the network and " + shown + " does not";
    } else if (network && needs[i].program != program(*network)) {
      why = "`" + network->text + "` reaches the network with the credentials of " +
            std::string(program(*network)) + ", and " + shown + " is another program";
    } else if (git_state && !needs[i].writes_git_state) {
      why = "`" + git_state->text + "` writes git's configuration or hooks and " + shown +
            " does not";
    }
    if (!why.empty())
      return why +
             "; run them as separate commands, so that each gets only what its own rule allows";
  }
  return std::nullopt;
}

// The judgement of a line whose every piece is allowed: how it runs, unless the confinement
// refused it before (the person may then let it run unconfined), and for a line that runs
// git the check of the repository each git piece runs in.
ShellJudgement judge_allowed(const ShellRules& r, std::string_view command,
                             const std::vector<ShellPiece>& pieces,
                             const std::vector<std::vector<std::string>>& piece_folders,
                             const PiecesVerdict& verdict) {
  const Permissions& permissions = r.permissions;
  ShellJudgement allowed{RuleEffect::kAllow, "", false, {}};
  allowed.profile = verdict.built_in_only ? read_only_profile(pieces) : program_profile(pieces);
  if (!verdict.built_in_only) {
    if (std::optional<std::string> why = mixed_consents(pieces, allowed.profile))
      return ask(std::move(*why));
  }
  for (const auto& [line, what] : permissions.confinement_refusals) {
    if (line == command)
      return ask("when `" + line + "` last ran, its confinement refused it " + what +
                 "; a yes lets it run unconfined, where it may do that");
  }
  if (!r.git_check || !verdict.git) return allowed;
  if (!permissions.root) return ask("no workspace root is known for the git check");
  // The configuration files git reads outside the workspace are the confined line's to read,
  // and what the configuration says of signing decides whether it reaches the signing agent.
  if (std::optional<std::string> why = find_git_command_risk(
          *permissions.root, pieces, piece_folders, r.environment, std::nullopt,
          &allowed.profile.git_config_files, verdict.git_consented, &allowed.profile.git_folders,
          &allowed.profile.git_signing))
    return ask(std::move(*why));
  return allowed;
}

// The whole judgement of one line: parsed once, its cds worked out once, every piece judged
// against the rules and the checks, and for an allowed line that runs git the check of the
// repository it runs in.
ShellJudgement judge(const ShellRules& r, std::string_view command) {
  const Permissions& permissions = r.permissions;
  ShellSplit split = split_shell(command);
  // Each piece's program record, and each git piece's words, are read once, here, for every
  // check of the piece.
  for (ShellPiece& piece : split.pieces) {
    attach_git_reading(piece);
    attach_record(piece);
  }
  if (std::optional<ShellJudgement> stop = judge_split(permissions, split)) return *stop;
  std::optional<Workspace> ws;
  if (permissions.root) ws = workspace_of(*permissions.root);
  const std::optional<std::vector<std::vector<std::string>>> piece_folders =
      folders_of_pieces(split.pieces, ws, r.environment);
  if (!piece_folders) return ask("the command changes folder in a way the gate cannot follow");
  PiecesVerdict verdict = judge_pieces(permissions, split.pieces, ws, *piece_folders);
  if (verdict.stop) return std::move(*verdict.stop);
  return judge_allowed(r, command, split.pieces, *piece_folders, verdict);
}

}  // namespace

bool denies_privilege_gain(const Permissions& permissions) {
  // Programs that run others with more privileges than their caller's (set-user-ID or
  // asking a service for them).
  static constexpr std::string_view kGainers[] = {"sudo",   "sudoedit", "su",     "doas",
                                                  "pkexec", "run0",     "newgrp", "sg",
                                                  "ksu",    "calife",   "super",  "machinectl"};
  for (const PermissionRule& rule : permissions.rules) {
    if (rule.effect != RuleEffect::kDeny || !wildcard_match(rule.tool, "shell")) continue;
    for (std::string_view gainer : kGainers) {
      const std::string name(gainer);
      if (wildcard_match(rule.pattern, name) || wildcard_match(rule.pattern, name + " id"))
        return true;
    }
  }
  return false;
}

RuleEffect decide_permission(const Permissions& permissions, std::string_view command) {
  return judge_shell_rules(permissions, command).effect;
}

ShellJudgement judge_shell_rules(const Permissions& permissions, std::string_view command) {
  const std::optional<Environment> none;
  return judge({permissions, false, none}, command);
}

ShellJudgement judge_shell_command(const Permissions& permissions, std::string_view command,
                                   const std::optional<Environment>& environment) {
  return judge({permissions, true, environment}, command);
}

}  // namespace velmora::perm
