// Cuts a shell command line into simple commands ("pieces") for the permission rules.
// A piece is a command word and its arguments joined by single blanks, without the
// separators, the common redirections to and from the null device, wrapper words that
// only start another program (env, nice, xargs, ...) and leading variable assignments.
// Inline scripts of a shell's -c style option are split in turn, three levels deep; the
// flag counts only right after the shell name and the shell's own options, since
// "sh FILE -c ..." runs FILE.
//
// This is deliberately no shell grammar: quotes protect nothing (except around a -c
// script), so a separator inside quotes still cuts. The rules err towards asking.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::perm {

// One piece and whether something the rules never see was skipped in front of its command
// word: a leading assignment (PATH=..., LD_PRELOAD=...) or an option of a wrapper word
// (env -S..., xargs -a FILE, time --output=FILE). Either can change what the command
// does, so the rules never allow such a piece without a question.
struct ShellPiece {
  std::string text;
  bool prefixed = false;
};

// The pieces of a command line, in order; may be empty.
std::vector<std::string> split_shell_command(std::string_view command);

// The same pieces with what was skipped in front of each.
std::vector<ShellPiece> split_shell_pieces(std::string_view command);

// The split at a given nesting depth (scripts are opened only at depths 0 to 2).
std::vector<std::string> split_shell_command_at(std::string_view text, int depth);

// When the piece's first word holds a "/", that word after its last "/" followed by the
// rest of the piece ("/usr/bin/sudo ls" -> "sudo ls"); nothing otherwise.
std::optional<std::string> normalize_shell_piece(std::string_view piece);

}  // namespace velmora::perm
