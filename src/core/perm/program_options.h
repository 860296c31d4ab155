// What known programs do beyond the paths they name. A rule may allow a program that looks
// read-only (find, sed, awk, rg, git grep, sort) although some of its options or its script
// run another program or write a file: find's -fprint and -delete, sed's `e`, `w` and
// `s///e`, awk's system() and pipes, rg's --pre, git grep's -O, sort's
// --compress-program. For each program of the table the gate knows every option it
// accepts; an option it does not know asks, as a wrapper it does not know does. Programs
// outside the table are judged by their rules and paths alone, except a few (tar, zip,
// rsync, man, du) whose options that run a program are named.
//
// The other side: the programs known to only read (list, print, search), with options that
// neither run nor write. Everything else may create or replace a file.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/perm/shell_piece.h"

namespace velmora::perm {

// Why the piece's options or script make the program run a program, write a file, or do
// what the table does not know; nothing when the table finds nothing. Paths that the
// program reads and that are not words of the piece of their own (sed's `r FILE`) are
// added to `read_paths`, for the caller's path checks.
std::optional<std::string> program_option_risk(const ShellPiece& piece,
                                               std::vector<std::string>& read_paths);

// Whether the piece only reads: a program known to create, replace and remove no file,
// with options that run and write nothing, and no output redirected to a file.
bool piece_only_reads(const ShellPiece& piece);

}  // namespace velmora::perm
