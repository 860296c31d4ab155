// What a row of git's subcommand table is made of (the rows: git_rows.h): what a subcommand
// does, the one list of options it knows, the functions that tell its forms apart, and for a
// command that may start the editor in some forms only, which of its options keep the editor
// shut or open it. Every field is written by its name, so that a letter or a name cannot
// slip into a neighbour's place unseen.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/perm/git/git_key_groups.h"

namespace velmora::perm::git_rows {

using Args = std::vector<std::string>;
using Names = std::vector<std::string_view>;

inline constexpr int kGroupShift = 7;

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
// "=" or in the next word. A letter or name in the wrong field is read as that field says,
// so each field is written by its name.
struct Options {
  std::string_view flags = {};   // short letters without a value; '#' lets digits through (-3)
  std::string_view values = {};  // short letters with a value, glued or in the next word
  std::string_view paths = {};   // short letters whose value is a path
  std::string_view glued = {};   // short letters whose optional value is glued only (-U5, -M90%)
  Names longs = {};              // no value, or an optional one after "="
  Names long_values = {};        // a value that names no path (a message, a format, a revision)
  Names long_paths = {};         // a value that names a path (checked as one by the gate)
  std::vector<Risky> risky = {};
};

// When a command that may start the editor in some forms only does: the names of the
// options ("m", "message") that keep it shut or open it, as the row's own options read them.
// A word the row does not read exactly (an abbreviation, an option it does not list) leaves
// the editor possible, so that its keys still ask.
struct EditorForms {
  Names shut;   // keeps the editor shut: a message given, no commit made, a sequence stopped
  Names opens;  // opens it whatever else is given ("@NAME": the first operand names it)
  // Opens it when none of `shut` is given. For merge and revert that depends on a terminal
  // or the environment (GIT_MERGE_AUTOEDIT): taken as opening.
  bool by_default = false;
};

// Options that change the form a command has in this row's own terms.
using Form = std::uint16_t (*)(std::uint16_t does, const Args& args);

// One row a subcommand: its name, what it does (the columns above), the options it takes,
// the option sets it shares with other rows, the function that tells its reading or other
// forms apart, when it may start the editor, and for those that always ask, why.
struct Row {
  std::string_view name;
  std::uint16_t does = 0;
  Options options = {};
  std::vector<const Options*> shared = {};
  Form form = nullptr;
  std::optional<EditorForms> editor = {};
  std::string_view asks_why = {};
};

}  // namespace velmora::perm::git_rows
