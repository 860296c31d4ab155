#include "core/perm/git/git_table.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace velmora::perm {
namespace {

using Args = std::vector<std::string>;
using Names = std::vector<std::string_view>;

constexpr int kGroupShift = 7;

// What a subcommand does, one bit a column of the table.
enum Does : std::uint16_t {
  kReads = 1 << 0,     // only reads the repository
  kWorkTree = 1 << 1,  // replaces files of the work tree with what a commit or patch holds
  kWrites = 1 << 2,    // writes objects, refs or the index
  kConfig = 1 << 3,    // writes configuration or hooks as its job, or is not known to keep out
  kNetwork = 1 << 4,   // reaches a remote
  kRuns = 1 << 5,      // runs programs of its own choosing (through the options listed)
  kAsks = 1 << 6,      // asks under a person's rule whatever the rule says
  // The groups of configuration keys the command consults (GitKeyGroup, shifted): a key of
  // a group no command of a line consults changes nothing the line does.
  kEditorKeys = kGitEditorKeys << kGroupShift,
  kSigningKeys = kGitSigningKeys << kGroupShift,
  kMergeKeys = kGitMergeKeys << kGroupShift,
  kToolKeys = kGitToolKeys << kGroupShift,
  kPatchKeys = kGitPatchKeys << kGroupShift,
  kSubmoduleKeys = kGitSubmoduleUpdateKeys << kGroupShift,
  kTemplateKeys = kGitTemplateKeys << kGroupShift,
  kOwnKeys = kGitOwnKeys << kGroupShift,
  kVerifyingKeys = kGitVerifyingKeys << kGroupShift,
};

// What an option's value makes git do beyond what the row says.
enum class Danger : std::uint8_t {
  kRuns,    // runs a program: a rule that names the option consents
  kWrites,  // writes the file it is given: a rule that names the option consents
  kAsks,    // asks whatever the rule
  kUrl,     // names a remote: one on this machine through "file://" or "~" asks
};

struct Risky {
  std::string_view option;  // "--long" (any unique prefix git takes) or "-x"
  Danger danger;
  std::string_view what;
};

// A subcommand's options: what each takes and which name paths. Long options take any of
// "--x", "--x=VALUE" (an optional value) and "--no-x"; those with a value take it after
// "=" or in the next word.
struct Options {
  std::string_view flags;   // short letters without a value; '#' lets digits through (-3)
  std::string_view values;  // short letters with a value, glued or in the next word
  std::string_view paths;   // short letters whose value is a path
  std::string_view glued;   // short letters whose optional value is glued only (-U5, -M90%)
  Names longs = {};         // no value, or an optional one after "="
  Names long_values = {};   // a value that names no path (a message, a format, a revision)
  Names long_paths = {};    // a value that names a path (checked as one by the gate)
  std::vector<Risky> risky = {};
};

// Options that change the form a command has in this row's own terms.
using Form = std::uint16_t (*)(std::uint16_t does, const Args& args);

struct Row {
  std::string_view name;
  std::uint16_t does;
  Options options;
  std::vector<const Options*> shared = {};
  Form form = nullptr;
  std::string_view asks_why = {};  // for a row that always asks: what it does
};

bool listed(const Names& names, std::string_view word) {
  return std::find(names.begin(), names.end(), word) != names.end();
}

std::string_view first_of(const Args& args) {
  for (const std::string& a : args)
    if (!a.starts_with('-')) return a;
  return {};
}

bool has_any(const Args& args, std::initializer_list<std::string_view> options) {
  for (const std::string& a : args) {
    if (a == "--") break;
    const std::string_view option = std::string_view(a).substr(0, a.find('='));
    for (std::string_view o : options)
      if (option == o) return true;
  }
  return false;
}

// A group of short options holding one of `letters` ("-vd" holds 'd').
bool has_short(const Args& args, std::string_view letters) {
  for (const std::string& a : args) {
    if (a == "--") break;
    if (a.size() < 2 || a[0] != '-' || a[1] == '-') continue;
    if (a.find_first_of(letters, 1) != std::string::npos) return true;
  }
  return false;
}

bool only_options(const Args& args) {
  return std::all_of(args.begin(), args.end(),
                     [](const std::string& a) { return a.starts_with('-'); });
}

constexpr std::uint16_t kReader = kReads;
constexpr std::uint16_t kReaderOr(std::uint16_t writer, bool reads) {
  return reads ? kReader : writer;
}

// --- the forms -------------------------------------------------------------------------

std::uint16_t branch_form(std::uint16_t does, const Args& args) {
  // Creating, deleting, moving, copying or tracking, alone or bundled.
  if (has_short(args, "dDmMcCuft") ||
      has_any(args, {"--set-upstream-to", "--unset-upstream", "--edit-description", "--force",
                     "--delete", "--move", "--copy", "--track", "--no-track", "--create-reflog",
                     "--recurse-submodules"}))
    return has_any(args, {"--edit-description"}) ? does | kEditorKeys : does;
  // Without a listing option, a name creates a branch.
  const bool lists =
      only_options(args) ||
      has_any(args, {"-l", "--list", "-a", "-r", "--all", "--remotes", "--contains",
                     "--no-contains", "--merged", "--no-merged", "--points-at", "--show-current"});
  return kReaderOr(does, lists);
}

// The patch mode ("e" edits a hunk in the editor, through the interactive filter) and the
// three-way merge of the work tree's changes (through the merge drivers).
std::uint16_t work_tree_form(std::uint16_t does, const Args& args) {
  std::uint16_t out = does & ~(kPatchKeys | kEditorKeys | kMergeKeys);
  if (has_short(args, "p") || has_any(args, {"--patch"})) out |= kPatchKeys | kEditorKeys;
  if (has_short(args, "m") || has_any(args, {"--merge", "--conflict"})) out |= kMergeKeys;
  return out;
}

// git add edits in the editor with -e, and through the patch mode with -p or -i.
std::uint16_t add_form(std::uint16_t does, const Args& args) {
  std::uint16_t out = does & ~(kPatchKeys | kEditorKeys);
  if (has_short(args, "pie") || has_any(args, {"--patch", "--interactive", "--edit"}))
    out |= kPatchKeys | kEditorKeys;
  return out;
}

// Checking signatures runs the signing program; a format's "%G" placeholders check them.
std::uint16_t signatures_form(std::uint16_t does, const Args& args) {
  for (const std::string& a : args) {
    if (a == "--") break;
    const std::string_view option = std::string_view(a).substr(0, a.find('='));
    const bool format = option == "--format" || option == "--pretty";
    if (a == "--show-signature" || a == "-G--show-signature" ||
        (format && a.find("%G") != std::string::npos))
      return does | kVerifyingKeys;
  }
  return does;
}

std::uint16_t tag_form(std::uint16_t does, const Args& args) {
  if (has_short(args, "asumFefdv") ||
      has_any(args, {"--edit", "--annotate", "--sign", "--local-user", "--message", "--file",
                     "--force", "--delete", "--verify", "--trailer"}))
    return does;
  const bool lists =
      only_options(args) || has_any(args, {"-l", "--list", "--contains", "--no-contains",
                                           "--merged", "--no-merged", "--points-at", "-n"});
  return kReaderOr(does, lists);
}

std::uint16_t remote_form(std::uint16_t does, const Args& args) {
  const std::string_view sub = first_of(args);
  const bool verbose_only = std::all_of(
      args.begin(), args.end(), [](const std::string& a) { return a == "-v" || a == "--verbose"; });
  // Every other form may fetch (update, prune, show, add -f) or names the remote a later
  // fetch reaches.
  return verbose_only || sub == "get-url" ? kReader : does;
}

std::uint16_t config_form(std::uint16_t does, const Args& args) {
  // A reading form: one of the reading options or subcommands, or a name alone, with no
  // option that writes.
  static const Names reading = {"--get",  "--get-all", "--get-regexp", "--get-urlmatch",
                                "--list", "-l",        "--get-color",  "--get-colorbool",
                                "get",    "list"};
  static const Names harmless = {"--local",     "--show-origin", "--show-scope",  "-z",
                                 "--null",      "--name-only",   "--includes",    "--no-includes",
                                 "--bool",      "--int",         "--bool-or-int", "--path",
                                 "--type=bool", "--type=int",    "--type=path",   "--default"};
  bool reads = false;
  std::size_t operands = 0;
  for (const std::string& a : args) {
    if (listed(reading, a)) {
      reads = true;
    } else if (a.starts_with('-')) {
      if (a == "-e" || a == "--edit") return does | kEditorKeys;
      if (!listed(harmless, a)) return does;
    } else {
      ++operands;
    }
  }
  return kReaderOr(does, reads || operands == 1);
}

std::uint16_t stash_form(std::uint16_t does, const Args& args) {
  return kReaderOr(does, !args.empty() && (args.front() == "list" || args.front() == "show"));
}

std::uint16_t submodule_form(std::uint16_t does, const Args& args) {
  const std::string_view first = args.empty() ? std::string_view() : std::string_view(args.front());
  if (args.empty() || first == "status" || first == "summary" ||
      (args.size() == 1 && first == "--quiet"))
    return kReader;
  return does;
}

std::uint16_t reflog_form(std::uint16_t does, const Args& args) {
  const std::string_view first = args.empty() ? std::string_view() : std::string_view(args.front());
  return kReaderOr(does, args.empty() || first == "show" || first == "exists");
}

std::uint16_t worktree_form(std::uint16_t does, const Args& args) {
  return kReaderOr(does, !args.empty() && args.front() == "list");
}

std::uint16_t notes_form(std::uint16_t does, const Args& args) {
  const std::string_view first = args.empty() ? std::string_view() : std::string_view(args.front());
  return kReaderOr(does, args.empty() || first == "list" || first == "show");
}

std::uint16_t bisect_form(std::uint16_t does, const Args& args) {
  return first_of(args) == "run" ? does | kAsks : does;
}

// Registering and scheduling write the person's own configuration and timers.
std::uint16_t maintenance_form(std::uint16_t does, const Args& args) {
  const std::string_view sub = first_of(args);
  return sub == "run" ? does : does | kAsks;
}

// --- when a command starts the editor ---------------------------------------------------

// The forms of a command that starts the editor in some forms only. Its options are read
// here with their exact shapes: a word that is none of them (an abbreviation, an optional
// value, an option not listed) leaves the editor possible, so that its keys still ask.
struct EditorForms {
  std::string_view command;
  std::string_view flags;   // short letters without a value
  std::string_view values;  // short letters with a value, glued or in the next word
  Names longs;              // long options without a value
  Names long_values;        // long options with a value, after "=" or in the next word
  Names shut;   // keeps the editor shut: a message given, no commit made, a sequence stopped
  Names opens;  // opens it whatever else is given ("@NAME": the first operand names it)
  // Opens it when none of `shut` is given. For merge and revert that depends on a terminal
  // or the environment (GIT_MERGE_AUTOEDIT): taken as opening.
  bool by_default;
};

// One entry a command that edits in some forms only. A table rather than a function, and
// longer than one: a reader audits each command's options and forms in one place.
const std::vector<EditorForms>& editor_forms() {
  static const std::vector<EditorForms> forms = {
      {"commit",
       "aqvsnoiep",
       "mFCct",
       {"all",
        "quiet",
        "verbose",
        "signoff",
        "no-signoff",
        "no-verify",
        "verify",
        "allow-empty",
        "allow-empty-message",
        "amend",
        "no-edit",
        "edit",
        "reset-author",
        "only",
        "include",
        "dry-run",
        "no-post-rewrite",
        "patch",
        "interactive",
        "status",
        "no-status",
        "no-gpg-sign"},
       {"message", "file", "reuse-message", "reedit-message", "author", "date", "template",
        "cleanup", "trailer", "fixup", "squash"},
       {"m", "message", "F", "file", "C", "reuse-message", "no-edit", "dry-run"},
       // -c, a template and the patch mode edit; a fixup or squash message may be edited.
       {"e", "edit", "c", "reedit-message", "t", "template", "p", "patch", "interactive", "fixup",
        "squash"},
       true},
      {"merge",
       "nvqe",
       "sXmF",
       {"commit",
        "no-commit",
        "edit",
        "no-edit",
        "ff",
        "no-ff",
        "ff-only",
        "stat",
        "no-stat",
        "squash",
        "no-squash",
        "verify",
        "no-verify",
        "verify-signatures",
        "no-verify-signatures",
        "summary",
        "no-summary",
        "quiet",
        "verbose",
        "progress",
        "no-progress",
        "autostash",
        "no-autostash",
        "allow-unrelated-histories",
        "rerere-autoupdate",
        "no-rerere-autoupdate",
        "signoff",
        "no-signoff",
        "abort",
        "quit",
        "continue",
        "overwrite-ignore",
        "no-gpg-sign"},
       {"strategy", "strategy-option", "message", "file", "cleanup", "into-name"},
       {"m", "message", "F", "file", "no-edit", "ff-only", "squash", "no-commit", "abort", "quit"},
       {"e", "edit", "continue"},
       true},
      {"rebase",
       "qvnfmrki",
       "sXx",
       {"quiet",
        "verbose",
        "stat",
        "no-stat",
        "force-rebase",
        "no-ff",
        "fork-point",
        "no-fork-point",
        "ignore-whitespace",
        "ignore-date",
        "committer-date-is-author-date",
        "reset-author-date",
        "signoff",
        "autostash",
        "no-autostash",
        "rebase-merges",
        "no-rebase-merges",
        "update-refs",
        "no-update-refs",
        "root",
        "keep-base",
        "keep-empty",
        "no-keep-empty",
        "reapply-cherry-picks",
        "no-reapply-cherry-picks",
        "apply",
        "merge",
        "abort",
        "quit",
        "continue",
        "skip",
        "edit-todo",
        "interactive",
        "verify",
        "no-verify",
        "no-gpg-sign",
        "autosquash",
        "no-autosquash"},
       {"onto", "strategy", "strategy-option", "whitespace", "exec", "empty"},
       {},
       // Going on with a sequence may meet a step that edits, whatever started it.
       {"i", "interactive", "edit-todo", "continue", "skip", "x", "exec", "autosquash"},
       false},
      {"cherry-pick",
       "enxs",
       "mX",
       {"edit", "no-edit", "signoff", "ff", "allow-empty", "allow-empty-message",
        "keep-redundant-commits", "no-commit", "rerere-autoupdate", "no-rerere-autoupdate",
        "continue", "skip", "quit", "abort", "no-gpg-sign"},
       {"mainline", "strategy", "strategy-option", "cleanup", "empty"},
       {},
       {"e", "edit", "continue", "skip"},
       false},
      {"revert",
       "ens",
       "mX",
       {"edit", "no-edit", "signoff", "no-commit", "rerere-autoupdate", "no-rerere-autoupdate",
        "continue", "skip", "quit", "abort", "no-gpg-sign", "reference"},
       {"mainline", "strategy", "strategy-option", "cleanup"},
       {"no-edit", "n", "no-commit", "abort", "quit"},
       {"e", "edit", "continue", "skip"},
       true},
      // A lightweight tag becomes a signed one, which needs a message, when the
      // configuration signs every tag: taken as opening.
      {"tag",
       "asfdvle",
       "muF",
       {"annotate", "sign", "no-sign", "force", "delete", "verify", "list", "edit",
        "create-reflog"},
       {"message", "file", "local-user", "cleanup", "trailer"},
       {"m", "message", "F", "file", "d", "delete", "v", "verify", "l", "list"},
       {"e", "edit"},
       true},
      {"am",
       "sk3qucmi",
       "",
       {"signoff",
        "keep",
        "keep-non-patch",
        "keep-cr",
        "no-keep-cr",
        "scissors",
        "no-scissors",
        "quiet",
        "utf8",
        "no-utf8",
        "3way",
        "no-3way",
        "rerere-autoupdate",
        "no-rerere-autoupdate",
        "ignore-space-change",
        "ignore-whitespace",
        "reject",
        "message-id",
        "no-message-id",
        "interactive",
        "committer-date-is-author-date",
        "ignore-date",
        "skip",
        "continue",
        "resolved",
        "abort",
        "quit",
        "allow-empty",
        "no-verify",
        "verify"},
       {"whitespace", "directory", "exclude", "include", "patch-format", "resolvemsg", "empty",
        "quoted-cr"},
       {},
       {"i", "interactive", "continue", "resolved", "skip"},
       false},
      {"notes",
       "f",
       "mFCc",
       {"force", "allow-empty", "dry-run", "verbose", "quiet", "ignore-missing"},
       {"ref", "message", "file", "reuse-message", "reedit-message"},
       {"m", "message", "F", "file", "C", "reuse-message", "@remove", "@copy", "@prune", "@get-ref",
        "@list", "@show"},
       {"c", "reedit-message", "e", "edit", "@edit", "@merge"},
       true},
  };
  return forms;
}

// The names of the options `args` give ("m", "message") and, as "@NAME", its first operand;
// nothing when a word is not one of the options `forms` knows, in its shape.
std::optional<std::vector<std::string>> editor_words(const EditorForms& forms, const Args& args) {
  std::vector<std::string> names;
  bool operand = false;
  for (std::size_t at = 0; at < args.size(); ++at) {
    const std::string_view word = args[at];
    if (word == "--" || word == "--end-of-options") break;
    if (word.size() < 2 || word[0] != '-') {
      if (!operand) names.push_back("@" + std::string(word));
      operand = true;
    } else if (word.starts_with("--")) {
      const std::size_t eq = word.find('=');
      const std::string_view name = word.substr(2, eq == std::string_view::npos ? eq : eq - 2);
      names.emplace_back(name);
      if (listed(forms.long_values, name)) {
        if (eq == std::string_view::npos && ++at >= args.size()) return std::nullopt;
      } else if (!listed(forms.longs, name) || eq != std::string_view::npos) {
        return std::nullopt;
      }
    } else {
      for (std::size_t j = 1; j < word.size(); ++j) {
        names.emplace_back(1, word[j]);
        if (forms.values.find(word[j]) != std::string_view::npos) {
          if (j + 1 == word.size() && ++at >= args.size()) return std::nullopt;
          break;  // the rest of the word, or the next one, is its value
        }
        if (forms.flags.find(word[j]) == std::string_view::npos) return std::nullopt;
      }
    }
  }
  return names;
}

// Whether the command, in the form `args` give, may start the editor.
bool may_start_editor(const EditorForms& forms, const Args& args) {
  const std::optional<std::vector<std::string>> names = editor_words(forms, args);
  if (!names) return true;
  const auto any_of = [&](const Names& list) {
    return std::any_of(names->begin(), names->end(),
                       [&](const std::string& name) { return listed(list, name); });
  };
  if (any_of(forms.opens)) return true;
  return !any_of(forms.shut) && forms.by_default;
}

// The editor's keys count only for the forms of a command that may start it.
std::uint16_t editor_form(std::string_view command, std::uint16_t does, const Args& args) {
  if ((does & kEditorKeys) == 0) return does;
  for (const EditorForms& forms : editor_forms()) {
    if (forms.command != command) continue;
    if (!may_start_editor(forms, args)) does &= static_cast<std::uint16_t>(~kEditorKeys);
    break;
  }
  return does;
}

// --- the options shared by the commands that show commits and differences ---------------

const Options kDiffOptions{
    "pusRzabwW#",
    "lSGI",
    "O",
    "UBMCDX",
    {"patch",
     "no-patch",
     "raw",
     "patch-with-raw",
     "patch-with-stat",
     "indent-heuristic",
     "minimal",
     "patience",
     "histogram",
     "stat",
     "compact-summary",
     "numstat",
     "shortstat",
     "dirstat",
     "cumulative",
     "dirstat-by-file",
     "summary",
     "name-only",
     "name-status",
     "submodule",
     "color",
     "color-moved",
     "color-moved-ws",
     "word-diff",
     "word-diff-regex",
     "color-words",
     "renames",
     "rename-empty",
     "check",
     "ws-error-highlight",
     "full-index",
     "binary",
     "abbrev",
     "break-rewrites",
     "find-renames",
     "find-copies",
     "find-copies-harder",
     "irreversible-delete",
     "pickaxe-all",
     "pickaxe-regex",
     "relative",
     "text",
     "ignore-cr-at-eol",
     "ignore-space-at-eol",
     "ignore-space-change",
     "ignore-all-space",
     "ignore-blank-lines",
     "function-context",
     "exit-code",
     "quiet",
     "ext-diff",
     "textconv",
     "ignore-submodules",
     "prefix",
     "no-prefix",
     "default-prefix",
     "ita-invisible-in-index",
     "ita-visible-in-index",
     "stat-width",
     "stat-name-width",
     "stat-graph-width",
     "stat-count",
     "cached",
     "staged",
     "merge-base",
     "no-index",
     "ours",
     "theirs",
     "base",
     "combined-all-paths",
     "cc",
     "dd",
     "remerge-diff",
     "diff-merges",
     "output-indicator-new",
     "output-indicator-old",
     "output-indicator-context",
     "unified",
     "inter-hunk-context",
     "z"},
    {"anchored", "diff-algorithm", "diff-filter", "find-object", "skip-to", "rotate-to",
     "ignore-matching-lines", "src-prefix", "dst-prefix", "line-prefix"},
    {},
    {{"--output", Danger::kWrites, "writes to the file it is given"}}};

const Options kLogOptions{
    "iEFPgmcrt#",
    "nL",
    "",
    "",
    {"all-match",
     "invert-grep",
     "regexp-ignore-case",
     "basic-regexp",
     "extended-regexp",
     "fixed-strings",
     "perl-regexp",
     "remove-empty",
     "merges",
     "no-merges",
     "min-parents",
     "max-parents",
     "first-parent",
     "exclude-first-parent-only",
     "not",
     "all",
     "branches",
     "tags",
     "remotes",
     "reflog",
     "alternate-refs",
     "single-worktree",
     "ignore-missing",
     "bisect",
     "stdin",
     "cherry-mark",
     "cherry-pick",
     "left-only",
     "right-only",
     "cherry",
     "walk-reflogs",
     "merge",
     "boundary",
     "simplify-by-decoration",
     "show-pulls",
     "full-history",
     "dense",
     "sparse",
     "simplify-merges",
     "ancestry-path",
     "date-order",
     "author-date-order",
     "topo-order",
     "reverse",
     "walk",
     "do-walk",
     "pretty",
     "format",
     "abbrev-commit",
     "oneline",
     "expand-tabs",
     "notes",
     "show-notes",
     "standard-notes",
     "show-signature",
     "relative-date",
     "parents",
     "children",
     "left-right",
     "graph",
     "show-linear-break",
     "follow",
     "decorate",
     "source",
     "clear-decorations",
     "use-mailmap",
     "mailmap",
     "log-size",
     "full-diff",
     "count",
     "show-linear-break",
     "no-walk",
     "in-commit-order",
     "objects",
     "objects-edge",
     "timestamp",
     "header"},
    {"max-count", "skip", "since", "after", "until", "before", "author", "committer", "grep",
     "grep-reflog", "glob", "exclude", "exclude-hidden", "encoding", "date", "decorate-refs",
     "decorate-refs-exclude", "since-as-filter"},
    {}};

// The options of commands that read a file of names or a pathspec list.
const Options kPathspecFile{"", "", "", "", {"pathspec-file-nul"}, {}, {"pathspec-from-file"}, {}};

// The options that run a program on the other side in place of git's own.
constexpr std::string_view kOwnProgram = "runs a program of its choosing in place of git's own";

// --- the table -------------------------------------------------------------------------

// One row a subcommand: its name, what it does (the columns above), the options it takes,
// the option sets it shares, the function that tells its reading or other forms apart, and
// for those that always ask, why. A subcommand absent here asks.
const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      // Readers.
      {"status",
       kReads,
       {"sbvz",
        "",
        "",
        "u",
        {"short", "branch", "show-stash", "porcelain", "long", "verbose", "untracked-files",
         "ignore-submodules", "ignored", "column", "ahead-behind", "renames", "find-renames",
         "null"},
        {},
        {},
        {}}},
      {"diff", kReads, {}, {&kDiffOptions}},
      {"log", kReads, {}, {&kDiffOptions, &kLogOptions}, signatures_form},
      {"show", kReads, {}, {&kDiffOptions, &kLogOptions}, signatures_form},
      {"whatchanged", kReads, {}, {&kDiffOptions, &kLogOptions}, signatures_form},
      {"diff-tree",
       kReads,
       {"rv", "", "", "", {"root", "merge-base", "no-commit-id", "always", "stdin"}, {}, {}, {}},
       {&kDiffOptions, &kLogOptions}},
      {"diff-files", kReads, {"0123qc", "", "", "", {}, {}, {}, {}}, {&kDiffOptions}},
      {"diff-index",
       kReads,
       {"m", "", "", "", {"cached", "merge-base"}, {}, {}, {}},
       {&kDiffOptions}},
      {"range-diff",
       kReads,
       {"",
        "",
        "",
        "",
        {"creation-factor", "no-dual-color", "left-only", "right-only", "notes"},
        {},
        {},
        {}},
       {&kDiffOptions}},
      {"shortlog",
       kReads,
       {"nsecw", "", "", "", {"numbered", "summary", "email", "committer"}, {"group"}, {}, {}},
       {&kLogOptions}},
      {"rev-list", kReads, {}, {&kLogOptions}},
      {"blame",
       kReads,
       {"bltfnspecw#",
        "L",
        "S",
        "MC",
        {"root", "show-stats", "score-debug", "show-name", "show-number", "show-email", "porcelain",
         "line-porcelain", "incremental", "progress", "minimal", "abbrev", "color-lines",
         "color-by-age", "reverse", "first-parent"},
        {"date", "ignore-rev", "encoding"},
        {"contents", "ignore-revs-file"},
        {}}},
      {"annotate",
       kReads,
       {"bltfnspecw#",
        "L",
        "S",
        "MC",
        {"root", "show-stats", "porcelain", "line-porcelain", "incremental", "abbrev", "reverse",
         "first-parent"},
        {"date", "ignore-rev", "encoding"},
        {"contents", "ignore-revs-file"},
        {}}},
      // git grep's options are judged by its own table (program_options.cc).
      {"grep", kReads, {}},
      {"ls-files",
       kReads,
       {"cdomiksuvtfz",
        "x",
        "X",
        "",
        {"cached",
         "deleted",
         "modified",
         "others",
         "ignored",
         "stage",
         "killed",
         "directory",
         "no-empty-directory",
         "eol",
         "unmerged",
         "resolve-undo",
         "exclude-standard",
         "error-unmatch",
         "full-name",
         "recurse-submodules",
         "abbrev",
         "debug",
         "deduplicate",
         "sparse",
         "format"},
        {"exclude", "with-tree"},
        {"exclude-from", "exclude-per-directory"},
        {}}},
      {"ls-tree",
       kReads,
       {"dtrz",
        "",
        "",
        "",
        {"long", "name-only", "name-status", "object-only", "full-name", "full-tree", "abbrev",
         "format"},
        {},
        {},
        {}}},
      {"cat-file",
       kReads,
       {"tspe",
        "",
        "",
        "",
        {"textconv", "filters", "batch", "batch-check", "batch-command", "batch-all-objects",
         "buffer", "unordered", "follow-symlinks", "allow-unknown-type", "use-mailmap", "mailmap",
         "z"},
        {"path"},
        {},
        {}}},
      {"rev-parse",
       kReads,
       {"q",
        "",
        "",
        "",
        {"parseopt",
         "sq-quote",
         "keep-dashdash",
         "stop-at-non-option",
         "stuck-long",
         "revs-only",
         "no-revs",
         "flags",
         "no-flags",
         "default",
         "verify",
         "quiet",
         "sq",
         "short",
         "not",
         "abbrev-ref",
         "symbolic",
         "symbolic-full-name",
         "all",
         "branches",
         "tags",
         "remotes",
         "disambiguate",
         "local-env-vars",
         "path-format",
         "git-dir",
         "git-common-dir",
         "resolve-git-dir",
         "is-inside-git-dir",
         "is-inside-work-tree",
         "is-bare-repository",
         "is-shallow-repository",
         "absolute-git-dir",
         "show-cdup",
         "show-prefix",
         "show-toplevel",
         "show-superproject-working-tree",
         "shared-index-path",
         "show-object-format",
         "show-ref-format",
         "since",
         "after",
         "until",
         "before"},
        {"glob", "exclude", "exclude-hidden", "prefix", "git-path"},
        {},
        {}}},
      {"describe",
       kReads,
       {"",
        "",
        "",
        "",
        {"dirty", "broken", "all", "tags", "contains", "abbrev", "candidates", "exact-match",
         "debug", "long", "always", "first-parent"},
        {"match", "exclude"},
        {},
        {}}},
      {"show-ref",
       kReads,
       {"qsd",
        "",
        "",
        "",
        {"head", "tags", "heads", "branches", "verify", "dereference", "hash", "abbrev", "quiet",
         "exclude-existing", "exists"},
        {},
        {},
        {}}},
      {"show-branch",
       kReads,
       {"ar",
        "g",
        "",
        "",
        {"all", "remotes", "topo-order", "date-order", "current", "color", "more", "list",
         "independent", "merge-base", "no-name", "sha1-name", "sparse", "topics", "reflog"},
        {},
        {},
        {}}},
      {"name-rev",
       kReads,
       {"",
        "",
        "",
        "",
        {"tags", "refs", "exclude", "all", "annotate-stdin", "stdin", "name-only", "no-undefined",
         "always"},
        {},
        {},
        {}}},
      {"merge-base",
       kReads,
       {"a",
        "",
        "",
        "",
        {"octopus", "independent", "is-ancestor", "fork-point", "all"},
        {},
        {},
        {}}},
      {"for-each-ref",
       kReads,
       {"spe",
        "",
        "",
        "",
        {"shell", "perl", "python", "tcl", "color", "ignore-case", "omit-empty", "stdin"},
        {"count", "sort", "format", "points-at", "merged", "no-merged", "contains", "no-contains",
         "exclude", "include-root-refs"},
        {},
        {}}},
      {"count-objects", kReads, {"vH", "", "", "", {"verbose", "human-readable"}, {}, {}, {}}},
      {"check-ignore",
       kReads,
       {"qvnz", "", "", "", {"quiet", "verbose", "non-matching", "no-index", "stdin"}, {}, {}, {}}},
      {"check-attr", kReads, {"az", "", "", "", {"all", "cached", "stdin"}, {"source"}, {}, {}}},
      {"cherry", kReads, {"v", "", "", "", {"abbrev"}, {}, {}, {}}},
      {"version", kReads, {"", "", "", "", {"build-options"}, {}, {}, {}}},
      {"verify-pack", kReads, {"vs", "", "", "", {"verbose", "stat-only"}, {}, {}, {}}},
      {"check-ref-format",
       kReads,
       {"", "", "", "", {"allow-onelevel", "refspec-pattern", "normalize", "branch"}, {}, {}, {}}},
      {"var", kReads, {"l", "", "", "", {}, {}, {}, {}}},

      // Writers that keep out of the configuration and hooks (but for the forms below).
      {"add",
       kWrites | kPatchKeys | kEditorKeys,
       {"nvfipeuAN",
        "",
        "",
        "",
        {"dry-run", "verbose", "force", "interactive", "patch", "edit", "update", "all",
         "ignore-removal", "intent-to-add", "refresh", "ignore-errors", "ignore-missing", "sparse",
         "renormalize", "chmod"},
        {},
        {},
        {}},
       {&kPathspecFile},
       add_form},
      {"commit",
       kWrites | kEditorKeys | kSigningKeys | kPatchKeys,
       {"aphqvnsezio",
        "mcC",
        "Ft",
        "uS",
        {"all",           "patch",
         "reuse-message", "reedit-message",
         "fixup",         "squash",
         "reset-author",  "short",
         "branch",        "porcelain",
         "long",          "null",
         "allow-empty",   "allow-empty-message",
         "no-edit",       "edit",
         "amend",         "include",
         "only",          "untracked-files",
         "verbose",       "quiet",
         "dry-run",       "status",
         "signoff",       "no-verify",
         "verify",        "gpg-sign",
         "post-rewrite",  "cleanup",
         "trailer",       "z"},
        {"message", "author", "date", "fixup", "squash"},
        {"file", "template"},
        {}},
       {&kPathspecFile}},
      {"rm",
       kWrites,
       {"fnrq",
        "",
        "",
        "",
        {"force", "dry-run", "cached", "ignore-unmatch", "sparse", "quiet"},
        {},
        {},
        {}},
       {&kPathspecFile}},
      {"mv", kWrites, {"fknv", "", "", "", {"force", "dry-run", "verbose", "sparse"}, {}, {}, {}}},
      {"reset",
       kWrites | kWorkTree,
       {"qpN",
        "",
        "",
        "",
        {"soft", "mixed", "hard", "merge", "keep", "quiet", "patch", "refresh",
         "recurse-submodules", "intent-to-add"},
        {},
        {},
        {}},
       {&kPathspecFile},
       work_tree_form},
      {"restore",
       kWrites | kWorkTree,
       {"pWSqm",
        "s",
        "",
        "",
        {"patch", "worktree", "staged", "quiet", "progress", "ours", "theirs", "merge", "conflict",
         "ignore-unmerged", "ignore-skip-worktree-bits", "recurse-submodules", "overlay"},
        {"source"},
        {},
        {}},
       {&kPathspecFile},
       work_tree_form},
      {"checkout",
       kWrites | kWorkTree,
       {"qfmptl",
        "bB",
        "",
        "",
        {"quiet", "progress", "force", "ours", "theirs", "track", "guess", "detach", "merge",
         "conflict", "patch", "ignore-skip-worktree-bits", "ignore-other-worktrees",
         "overwrite-ignore", "recurse-submodules", "overlay"},
        {"orphan"},
        {},
        {}},
       {&kPathspecFile},
       work_tree_form},
      {"switch",
       kWrites | kWorkTree,
       {"cCdfmqt",
        "",
        "",
        "",
        {"discard-changes", "force", "detach", "guess", "track", "merge", "conflict", "quiet",
         "progress", "ignore-other-worktrees", "recurse-submodules", "create", "force-create"},
        {"orphan"},
        {},
        {}},
       {},
       work_tree_form},
      {"stash",
       kWrites | kWorkTree | kPatchKeys | kMergeKeys,
       {"pkuaqS",
        "m",
        "",
        "",
        {"patch", "keep-index", "include-untracked", "all", "quiet", "index", "staged",
         "only-untracked"},
        {"message"},
        {},
        {}},
       {&kDiffOptions, &kPathspecFile},
       stash_form},
      {"tag",
       kWrites | kEditorKeys | kSigningKeys | kVerifyingKeys,
       {"asfdvlne#",
        "mu",
        "F",
        "",
        {"annotate", "sign", "no-sign", "force", "delete", "verify", "list", "sort", "color",
         "ignore-case", "omit-empty", "column", "create-reflog", "edit", "cleanup"},
        {"message", "local-user", "contains", "no-contains", "merged", "no-merged", "points-at",
         "format", "trailer"},
        {"file"},
        {}},
       {},
       tag_form},
      {"branch",
       kWrites,
       {"dDmMcCfrailvqt",
        "u",
        "",
        "",
        {"delete",
         "create-reflog",
         "force",
         "move",
         "copy",
         "color",
         "column",
         "remotes",
         "all",
         "list",
         "show-current",
         "verbose",
         "quiet",
         "abbrev",
         "track",
         "unset-upstream",
         "edit-description",
         "ignore-case",
         "omit-empty",
         "recurse-submodules",
         "sort"},
        {"set-upstream-to", "contains", "no-contains", "merged", "no-merged", "points-at",
         "format"},
        {},
        {}},
       {},
       branch_form},
      {"merge",
       kWrites | kWorkTree | kEditorKeys | kSigningKeys | kVerifyingKeys | kMergeKeys,
       {"nvqSe",
        "msX",
        "F",
        "",
        {"commit",
         "edit",
         "cleanup",
         "ff",
         "ff-only",
         "gpg-sign",
         "log",
         "signoff",
         "stat",
         "compact-summary",
         "squash",
         "verify",
         "verify-signatures",
         "summary",
         "quiet",
         "verbose",
         "progress",
         "autostash",
         "allow-unrelated-histories",
         "rerere-autoupdate",
         "overwrite-ignore",
         "abort",
         "quit",
         "continue"},
        {"strategy", "strategy-option", "message", "into-name"},
        {"file"},
        {}}},
      {"rebase",
       kWrites | kWorkTree | kEditorKeys | kSigningKeys | kMergeKeys,
       {"iqvnfkmSr",
        "sX",
        "",
        "C",
        {"interactive",
         "quiet",
         "verbose",
         "stat",
         "no-stat",
         "force-rebase",
         "fork-point",
         "ignore-whitespace",
         "ignore-date",
         "committer-date-is-author-date",
         "reset-author-date",
         "signoff",
         "autostash",
         "autosquash",
         "rebase-merges",
         "update-refs",
         "root",
         "keep-base",
         "keep-empty",
         "empty",
         "apply",
         "merge",
         "continue",
         "skip",
         "abort",
         "quit",
         "edit-todo",
         "show-current-patch",
         "gpg-sign",
         "verify",
         "rerere-autoupdate",
         "reschedule-failed-exec",
         "reapply-cherry-picks",
         "allow-empty-message"},
        {"onto", "strategy", "strategy-option", "whitespace"},
        {},
        {{"--exec", Danger::kRuns, "runs a command after each commit"},
         {"-x", Danger::kRuns, "runs a command after each commit"}}}},
      {"cherry-pick",
       kWrites | kWorkTree | kEditorKeys | kSigningKeys | kMergeKeys,
       {"enxsS",
        "mX",
        "",
        "",
        {"edit", "cleanup", "signoff", "ff", "allow-empty", "allow-empty-message",
         "keep-redundant-commits", "empty", "strategy", "gpg-sign", "rerere-autoupdate", "continue",
         "skip", "quit", "abort", "commit"},
        {"mainline", "strategy-option"},
        {},
        {}}},
      {"revert",
       kWrites | kWorkTree | kEditorKeys | kSigningKeys | kMergeKeys,
       {"ensS",
        "mX",
        "",
        "",
        {"edit", "cleanup", "signoff", "gpg-sign", "rerere-autoupdate", "continue", "skip", "quit",
         "abort", "commit", "reference"},
        {"mainline", "strategy", "strategy-option"},
        {},
        {}}},
      {"clean",
       kWrites,
       {"dfinqxX", "e", "", "", {"force", "interactive", "dry-run", "quiet"}, {"exclude"}, {}, {}}},
      {"format-patch",
       kWrites | kOwnKeys,
       {"nNksvp#",
        "",
        "o",
        "",
        {"numbered",
         "no-numbered",
         "signoff",
         "stdout",
         "cover-letter",
         "no-cover-letter",
         "attach",
         "inline",
         "thread",
         "no-thread",
         "ignore-if-in-upstream",
         "always",
         "cover-from-description",
         "progress",
         "zero-commit",
         "base",
         "root",
         "rfc",
         "notes",
         "signature",
         "quiet",
         "no-binary",
         "keep-subject",
         "no-stat",
         "numbered-files",
         "suffix",
         "full-index",
         "minimal"},
        {"start-number", "reroll-count", "subject-prefix", "in-reply-to", "to", "cc", "from",
         "add-header", "range-diff", "interdiff", "creation-factor", "filename-max-length",
         "description-file"},
        {"output-directory", "signature-file", "description-file"},
        {}},
       {&kDiffOptions, &kLogOptions}},
      {"am",
       kWrites | kWorkTree | kEditorKeys | kSigningKeys | kMergeKeys,
       {"sk3qucim",
        "C",
        "",
        "p",
        {"signoff",
         "keep",
         "keep-non-patch",
         "keep-cr",
         "scissors",
         "quiet",
         "utf8",
         "3way",
         "rerere-autoupdate",
         "ignore-space-change",
         "ignore-whitespace",
         "reject",
         "message-id",
         "interactive",
         "committer-date-is-author-date",
         "ignore-date",
         "skip",
         "gpg-sign",
         "continue",
         "resolved",
         "abort",
         "quit",
         "show-current-patch",
         "allow-empty",
         "empty",
         "quoted-cr",
         "verify"},
        {"whitespace", "directory", "exclude", "include", "patch-format", "resolvemsg"},
        {},
        {}}},
      {"apply",
       kWrites | kWorkTree,
       {"RvzN3",
        "C",
        "",
        "p",
        {"stat",
         "numstat",
         "summary",
         "check",
         "index",
         "cached",
         "intent-to-add",
         "3way",
         "reverse",
         "reject",
         "unidiff-zero",
         "apply",
         "no-add",
         "allow-binary-replacement",
         "binary",
         "ignore-space-change",
         "ignore-whitespace",
         "inaccurate-eof",
         "verbose",
         "quiet",
         "recount",
         "allow-empty"},
        {"exclude", "include", "whitespace", "directory"},
        {"build-fake-ancestor"},
        {{"--unsafe-paths", Danger::kAsks, "lets the patch write outside the work tree"}}}},
      {"reflog",
       kWrites,
       {"n",
        "",
        "",
        "",
        {"all", "expire", "stale-fix", "updateref", "rewrite", "verbose", "dry-run",
         "single-worktree"},
        {"expire-unreachable"},
        {},
        {}},
       {&kDiffOptions, &kLogOptions},
       reflog_form},
      {"notes",
       kWrites | kEditorKeys,
       {"fe",
        "mcC",
        "F",
        "",
        {"force", "allow-empty", "stdin", "for-rewrite", "dry-run", "verbose", "quiet", "commit",
         "abort", "ignore-missing", "no-separator", "stripspace"},
        {"ref", "message", "reuse-message", "reedit-message", "strategy", "separator"},
        {"file"},
        {}},
       {},
       notes_form},
      {"gc",
       kWrites,
       {"q",
        "",
        "",
        "",
        {"aggressive", "auto", "detach", "cruft", "prune", "quiet", "force", "keep-largest-pack"},
        {"max-cruft-size"},
        {},
        {}}},
      {"bisect",
       kWrites | kWorkTree,
       {"",
        "",
        "",
        "",
        {"no-checkout", "first-parent", "term-old", "term-new", "term-good", "term-bad"},
        {},
        {},
        {}},
       {},
       bisect_form,
       "runs the command it is given at each step"},
      {"fetch",
       kWrites | kNetwork,
       {"aqvfkmnptuP46#j",
        "o",
        "",
        "",
        {"all",
         "append",
         "atomic",
         "dry-run",
         "force",
         "keep",
         "multiple",
         "prune",
         "prune-tags",
         "tags",
         "no-tags",
         "quiet",
         "verbose",
         "progress",
         "update-head-ok",
         "update-shallow",
         "unshallow",
         "write-fetch-head",
         "write-commit-graph",
         "recurse-submodules",
         "set-upstream",
         "show-forced-updates",
         "auto-maintenance",
         "auto-gc",
         "ipv4",
         "ipv6",
         "refetch",
         "porcelain",
         "prefetch",
         "negotiate-only",
         "stdin",
         "jobs"},
        {"depth", "deepen", "shallow-since", "shallow-exclude", "refmap", "filter", "server-option",
         "negotiation-tip", "recurse-submodules-default", "submodule-prefix", "jobs"},
        {},
        {{"--upload-pack", Danger::kRuns, kOwnProgram}}}},
      {"pull",
       kWrites | kWorkTree | kNetwork | kEditorKeys | kSigningKeys | kVerifyingKeys | kMergeKeys,
       {"qvrnfkpj46#",
        "sX",
        "",
        "S",
        {"quiet",
         "verbose",
         "recurse-submodules",
         "commit",
         "edit",
         "cleanup",
         "ff",
         "ff-only",
         "gpg-sign",
         "log",
         "signoff",
         "stat",
         "compact-summary",
         "squash",
         "verify",
         "verify-signatures",
         "summary",
         "autostash",
         "allow-unrelated-histories",
         "rebase",
         "all",
         "append",
         "atomic",
         "force",
         "keep",
         "prune",
         "tags",
         "no-tags",
         "progress",
         "update-shallow",
         "unshallow",
         "ipv4",
         "ipv6",
         "set-upstream",
         "show-forced-updates",
         "rerere-autoupdate",
         "dry-run"},
        {"strategy", "strategy-option", "depth", "deepen", "shallow-since", "shallow-exclude",
         "refmap", "server-option", "jobs"},
        {},
        {{"--upload-pack", Danger::kRuns, kOwnProgram}}}},
      {"push",
       kWrites | kNetwork | kSigningKeys,
       {"nfquvd46",
        "o",
        "",
        "",
        {"all",
         "branches",
         "mirror",
         "tags",
         "follow-tags",
         "atomic",
         "dry-run",
         "porcelain",
         "delete",
         "prune",
         "force",
         "force-with-lease",
         "force-if-includes",
         "set-upstream",
         "thin",
         "quiet",
         "verbose",
         "progress",
         "recurse-submodules",
         "verify",
         "ipv4",
         "ipv6",
         "signed"},
        {"push-option", "repo"},
        {},
        {{"--receive-pack", Danger::kRuns, kOwnProgram}, {"--exec", Danger::kRuns, kOwnProgram}}}},

      // Writers that may write configuration or hooks, or are not known to keep out of them.
      {"init",
       kWrites | kConfig | kTemplateKeys,
       {"q",
        "b",
        "",
        "",
        {"quiet", "bare", "shared"},
        {"object-format", "ref-format", "initial-branch"},
        {"separate-git-dir"},
        {{"--template", Danger::kRuns,
          "copies the hooks of the folder it is given, which git then runs"}}}},
      {"clone",
       kWrites | kWorkTree | kConfig | kNetwork | kTemplateKeys | kSubmoduleKeys,
       {"lsqvn",
        "objc",
        "",
        "",
        {"local",
         "no-hardlinks",
         "shared",
         "dissociate",
         "quiet",
         "verbose",
         "progress",
         "no-checkout",
         "bare",
         "mirror",
         "single-branch",
         "no-tags",
         "tags",
         "recurse-submodules",
         "shallow-submodules",
         "remote-submodules",
         "sparse",
         "reject-shallow",
         "also-filter-submodules",
         "jobs"},
        {"origin", "branch", "depth", "shallow-since", "shallow-exclude", "filter", "server-option",
         "bundle-uri", "ref-format", "jobs", "revision"},
        {"reference", "reference-if-able", "separate-git-dir"},
        {{"--upload-pack", Danger::kRuns, kOwnProgram},
         {"-u", Danger::kRuns, kOwnProgram},
         {"--template", Danger::kRuns,
          "copies the hooks of the folder it is given, which git then runs"},
         {"--config", Danger::kRuns,
          "sets configuration in the new repository before its checkout, which may make git run a "
          "program"},
         {"-c", Danger::kRuns,
          "sets configuration in the new repository before its checkout, which may make git run a "
          "program"}}}},
      {"config",
       kWrites | kConfig,
       {"lze",
        "",
        "",
        "",
        {"local",          "worktree",       "show-origin", "show-scope",  "null",
         "name-only",      "includes",       "bool",        "int",         "bool-or-int",
         "path",           "expiry-date",    "get",         "get-all",     "get-regexp",
         "get-urlmatch",   "replace-all",    "add",         "unset",       "unset-all",
         "rename-section", "remove-section", "list",        "fixed-value", "get-color",
         "get-colorbool",  "edit",           "all",         "append"},
        {"type", "default", "value", "comment"},
        {},
        {{"--global", Danger::kWrites, "reads or writes the configuration outside the workspace"},
         {"--system", Danger::kWrites, "reads or writes the configuration outside the workspace"},
         {"--file", Danger::kWrites, "reads or writes a configuration file it is given"},
         {"-f", Danger::kWrites, "reads or writes a configuration file it is given"},
         {"--blob", Danger::kWrites, "reads a configuration it is given"}}},
       {},
       config_form},
      {"remote",
       kWrites | kConfig | kNetwork,
       {"vf",
        "tm",
        "",
        "",
        {"verbose", "fetch", "tags", "mirror", "add", "delete", "push", "all", "dry-run", "prune",
         "auto"},
        {},
        {},
        {}},
       {},
       remote_form},
      {"submodule",
       kWrites | kWorkTree | kConfig | kNetwork | kTemplateKeys | kSubmoduleKeys | kMergeKeys,
       {"qfN",
        "bj",
        "",
        "",
        {"quiet", "force", "init", "remote", "no-fetch", "checkout", "merge", "rebase", "recursive",
         "recommend-shallow", "cached", "files", "all", "single-branch", "progress", "dissociate"},
        {"branch", "name", "depth", "jobs", "summary-limit", "default", "filter"},
        {"reference"},
        {{"--upload-pack", Danger::kRuns, kOwnProgram}}},
       {},
       submodule_form},
      {"worktree",
       kWrites | kWorkTree | kConfig,
       {"fdvqz",
        "bB",
        "",
        "",
        {"force", "detach", "checkout", "lock", "orphan", "track", "guess-remote", "quiet",
         "verbose", "porcelain", "dry-run", "relative-paths", "z"},
        {"reason", "expire"},
        {},
        {}},
       {},
       worktree_form},
      {"sparse-checkout",
       kWrites | kWorkTree | kConfig,
       {"",
        "",
        "",
        "",
        {"cone", "sparse-index", "stdin", "skip-checks", "rules-file"},
        {},
        {},
        {}}},
      {"read-tree",
       kWrites | kWorkTree | kConfig,
       {"mvnui",
        "",
        "",
        "",
        {"reset", "trivial", "aggressive", "empty", "no-sparse-checkout", "quiet", "dry-run",
         "recurse-submodules"},
        {"prefix", "exclude-per-directory"},
        {"index-output"},
        {}}},
      {"checkout-index",
       kWrites | kWorkTree | kConfig,
       {"uqafnz",
        "",
        "",
        "",
        {"index", "quiet", "force", "all", "no-create", "stage", "temp",
         "ignore-skip-worktree-bits", "stdin"},
        {},
        {"prefix"},
        {}}},
      {"update-index",
       kWrites | kConfig,
       {"qz",
        "",
        "",
        "",
        {"add",
         "remove",
         "refresh",
         "really-refresh",
         "assume-unchanged",
         "skip-worktree",
         "fsmonitor-valid",
         "ignore-submodules",
         "chmod",
         "force-remove",
         "replace",
         "stdin",
         "unmerged",
         "ignore-missing",
         "info-only",
         "index-info",
         "verbose",
         "again",
         "unresolve",
         "split-index",
         "untracked-cache",
         "test-untracked-cache",
         "force-untracked-cache",
         "fsmonitor",
         "force-write-index"},
        {"cacheinfo", "index-version"},
        {},
        {}}},
      {"update-ref",
       kWrites | kConfig,
       {"dmz", "", "", "", {"no-deref", "create-reflog", "stdin"}, {}, {}, {}}},
      {"symbolic-ref",
       kWrites | kConfig,
       {"dqm", "", "", "", {"delete", "quiet", "short", "recurse"}, {}, {}, {}}},
      {"write-tree", kWrites | kConfig, {"", "", "", "", {"missing-ok"}, {"prefix"}, {}, {}}},
      {"commit-tree",
       kWrites | kConfig | kSigningKeys,
       {"", "pm", "F", "S", {"gpg-sign"}, {}, {}, {}}},
      {"hash-object",
       kWrites | kConfig,
       {"w", "t", "", "", {"stdin", "stdin-paths", "no-filters", "literally"}, {}, {"path"}, {}}},
      {"mktag", kWrites | kConfig, {"", "", "", "", {"strict"}, {}, {}, {}}},
      {"mktree", kWrites | kConfig, {"z", "", "", "", {"missing", "batch"}, {}, {}, {}}},
      {"fsck",
       kWrites | kConfig,
       {"v",
        "",
        "",
        "",
        {"unreachable", "dangling", "root", "tags", "cache", "no-reflogs", "full",
         "connectivity-only", "strict", "verbose", "lost-found", "name-objects", "progress"},
        {},
        {},
        {}}},
      {"prune",
       kWrites | kConfig,
       {"nv", "", "", "", {"dry-run", "verbose", "progress"}, {"expire"}, {}, {}}},
      {"pack-refs",
       kWrites | kConfig,
       {"", "", "", "", {"all", "prune", "auto"}, {"include", "exclude"}, {}, {}}},
      {"repack",
       kWrites | kConfig,
       {"adADlfFqnbimk",
        "",
        "",
        "",
        {"cruft", "local", "quiet", "write-bitmap-index", "pack-kept-objects", "keep-unreachable",
         "delta-islands", "geometric", "write-midx"},
        {"window", "depth", "threads", "window-memory", "max-pack-size", "keep-pack",
         "cruft-expiration", "filter", "expire-to"},
        {},
        {}}},
      {"replace",
       kWrites | kConfig,
       {"fdleg",
        "",
        "",
        "",
        {"force", "delete", "edit", "graft", "convert-graft-file", "list", "raw"},
        {"format"},
        {},
        {}}},
      {"rerere", kWrites | kConfig, {}},
      {"multi-pack-index",
       kWrites | kConfig,
       {"",
        "",
        "",
        "",
        {"progress", "stdin-packs", "bitmap", "incremental"},
        {"object-dir", "batch-size", "refs-snapshot"},
        {},
        {}}},
      {"commit-graph",
       kWrites | kConfig,
       {"",
        "",
        "",
        "",
        {"reachable", "stdin-packs", "stdin-commits", "append", "changed-paths", "split",
         "progress"},
        {"object-dir", "max-new-filters", "size-multiple", "max-commits", "expire-time"},
        {},
        {}}},
      {"prune-packed", kWrites | kConfig, {"nq", "", "", "", {"dry-run", "quiet"}, {}, {}, {}}},
      {"unpack-objects", kWrites | kConfig, {"nqr", "", "", "", {"strict"}, {}, {}, {}}},
      {"index-pack",
       kWrites | kConfig,
       {"v",
        "",
        "o",
        "",
        {"stdin", "fix-thin", "keep", "strict", "check-self-contained-and-connected",
         "fsck-objects", "verify", "progress"},
        {"threads", "max-input-size", "object-format", "promisor"},
        {},
        {}}},
      {"pack-objects",
       kWrites | kConfig,
       {"q",
        "",
        "",
        "",
        {"stdout",
         "revs",
         "unpacked",
         "incremental",
         "local",
         "non-empty",
         "all",
         "reflog",
         "indexed-objects",
         "stdin-packs",
         "cruft",
         "include-tag",
         "thin",
         "shallow",
         "keep-true-parents",
         "delta-base-offset",
         "progress",
         "all-progress",
         "quiet",
         "honor-pack-keep",
         "keep-unreachable",
         "write-bitmap-index",
         "sparse",
         "no-reuse-delta",
         "no-reuse-object"},
        {"window", "depth", "threads", "window-memory", "max-pack-size", "compression", "filter",
         "missing", "keep-pack"},
        {},
        {}}},
      {"mailinfo",
       kWrites | kConfig,
       {"kbunm", "", "", "", {"scissors", "message-id", "quoted-cr", "encoding"}, {}, {}, {}}},
      {"mailsplit", kWrites | kConfig, {"bdf", "", "o", "", {"keep-cr", "mboxrd"}, {}, {}, {}}},
      {"stripspace",
       kWrites | kConfig,
       {"sc", "", "", "", {"strip-comments", "comment-lines"}, {}, {}, {}}},
      {"interpret-trailers",
       kWrites | kConfig,
       {"",
        "",
        "",
        "",
        {"in-place", "trim-empty", "only-trailers", "only-input", "unfold", "parse", "no-divider",
         "where", "if-exists", "if-missing"},
        {"trailer"},
        {},
        {}}},
      {"column",
       kWrites | kConfig,
       {"", "", "", "", {"mode", "raw-mode", "width", "indent", "nl", "padding"}, {}, {}, {}}},
      {"get-tar-commit-id", kWrites | kConfig, {}},
      {"verify-commit",
       kWrites | kConfig | kVerifyingKeys,
       {"v", "", "", "", {"verbose", "raw"}, {}, {}, {}}},
      {"verify-tag",
       kWrites | kConfig | kVerifyingKeys,
       {"v", "", "", "", {"verbose", "raw"}, {"format"}, {}, {}}},
      {"hook", kWrites | kConfig | kRuns, {"", "", "", "", {"ignore-missing"}, {}, {}, {}}},
      {"help",
       kConfig | kRuns | kOwnKeys,
       {"amigwc",
        "",
        "",
        "",
        {"all", "verbose", "config", "guides", "info", "man", "web", "external-commands", "aliases",
         "user-interfaces", "developer-interfaces"},
        {},
        {},
        {}}},
      {"diagnose", kWrites | kConfig, {"", "", "o", "", {}, {"mode"}, {"output-directory"}, {}}},
      {"bugreport",
       kWrites | kConfig,
       {"", "s", "o", "", {"no-diagnose", "diagnose"}, {"suffix"}, {"output-directory"}, {}}},
      {"fsmonitor--daemon", kWrites | kConfig | kRuns, {}},
      {"maintenance",
       kWrites | kConfig | kNetwork,
       {"", "", "", "", {"auto", "quiet", "schedule"}, {"task", "scheduler"}, {}, {}},
       {},
       maintenance_form,
       "writes the person's own configuration and schedules tasks"},
      {"fast-export",
       kWrites | kConfig,
       {"",
        "",
        "",
        "",
        {"progress", "signed-tags", "tag-of-filtered-object", "reencode", "fake-missing-tagger",
         "use-done-feature", "no-data", "full-tree", "anonymize", "reference-excluded-parents",
         "show-original-ids", "mark-tags", "all"},
        {"anonymize-map", "refspec"},
        {},
        {{"--export-marks", Danger::kAsks, "writes the marks file it is given"},
         {"--import-marks", Danger::kAsks, "reads the marks file it is given"}}},
       {&kLogOptions}},
      {"fast-import",
       kWrites | kConfig,
       {"",
        "",
        "",
        "",
        {"force", "quiet", "stats", "allow-unsafe-features", "done", "signed-commits"},
        {"date-format", "max-pack-size", "big-file-threshold", "depth", "active-branches",
         "cat-blob-fd", "rewrite-submodules-from", "rewrite-submodules-to"},
        {},
        {{"--export-marks", Danger::kAsks, "writes the marks file it is given"},
         {"--import-marks", Danger::kAsks, "reads the marks file it is given"},
         {"--import-marks-if-exists", Danger::kAsks, "reads the marks file it is given"},
         {"--relative-marks", Danger::kAsks, "reads and writes marks files where it is told"},
         {"--export-pack-edges", Danger::kAsks, "writes the file it is given"}}}},
      {"bundle",
       kWrites | kConfig | kNetwork,
       {"q",
        "",
        "",
        "",
        {"progress", "all-progress", "all-progress-implied", "quiet", "all"},
        {"version"},
        {},
        {}},
       {&kLogOptions}},
      {"archive",
       kWrites | kConfig | kNetwork | kOwnKeys,
       {"lv#",
        "",
        "o",
        "",
        {"list", "verbose", "worktree-attributes"},
        {"format", "prefix", "add-virtual-file", "mtime"},
        {"output", "add-file"},
        {{"--remote", Danger::kUrl, "names the repository it reads"},
         {"--exec", Danger::kRuns, kOwnProgram}}}},
      {"ls-remote",
       kNetwork | kConfig,
       {"htqb",
        "",
        "",
        "",
        {"heads", "tags", "branches", "refs", "quiet", "get-url", "symref", "exit-code"},
        {"sort", "server-option"},
        {},
        {{"--upload-pack", Danger::kRuns, kOwnProgram}, {"--exec", Danger::kRuns, kOwnProgram}}}},
      {"request-pull", kNetwork | kConfig, {"p", "", "", "", {}, {}, {}, {}}},
      {"imap-send",
       kNetwork | kConfig | kRuns | kOwnKeys,
       {"vq", "", "", "", {"verbose", "quiet", "curl"}, {}, {}, {}}},

      // Always asked about under a person's rule: they hand out stored passwords, serve or
      // rewrite the repository, or run a program of the line's or the configuration's choosing.
      {"credential",
       kConfig | kAsks,
       {},
       {},
       nullptr,
       "hands out the person's stored passwords through their helper"},
      {"credential-cache", kConfig | kAsks, {}, {}, nullptr, "holds the person's passwords"},
      {"credential-cache--daemon",
       kConfig | kAsks,
       {},
       {},
       nullptr,
       "holds the person's passwords"},
      {"credential-store",
       kConfig | kAsks,
       {},
       {},
       nullptr,
       "reads and writes the person's passwords"},
      {"daemon",
       kConfig | kNetwork | kAsks | kOwnKeys,
       {},
       {},
       nullptr,
       "serves repositories to the network"},
      {"instaweb",
       kConfig | kNetwork | kRuns | kAsks | kOwnKeys,
       {},
       {},
       nullptr,
       "starts a web server and a browser"},
      {"web--browse",
       kConfig | kRuns | kAsks | kOwnKeys,
       {},
       {},
       nullptr,
       "starts a browser of its choosing"},
      {"fetch-pack",
       kWrites | kConfig | kNetwork | kRuns | kAsks,
       {},
       {},
       nullptr,
       "runs the program it is told on the other side"},
      {"send-pack",
       kWrites | kConfig | kNetwork | kRuns | kAsks,
       {},
       {},
       nullptr,
       "runs the program it is told on the other side"},
      {"upload-pack",
       kConfig | kNetwork | kAsks | kOwnKeys,
       {},
       {},
       nullptr,
       "serves a repository"},
      {"receive-pack",
       kWrites | kConfig | kNetwork | kRuns | kAsks | kOwnKeys,
       {},
       {},
       nullptr,
       "writes into a repository it is given and runs its hooks"},
      {"upload-archive",
       kConfig | kNetwork | kAsks | kOwnKeys,
       {},
       {},
       nullptr,
       "serves a repository"},
      {"filter-branch",
       kWrites | kWorkTree | kConfig | kRuns | kAsks,
       {},
       {},
       nullptr,
       "runs the commands it is given on every commit"},
      {"difftool",
       kConfig | kRuns | kAsks | kToolKeys,
       {},
       {},
       nullptr,
       "starts a tool of its choosing"},
      {"mergetool",
       kWrites | kWorkTree | kConfig | kRuns | kAsks | kToolKeys,
       {},
       {},
       nullptr,
       "starts a tool of its choosing"},
      {"gui",
       kWrites | kConfig | kRuns | kAsks | kOwnKeys,
       {},
       {},
       nullptr,
       "starts a tool of its choosing"},
      {"citool",
       kWrites | kConfig | kRuns | kAsks | kOwnKeys | kEditorKeys | kSigningKeys,
       {},
       {},
       nullptr,
       "starts a tool of its choosing"},
      {"send-email",
       kConfig | kNetwork | kRuns | kAsks | kOwnKeys,
       {},
       {},
       nullptr,
       "sends mail through a program of its choosing"},
      {"merge-index",
       kWrites | kWorkTree | kConfig | kRuns | kAsks,
       {},
       {},
       nullptr,
       "runs the merge program it is given"},
  };
  return table;
}

const Row* find_row(std::string_view subcommand) {
  for (const Row& row : rows())
    if (row.name == subcommand) return &row;
  return nullptr;
}

// What the command does in the form its arguments give.
std::uint16_t does_of(const std::vector<std::string>& words) {
  if (words.size() < 2) return kConfig | kNetwork | kAsks;
  const Row* row = find_row(words[1]);
  if (row == nullptr) return kConfig | kNetwork | kAsks;
  const Args args(words.begin() + 2, words.end());
  return editor_form(row->name, row->form ? row->form(row->does, args) : row->does, args);
}

// --- reading the options ---------------------------------------------------------------

// What one word of the arguments is.
enum class Use : std::uint8_t {
  kOperand,    // a revision, a path, a name: a path to the gate
  kKnown,      // an option the row knows, whose value (if any) names no path
  kPathWord,   // an option whose value, glued to it, names a path
  kValue,      // the separate value of the option before it, naming no path
  kPathValue,  // the separate value of the option before it, naming a path
  kUnknown,    // an option the row does not know
  kRisky,      // an option of the row's risky ones
};

struct Reading {
  std::vector<Use> uses;            // one per word, the program and subcommand kOperand
  std::vector<const Risky*> risks;  // one per word, for kRisky
};

// The row's options and the sets it shares, one after another.
template <class F>
bool any_options(const Row& row, F f) {
  if (f(row.options)) return true;
  for (const Options* o : row.shared)
    if (f(*o)) return true;
  return false;
}

// A long option of git, which takes any unique prefix: whether `option` ("--exe") spells
// `name` ("--exec").
bool long_spells(std::string_view option, std::string_view name) {
  return option.size() > 2 && name.starts_with(option);
}

const Risky* risky_long(const Row& row, std::string_view option) {
  const Risky* found = nullptr;
  any_options(row, [&](const Options& o) {
    for (const Risky& r : o.risky)
      if (r.option.starts_with("--") && long_spells(option, r.option)) found = &r;
    return found != nullptr;
  });
  return found;
}

const Risky* risky_short(const Row& row, char letter) {
  const Risky* found = nullptr;
  any_options(row, [&](const Options& o) {
    for (const Risky& r : o.risky)
      if (r.option.size() == 2 && r.option[0] == '-' && r.option[1] == letter) found = &r;
    return found != nullptr;
  });
  return found;
}

// How a long option ("--x", without "=") reads: known without a value, with one, with a
// path, or unknown.
Use long_use(const Row& row, std::string_view option) {
  const std::string_view name = option.substr(2);
  const std::string_view plain = name.starts_with("no-") ? name.substr(3) : name;
  Use use = Use::kUnknown;
  any_options(row, [&](const Options& o) {
    if (listed(o.long_paths, name))
      use = Use::kPathValue;
    else if (listed(o.long_values, name))
      use = Use::kValue;
    else if (listed(o.longs, name) || listed(o.longs, plain))
      use = Use::kKnown;
    return use != Use::kUnknown;
  });
  return use;
}

// Reads one group of short options at words[at]; gives whether the next word is its value.
bool read_short(const Row& row, const std::vector<std::string>& words, std::size_t at,
                Reading& out) {
  const std::string_view word = words[at];
  out.uses[at] = Use::kKnown;
  for (std::size_t j = 1; j < word.size(); ++j) {
    const char c = word[j];
    if (const Risky* r = risky_short(row, c)) {
      out.uses[at] = Use::kRisky;
      out.risks[at] = r;
      return false;
    }
    Use value = Use::kUnknown;
    bool flag = false, glued = false;
    any_options(row, [&](const Options& o) {
      if (o.paths.find(c) != std::string_view::npos)
        value = Use::kPathValue;
      else if (o.values.find(c) != std::string_view::npos)
        value = Use::kValue;
      else if (o.glued.find(c) != std::string_view::npos)
        glued = true;
      else if (o.flags.find(c) != std::string_view::npos ||
               (c >= '0' && c <= '9' && o.flags.find('#') != std::string_view::npos))
        flag = true;
      return value != Use::kUnknown || glued || flag;
    });
    if (glued) return false;  // the rest of the word is its value
    if (value != Use::kUnknown) {
      if (j + 1 < word.size()) {
        if (value == Use::kPathValue) out.uses[at] = Use::kPathWord;
        return false;
      }
      return true;
    }
    if (!flag) {
      out.uses[at] = Use::kUnknown;
      return false;
    }
  }
  return false;
}

// Reads the words after the subcommand: what each is.
Reading read_options(const Row& row, const std::vector<std::string>& words) {
  Reading out{std::vector<Use>(words.size(), Use::kOperand),
              std::vector<const Risky*>(words.size(), nullptr)};
  for (std::size_t at = 2; at < words.size(); ++at) {
    const std::string_view word = words[at];
    if (word == "--" || word == "--end-of-options") break;
    if (word.size() < 2 || word[0] != '-') continue;
    if (word.starts_with("--")) {
      const std::size_t eq = word.find('=');
      const std::string_view option = word.substr(0, eq);
      if (const Risky* r = risky_long(row, option)) {
        out.uses[at] = Use::kRisky;
        out.risks[at] = r;
        if (eq == std::string_view::npos && r->danger != Danger::kAsks && at + 1 < words.size())
          out.uses[++at] = r->danger == Danger::kRuns ? Use::kValue : Use::kPathValue;
        continue;
      }
      const Use use = long_use(row, option);
      if (use == Use::kKnown || use == Use::kUnknown) {
        out.uses[at] = use;
      } else if (eq != std::string_view::npos) {
        out.uses[at] = use == Use::kPathValue ? Use::kPathWord : Use::kKnown;
      } else {
        out.uses[at] = Use::kKnown;
        if (at + 1 < words.size()) out.uses[++at] = use;
      }
      continue;
    }
    if (read_short(row, words, at, out) && at + 1 < words.size()) {
      const char last = word.back();
      const bool path = any_options(
          row, [&](const Options& o) { return o.paths.find(last) != std::string_view::npos; });
      out.uses[++at] = path ? Use::kPathValue : Use::kValue;
    }
  }
  return out;
}

// A remote named by a URL that reads a repository on this machine past the gate's path
// checks, which see "file://" and "~" as plain names.
bool names_local_repository(std::string_view url) {
  return url.starts_with("file:") || url.starts_with('~');
}

std::optional<GitRisk> option_risk(const std::string& sub, const std::vector<std::string>& words,
                                   const Reading& reading) {
  for (std::size_t at = 2; at < words.size(); ++at) {
    const std::string_view word = words[at];
    if (reading.uses[at] == Use::kUnknown)
      return GitRisk{"git's option " + std::string(word.substr(0, word.find('='))) + " of " + sub +
                         " is not one the gate knows",
                     std::string(word.substr(0, word.find('=')))};
    if (reading.uses[at] != Use::kRisky) continue;
    const Risky& r = *reading.risks[at];
    if (r.danger == Danger::kUrl) {
      const std::size_t eq = word.find('=');
      const std::string_view url = eq != std::string_view::npos ? word.substr(eq + 1)
                                   : at + 1 < words.size()      ? std::string_view(words[at + 1])
                                                                : std::string_view();
      if (names_local_repository(url))
        return GitRisk{"git " + sub + "'s option " + std::string(r.option) + " " +
                           std::string(r.what) + ", one on this machine",
                       ""};
      continue;
    }
    return GitRisk{"git " + sub + "'s option " + std::string(r.option) + " " + std::string(r.what),
                   r.danger == Danger::kAsks ? std::string() : std::string(r.option)};
  }
  return std::nullopt;
}

// Whether an option of the command writes the file it is given.
bool writes_given_file(const Reading& reading) {
  for (std::size_t at = 2; at < reading.uses.size(); ++at)
    if (reading.uses[at] == Use::kRisky && reading.risks[at]->danger == Danger::kWrites)
      return true;
  return false;
}

// What sets an upstream writes the branch's remote into the configuration; a branch moved
// or copied takes its configuration along.
bool sets_upstream(const std::vector<std::string>& words) {
  for (std::size_t i = 2; i < words.size(); ++i) {
    const std::string_view word = words[i];
    if (word == "--") break;
    if (word == "-u" || word == "-t" || word == "--track" || word.starts_with("--set-upstream") ||
        word.starts_with("--track=") || word == "--unset-upstream" ||
        word == "--edit-description" || word.starts_with("--output"))
      return true;
    if (words[1] == "branch" && (word == "-m" || word == "-M" || word == "-c" || word == "-C"))
      return true;
  }
  return false;
}

}  // namespace

bool git_known_subcommand(std::string_view subcommand) { return find_row(subcommand) != nullptr; }

bool git_only_reads(const std::vector<std::string>& words) {
  if ((does_of(words) & kReads) == 0) return false;
  const Row& row = *find_row(words[1]);
  return !writes_given_file(read_options(row, words));
}

bool git_replaces_work_tree(const std::vector<std::string>& words) {
  return words.size() >= 2 && (does_of(words) & kWorkTree) != 0;
}

bool git_writes_config_or_hooks(const std::vector<std::string>& words) {
  if (git_only_reads(words)) return false;
  const std::uint16_t does = does_of(words);
  if ((does & kConfig) != 0) return true;
  const Row& row = *find_row(words[1]);
  return sets_upstream(words) || writes_given_file(read_options(row, words));
}

std::uint16_t git_key_groups(const std::vector<std::string>& words) {
  if (words.size() < 2 || find_row(words[1]) == nullptr) return kGitAllKeys;
  return static_cast<std::uint16_t>((does_of(words) >> kGroupShift) & kGitAllKeys);
}

bool git_reaches_network(const std::vector<std::string>& words) {
  return (does_of(words) & kNetwork) != 0;
}

std::optional<GitRisk> git_subcommand_risk(const std::vector<std::string>& words) {
  if (words.size() < 2) return std::nullopt;
  const std::string& sub = words[1];
  const Row* row = find_row(sub);
  if (row == nullptr) return GitRisk{"git's subcommand " + sub + " is not one the gate knows", ""};
  if ((does_of(words) & kAsks) != 0)
    return GitRisk{"git " + sub + " " + std::string(row->asks_why) +
                       ", which the gate asks about whatever the rules say",
                   ""};
  // git grep's options are judged by its own table.
  if (sub == "grep") return std::nullopt;
  if (std::optional<GitRisk> risk = option_risk(sub, words, read_options(*row, words))) return risk;
  if (sub == "submodule") {
    for (std::size_t i = 2; i < words.size(); ++i)
      if (words[i] == "foreach")
        return GitRisk{"git submodule foreach runs the command it is given in each submodule",
                       "foreach"};
  }
  return std::nullopt;
}

std::vector<bool> git_path_words(const std::vector<std::string>& words) {
  std::vector<bool> paths(words.size(), true);
  if (!words.empty()) paths[0] = false;
  if (words.size() < 2) return paths;
  paths[1] = false;
  const Row* row = find_row(words[1]);
  if (row == nullptr) return paths;
  const Reading reading = read_options(*row, words);
  for (std::size_t at = 2; at < words.size(); ++at) {
    const Use use = reading.uses[at];
    paths[at] = use == Use::kOperand || use == Use::kPathWord || use == Use::kPathValue ||
                use == Use::kUnknown || use == Use::kRisky;
  }
  return paths;
}

}  // namespace velmora::perm
