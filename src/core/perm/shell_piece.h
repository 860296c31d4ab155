// What the shell-command reader gives for one simple command (see core/perm/shell.h).
#pragma once

#include <string>
#include <vector>

namespace velmora::perm {

// One redirection of a piece, in the order the shell applies them (those of enclosing
// groups, subshells and -c shells first).
struct ShellRedirection {
  int fd = 0;          // the descriptor redirected (the default one when none was written)
  std::string op;      // "<", ">", ">>", ">|", "<>", "<&", ">&", "<<", "<<-"
  std::string target;  // the target word after quote removal
};

struct ShellPiece {
  std::string text;                // the words joined by single blanks: what rules match
  std::vector<std::string> words;  // the program's argv, command word first, after wrappers
  std::vector<ShellRedirection> redirections;
  bool prefixed = false;  // an assignment or a wrapper's option was skipped in front
  bool exact = true;      // words and redirections are exactly what the shell passes
};

}  // namespace velmora::perm
