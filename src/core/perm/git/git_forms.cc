#include "core/perm/git/git_forms.h"

#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>

namespace velmora::perm::git_rows {
namespace {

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

}  // namespace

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

}  // namespace velmora::perm::git_rows
