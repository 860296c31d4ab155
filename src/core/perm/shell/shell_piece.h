// What the shell-command reader gives for one simple command (see core/perm/shell.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::perm {

// One redirection of a piece, in the order the shell applies them (those of enclosing
// groups, subshells and -c shells first).
struct ShellRedirection {
  int fd = 0;          // the descriptor redirected (the default one when none was written)
  std::string op;      // "<", ">", ">>", ">|", "<>", "<&", ">&", "<<", "<<-"
  std::string target;  // the target word after quote removal
};

// What the shell works out in a word only when it runs, so that no rule can see it: the
// first such part of the first word a piece cannot show exactly.
enum class Unseen : std::uint8_t {
  kNone,
  kTilde,     // "~" at the start: a home folder
  kVariable,  // "$NAME", "${...}", "$1", "$?" outside echo and printf
  kCommand,   // "$(...)", backquotes, "<(...)": another command's output
  kArithmetic,
  kBraces,   // bash's brace list or sequence ("{a,b}", "{1..3}")
  kPattern,  // "*", "?" or a bracket expression matched against file names
  kOther,    // a form dash and bash read differently, or an unclosed quote
};

// An argument word holding an unquoted "*" or "?": the shell replaces it by the names of
// the files it matches (sorted), or passes it as written when none matches.
struct ShellGlob {
  std::size_t word = 0;  // its index in the piece's words
  std::string pattern;   // the word with its quoted pattern characters escaped by "\\"
};

// What a room above the reader made of a piece's words, once, for every check of the piece
// to share (git's reading of a git piece: git/git_words.h).
struct PieceReading {
  virtual ~PieceReading() = default;
};

struct ProgramRecord;  // programs/program_record.h

struct ShellPiece {
  std::string text;                // the words joined by single blanks: what rules match
  std::vector<std::string> words;  // the program's argv, command word first, after wrappers
  std::vector<ShellRedirection> redirections;
  bool prefixed = false;  // an assignment or a wrapper's option was skipped in front
  // Assignments written in front of the command that are not among the few known to
  // change nothing a program runs ("NODE_ENV=test"): the gate decides on them by the
  // program they are given to.
  std::vector<std::string> settings;
  bool exact = true;  // words and redirections are exactly what the shell passes
  // When a word is why the piece is not exact: that word as written (quotes removed) and
  // what the shell does with it.
  std::string unseen_word;
  Unseen unseen = Unseen::kNone;
  std::vector<ShellGlob> globs;  // when set, the piece is exact but for these words
  // echo's and printf's words holding "$?" (their indexes): the piece is exact but for the
  // number the shell puts there.
  std::vector<std::size_t> status_words;
  // When the piece may run, in steps of the line: a piece runs wholly before another when
  // its `last_step` is below the other's `step`. Pieces of one pipeline share their span, a
  // loop's pieces span the loop, a piece sent to the background never ends.
  std::size_t step = 0;
  std::size_t last_step = 0;
  // The folder the piece runs in is known exactly: the root after these cd targets, each
  // of which had to succeed (`cd a && cd b && PIECE`). Empty with `folder_known` is the root.
  bool folder_known = false;
  std::vector<std::string> folder_cds;
  // The reading of the words a room above attached where it first saw the piece; the reader
  // leaves it empty, and whatever changes the words drops it.
  std::shared_ptr<const PieceReading> reading;
  // The record of the program the piece runs (null: none), looked up once by the programs room
  // where the gate first saw the piece, for every check of it to share; unset until then, and
  // dropped with `reading` when the words change.
  std::optional<const ProgramRecord*> record;
};

// The program a command word names: the word after its last "/" ("/usr/bin/git" runs git).
inline std::string_view program_name(std::string_view command_word) {
  const std::size_t slash = command_word.rfind('/');
  return slash == std::string_view::npos ? command_word : command_word.substr(slash + 1);
}

// The program a piece runs: its command word's program name; empty for a piece without
// words. Every check that asks "does this piece run git (cd, find, ...)" asks this.
inline std::string_view program(const ShellPiece& piece) {
  return piece.words.empty() ? std::string_view() : program_name(piece.words.front());
}

inline constexpr std::size_t kNeverEnds = std::numeric_limits<std::size_t>::max();

// Whether `first` has finished before `second` starts, however the line runs.
inline bool runs_before(const ShellPiece& first, const ShellPiece& second) {
  return first.last_step < second.step;
}

}  // namespace velmora::perm
