// Reads a shell command line the way `/bin/sh -c` reads it, for the permission rules: one
// linear pass of the shell's own lexical rules (blanks, quotes, escapes, line
// continuations, comments, operators, redirections, reserved words) that cuts the line into
// simple commands ("pieces") and gives each the exact argument list and redirections the
// shell will pass to the program, after quote removal. The lexer is shell_lex.*, the parser
// shell_parse.*, the rules about single words shell_words.*.
//
// The gate may only allow what it knows exactly. Whatever dash or bash would compute at run
// time (any expansion; a tilde at a word's start, or in bash after "=" or ":" of an
// assignment-shaped word; a brace list or sequence; a bracket expression), whatever they read
// differently (bash-only operators, keywords and compound forms), input hidden from the line
// (an unquoted here-document, xargs) and syntax errors make the piece or the whole line
// inexact. An argument holding "*" or "?" is kept apart (`ShellPiece::globs`) so that the
// gate can judge the names it matches. Inexact pieces are still found, inside substitutions,
// -c scripts, eval's arguments and here-documents a shell reads, so that deny rules see them.
//
// Leading assignments and wrapper words (env, command, exec, nohup, time, nice, builtin,
// xargs, timeout, setsid, stdbuf) with their options and option values are skipped in front
// of the command word (timeout's duration too). A leading assignment other than a short
// list of harmless variables is kept in `settings`, for the gate to judge by the program it
// is given to; an assignment given to a shell, to find or behind a wrapper, a wrapper's
// option, and the wrappers that start the program out of reach or change its buffers mark
// the piece `prefixed`. The script of `sh|bash|dash -c SCRIPT` is split in its
// turn, three levels deep, and so is the script a shell reads from its input when echo or
// printf write it into a pipe (their output decoded as dash's and as bash's builtins write
// it, shell_printf.h; every reading split, and the shell inexact when the readings differ)
// or a plain here-string holds it. Text of the line that reaches a shell in any other form
// (through a group or subshell, another program, xargs, an input other commands share, a
// here-string with an expansion) cannot be read: `unreadable_script`. So are words of the
// line that xargs turns into the program it runs (given nothing but wrappers, a replace
// string in the command word, a program that runs its arguments, a -c script that runs
// them). A script from a file
// or from a program's output that the line does not show makes that shell inexact, for the
// person to approve. The commands find
// runs (-exec, -execdir, -ok, -okdir) are pieces of their own; a word that is "{}" alone
// stands for a name find found below its start points and leaves -exec's and -ok's command
// exact. Each piece says when it runs
// relative to the others (`step`) and, after `cd DIR &&` on the line itself, in which
// folder (`folder_known`).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/perm/shell/shell_piece.h"

namespace velmora::perm {

struct ShellSplit {
  std::vector<ShellPiece> pieces;  // in the order the shell meets them
  bool exact = true;               // false: the line holds something the pieces do not show
  // Set when the line runs commands the gate cannot read exactly: it feeds a shell a script
  // it holds but cannot read (`sh -c "$X"`, `echo "$X" | sh`, printf with a format the
  // decoder is not sure of, eval of an expansion, `{ echo X; } | sh`, `echo X | base64 -d |
  // sh`, `xargs -I{} sh -c {}` fed by echo, `echo X | xargs env`), or a program's output
  // (`awk ... | sh`, `curl x | sh`); a shell or "." reads its script from a descriptor
  // (`. /dev/stdin`, `sh /dev/fd/0`) or another command's output (`source <(...)`); a command
  // word names a program the shell works out (`$a id`, `${X:-sudo} id`, `$(printf sudo) id`);
  // env -S cuts a string into a command; trap's action or script -c's command holds an
  // expansion (read as pieces, for the deny rules, when it holds none). No deny rule could be
  // checked against what runs. Says why, naming the form.
  std::optional<std::string> unreadable_script;
};

// The split of a command line as the shell reads it (depth 0).
ShellSplit split_shell(std::string_view command);

// The pieces of a command line, in order; may be empty.
std::vector<ShellPiece> split_shell_pieces(std::string_view command);

// Their texts.
std::vector<std::string> split_shell_command(std::string_view command);

// The texts of the split at a given nesting depth of -c scripts (scripts are opened only at
// depths 0 to 2).
std::vector<std::string> split_shell_command_at(std::string_view text, int depth);

// When the piece's first word holds a "/", that word after its last "/" followed by the
// rest of the piece ("/usr/bin/sudo ls" -> "sudo ls"); nothing otherwise.
std::optional<std::string> normalize_shell_piece(std::string_view piece);

}  // namespace velmora::perm
