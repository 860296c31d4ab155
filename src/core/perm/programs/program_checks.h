// The checks program records point at (program_record.h): the readings of options, scripts
// and operands that take more than a table. Each reads its tables from the record it is
// handed.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/perm/programs/program_record.h"

namespace velmora::perm {

// --- what options and scripts run, write or read elsewhere -------------------------------

// The options of the record's table: one it marks risky, or one it does not know.
std::optional<Risk> table_risk(const ProgramRecord& r, const ShellPiece& piece,
                               std::vector<std::string>& reads);
// sed's script language: `e`, `w`, `s///e`, `r FILE`; an edit in place writes its operands.
std::optional<Risk> sed_risk(const ProgramRecord& r, const ShellPiece& piece,
                             std::vector<std::string>& reads);
// awk's options (-W NAME too) and program: system(), pipes, getline <, output to a file.
std::optional<Risk> awk_risk(const ProgramRecord& r, const ShellPiece& piece,
                             std::vector<std::string>& reads);
// find's expression: the actions that write, remove or run, and the words it does not know.
std::optional<Risk> find_risk(const ProgramRecord& r, const ShellPiece& piece,
                              std::vector<std::string>& reads);
// uniq's options, and a second operand, the file it writes.
std::optional<Risk> uniq_risk(const ProgramRecord& r, const ShellPiece& piece,
                              std::vector<std::string>& reads);
// The options the record names (NamedOptions), for a program without a full table.
std::optional<Risk> named_risk(const ProgramRecord& r, const ShellPiece& piece,
                               std::vector<std::string>& reads);
// git's subcommand, as git_table.h judges it; git grep's options by the record's table.
std::optional<Risk> git_risk(const ProgramRecord& r, const ShellPiece& piece,
                             std::vector<std::string>& reads);

// --- which words name paths --------------------------------------------------------------

// No word does (echo's words, tr's sets).
std::optional<std::vector<bool>> no_paths(const ProgramRecord& r, const ShellPiece& piece);
// The operands of the record's table, past the script or pattern, and the option values it
// names as paths.
std::optional<std::vector<bool>> operand_roles(const ProgramRecord& r, const ShellPiece& piece);
// As operand_roles, with awk's var=value operands no paths.
std::optional<std::vector<bool>> awk_roles(const ProgramRecord& r, const ShellPiece& piece);
// find's start points and the values of -newer and -samefile.
std::optional<std::vector<bool>> find_roles(const ProgramRecord& r, const ShellPiece& piece);
// git's words before the subcommand, and the subcommand's as git_table.h reads them.
std::optional<std::vector<bool>> git_roles(const ProgramRecord& r, const ShellPiece& piece);

// --- what a writer writes ----------------------------------------------------------------

PieceWrites writes_plain(const ShellPiece& piece);
PieceWrites writes_below(const ShellPiece& piece);
PieceWrites tar_writes(const ShellPiece& piece);
PieceWrites unzip_writes(const ShellPiece& piece);
PieceWrites git_writes(const ShellPiece& piece);

// --- git's own answers -------------------------------------------------------------------

// Whether a git piece's subcommand only reads, as git_table.h says.
bool git_only_reads_piece(const ShellPiece& piece);
// Whether a git piece sets configuration or hooks or makes a repository.
bool git_may_write_config(const ShellPiece& piece);

// --- what a piece's words start ---------------------------------------------------------

// What the piece's words give its program to start other programs with. `command_lines`:
// commands given as option values, which the program hands a shell or starts as written (tar's
// --to-command and --checkpoint-action=exec=, rsync's -e, ssh's -o ProxyCommand, a git alias
// "!..." or pager given with -c, sort's --compress-program, ...): the gate reads each as a line
// of its own, so that the deny rules see what it runs. `code`: why the piece holds code in the
// program's own language that starts programs the gate cannot name (awk's system() and pipes,
// sed's `e`, make's --eval, perl's system, python's os and subprocess, ...); nothing when it
// holds none.
struct StartedByWords {
  std::vector<std::string> command_lines;
  std::optional<std::string> code;
};
StartedByWords programs_started_by_words(const ShellPiece& piece);

}  // namespace velmora::perm
