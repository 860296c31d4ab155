// One record per program the gate knows: its options, the roles of its operands, whether it
// only reads, what it writes, whether it runs what the project says, and whether it follows
// links while it walks folders. Every question program_options.h and link_walk.h answer about
// a program is read from its record, so adding a program or an option is one edit there
// (program_records.cc). A program without a record is judged by its rules and paths alone.
// The record also names what the program reads and keeps in the person's home, whether its
// job is the network, and the credentials and agent its network pieces reach, for the
// confinement of a line that runs it (confinement_profile.h).
#pragma once

#include <bitset>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/perm/shell/shell_piece.h"

namespace velmora::perm {

using Names = std::vector<std::string_view>;

// What a piece may write, for the judgement of what later pieces of the line meet.
enum class PieceWrites : std::uint8_t {
  kNothing,  // it only reads
  kPlain,    // plain folders and files (mkdir, touch): no link, nothing to lead out
  kNamed,    // the paths it names, or what it is not known for
  kBelow,    // anything below where it runs: an extraction, a checkout, a patch
};

// A program's options: single letters (grouped, a value glued or in the next word) and long
// names ("--name=value" or "--name value"; a unique prefix stands for the name when the
// program reads options with getopt).
struct OptionTable {
  std::string_view short_flags = {};
  std::string_view short_values = {};
  std::string_view risky_shorts = {};  // run a program or write a file
  Names long_flags = {};               // may still take "=value" (--color=never)
  Names long_values = {};
  Names risky_longs = {};
  bool digits = false;  // -NUM
  bool prefixes = true;
  // Letters whose value, if any, is glued to them (sed's -iSUFFIX): they end their group.
  std::string_view short_glued = {};
};

// A risk an option or script makes: why, and the option as a rule would name it (empty for
// a script or an option the gate does not know).
struct Risk {
  std::string why = {};
  std::string option = {};
};

// The options a link walk found on a piece: every letter given, and every long name an
// option given may stand for.
struct GivenOptions {
  std::bitset<128> shorts = {};
  std::set<std::string_view> longs = {};
  std::vector<std::string_view> operands = {};
  bool precise = true;  // every option is known: the operands are exactly these

  bool has(char c) const {
    return static_cast<unsigned char>(c) < 128 && shorts.test(static_cast<unsigned char>(c));
  }
  bool has(std::string_view name) const { return longs.contains(name); }
};

struct ProgramRecord;

// What a program's options or script run, write or read elsewhere (`reads` receives the
// paths a script reads that are no words of their own).
using RiskCheck = std::optional<Risk> (*)(const ProgramRecord&, const ShellPiece&,
                                          std::vector<std::string>& reads);
// Which of a piece's words name paths.
using RolesCheck = std::optional<std::vector<bool>> (*)(const ProgramRecord&, const ShellPiece&);
// What a piece that does not only read writes.
using WritesCheck = PieceWrites (*)(const ShellPiece&);

// Options of a program read without a full table: any word that names one of these asks.
struct NamedOptions {
  Names longs = {};                 // a word starting with "--" and a prefix of one of these
  std::string_view shorts = {};     // letters in a single-dash group
  Names words = {};                 // whole words
  Names glued = {};                 // also inside a single-dash group ("-xTTcmd")
  bool first_word_bundles = false;  // the first word is a group of letters without a dash
  bool remote_operands = false;     // "host:path" is reached through a program
};

// How a program walks folders, if it does.
enum class Walks : std::uint8_t {
  kNo,
  kByOptions,  // its options say whether it follows links (see `follows`)
  kFind,       // find's expression: -L, -follow, and -exec handing links to a program
  kTar,        // tar's letters, which its first word may bundle without a dash
};

struct WalkFacts {
  Walks walks = Walks::kNo;
  // The options read for the walk; the record's own when null.
  const OptionTable* options = nullptr;
  bool (*follows)(const GivenOptions&) = nullptr;
  // Known well enough that the operands can be told apart (else the current folder is
  // walked as well).
  bool operands_known = false;
  // The first operand is a pattern unless an option gives one (grep).
  bool pattern_first = false;
};

// Where an extraction writes: the option naming the folder (letter and long name), else ".".
struct ExtractionFolder {
  char letter = 0;
  std::string_view long_name = {};
};

// A file or folder of a program's in the person's home: `path` below the home, or below
// its configuration folder (XDG_CONFIG_HOME, else ~/.config) when `config` is set, unless
// a variable of the line's environment moves it: the first of `moved` set to an absolute
// path names the folder it lies in (`below` that folder; "" where the variable names the
// place itself). A "*" part stands for every entry of its folder (nvm's versions). Without
// a `path`, the place is only where a variable names it (PIP_CONFIG_FILE).
struct PlaceVariable {
  std::string_view variable;
  std::string_view below = {};
};
struct HomePlace {
  std::string_view path = {};
  std::vector<PlaceVariable> moved = {};
  bool config = false;
};
using HomePlaces = std::vector<HomePlace>;

// A configuration file a program reads from the project (below the folder it runs in or a
// folder above it), and the keys that make the program run something or read a file of the
// file's choosing (none: the file's mere presence does); `expands`: its values may take
// the environment's ("${NAME}").
struct ProjectConfig {
  std::string_view file;
  Names keys = {};
  bool expands = false;
};

// The transfer programs' options (curl, wget, ssh, scp, sftp), each by what its value is
// (transfer_options.h).
struct TransferOptions;

struct ProgramRecord {
  Names names = {};  // the program's names (gawk, mawk and nawk are awk)
  const OptionTable* options = nullptr;
  RiskCheck risk = nullptr;    // none: its options run and write nothing the gate knows of
  RolesCheck roles = nullptr;  // none: every word may be a path
  // For the operand roles of a table: options whose value is the script or pattern (else
  // the first operand is), and options whose value names a path.
  Names script_options = {};
  Names path_values = {};
  NamedOptions named = {};
  bool only_reads = false;  // creates, replaces and removes no file
  // Only in the forms this says (git's subcommands that only read).
  bool (*only_reads_when)(const ShellPiece&) = nullptr;
  // Options that make it write the files its operands name, and nothing else (sed -i).
  Names writes_operands_options = {};
  WritesCheck writes = nullptr;  // none: the paths it names
  std::optional<ExtractionFolder> extraction = {};
  // Writes only the paths it names (or, for a formatter, the sources of its language),
  // planting nothing git would run.
  bool writes_only_named = false;
  // The subcommands that format the sources of its language (cargo fmt), which count so too.
  Names formats_subcommands = {};
  // Whether the piece may write git's configuration or hooks, for a program that judges
  // that itself (git).
  bool (*may_write_git_config)(const ShellPiece&) = nullptr;
  // Runs whatever the project's files say: always, or with one of these subcommands.
  bool runs_project = false;
  // Takes NAME=VALUE among its operands as a setting for the whole run, stronger than the
  // same setting in front of it (make).
  bool operand_settings = false;
  Names project_subcommands = {};
  WalkFacts walk = {};
  // What the program itself reads and keeps in the person's home, so that a line a
  // person's rule lets run it finds them as it does unconfined: its own configuration,
  // never a file that holds a credential; and the caches it expects, made empty before the
  // line where they do not exist yet (below the home).
  HomePlaces home_files = {};
  HomePlaces home_caches = {};
  // Its job is the network: in every use (`network`), or with one of
  // `network_subcommands` (its first word that is no option), or with no subcommand at all
  // (`network_alone`: yarn alone installs), or as `network_when` says (git's remote
  // subcommands).
  bool network = false;
  Names network_subcommands = {};
  bool network_alone = false;
  bool (*network_when)(const ShellPiece&) = nullptr;
  // What a piece whose job is the network reads besides: the person's credentials for
  // this program and the configuration that may hold them (.netrc, .npmrc, pip.conf,
  // ~/.ssh), never another program's; and whether it reaches the ssh agent
  // (SSH_AUTH_SOCK), which only a program that logs in over ssh does.
  HomePlaces credentials = {};
  bool ssh_agent = false;
  // A program that runs a program's module (python -m pip): the record whose network,
  // credentials and agent the piece has, or null.
  const ProgramRecord* (*runs_module)(const ShellPiece&) = nullptr;
  // The options of a transfer program, each by what its value is (a file it reads or
  // writes, a program it runs, further options): read by transfer_risk.
  const TransferOptions* transfer = nullptr;
  // What it reads from the project by default (project_config.h).
  std::vector<ProjectConfig> project_config = {};
};

// The places below the home that every program a person's rule lets run needs: the
// toolchains people install there (their programs and libraries, executable; never their
// configuration or credentials, which lie beside them), and the caches those toolchains
// keep, writable.
const HomePlaces& home_toolchains();
const HomePlaces& toolchain_caches();

// The record of the program `name` (a program name, not a path), or null.
const ProgramRecord* program_record(std::string_view name);

// The record of the program `piece` runs, or null: the one attach_record kept on it, else
// looked up now.
const ProgramRecord* record_of(const ShellPiece& piece);

// Keeps on `piece` the record of the program it runs, for every check of it to share.
void attach_record(ShellPiece& piece);

}  // namespace velmora::perm
