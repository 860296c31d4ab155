// What known programs do beyond the paths they name. A rule may allow a program that looks
// read-only (find, sed, awk, rg, git grep, sort) although some of its options or its script
// run another program or write a file: find's -fprint and -delete, sed's `e`, `w` and
// `s///e` (its -i writes the files it names and nothing else), awk's system() and pipes,
// rg's --pre, git grep's -O, sort's --compress-program. For each program of the table the
// gate knows every option it accepts; an option it does not know asks, as a wrapper it
// does not know does. Programs outside the table are judged by their rules and paths
// alone, except a few (tar, zip, rsync, man, du, make) whose options that run a program are
// named (make's --eval runs make code written on the line).
//
// The other side: the programs known to only read (list, print, search), with options that
// neither run nor write. Everything else may create or replace a file.
//
// What the gate knows of each program is its record (program_record.h); the answers here
// read it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/perm/programs/program_record.h"
#include "core/perm/shell/shell_piece.h"

namespace velmora::perm {

// Why the piece's options or script make the program run a program, write a file, or do
// what the table does not know; nothing when the table finds nothing. Paths that the
// program reads and that are not words of the piece of their own (sed's `r FILE`) are
// added to `read_paths`, for the caller's path checks. `option`, when given, receives the
// option that makes the risk as a rule would name it ("--exec", "-o", "--output"; empty
// for a script or an option the gate does not know): a user's rule that names that very
// option consents to it.
std::optional<std::string> program_option_risk(const ShellPiece& piece,
                                               std::vector<std::string>& read_paths,
                                               std::string* option = nullptr);

// Whether `option` (as program_option_risk names it) only makes the program write the files
// its operands name, which the gate checks as paths: under a person's rule for the program
// its confinement keeps those writes to the workspace, so it needs no consent of its own.
bool option_writes_its_operands(std::string_view program, std::string_view option);

// Which of the piece's words name paths (index 0, the program, never does), for the
// programs whose operands the gate tells apart: grep's pattern, sed's script, awk's
// program and assignments, echo's and printf's words, tr's sets, find's patterns and the
// commands it runs are no paths. Nothing for any other program, or a form the gate does
// not know: every word may then be a path.
std::optional<std::vector<bool>> path_words(const ShellPiece& piece);

// Whether the piece only reads: a program known to create, replace and remove no file,
// with options that run and write nothing, and no output redirected to a file.
bool piece_only_reads(const ShellPiece& piece);

// What a piece may write (PieceWrites, program_record.h), for the judgement of what later
// pieces of the line meet.
PieceWrites piece_writes(const ShellPiece& piece);

// Where an extraction (tar, unzip, cpio, 7z, ar, patch) writes: the folders its options
// name, as written, else "."; nothing for any other piece.
std::vector<std::string> extraction_folders(const ShellPiece& piece);

// Whether the program runs whatever the project's files say by its own nature (a build or
// test runner, an interpreter): a rule that allows it consents to anything it may do.
bool runs_anything(const ShellPiece& piece);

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

// Whether the piece may write into a git folder whatever paths it names: git in a form
// that sets configuration or makes a repository, an extraction, a program not known to
// write only what it names.
bool may_write_git_config(const ShellPiece& piece);

}  // namespace velmora::perm
