// What the earlier pieces of one command line may have made by the time a piece runs. The
// gate judges paths at decision time, but a line may create or replace a path before it
// reads it: `cp -a docs y && ls y/notes` lists what a planted link docs/notes leads to,
// although y/notes did not exist when the line was judged. What each piece may write is
// told by program_options.h: a piece that only reads, or makes only plain folders and files
// (mkdir, touch), writes nothing a later piece could be led out through; an extraction or
// a checkout may replace anything below where it runs; any other piece the paths it names.
// When such a piece may run before or beside a piece, that piece's paths are settled only
// when they exist at decision time and no such piece names them or a folder above them.
//
// Consent is the program's power: once a piece that runs whatever the project says (a
// build or test runner, an interpreter) has run under a person's own rule, a later piece
// can do nothing that program could not have done, and its paths need no such check.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/perm/shell/shell_piece.h"

namespace velmora::perm {

class LineWrites {
 public:
  // `folders[i]`: the folders piece i may run in; `consented[i]`: piece i runs whatever the
  // project says, under a person's rule.
  LineWrites(const std::vector<ShellPiece>& pieces,
             const std::vector<std::vector<std::string>>& folders,
             const std::vector<bool>& consented);

  // Whether a piece that runs whatever the project says, under a person's rule, may run
  // before or beside piece `i`.
  bool consented_before(std::size_t i) const;

  // Whether another piece that may write (plain folders and files included) can run before
  // or beside piece `i`.
  bool written_before(std::size_t i) const;

  // Whether the word of piece `i` (a path, taken from each of `folders`) is settled: it
  // exists now and no piece that may write before or beside `i` names it or a folder above
  // it.
  bool settled(std::size_t i, std::string_view word, const std::vector<std::string>& folders) const;

 private:
  bool named_before(std::size_t i, const std::string& path) const;

  const std::vector<ShellPiece>& pieces_;
  // The two writers that start first: (step, piece).
  std::pair<std::size_t, std::size_t> first_{kNeverEnds, 0}, second_{kNeverEnds, 0};
  // The two writers that start first and may leave a link or replace a path, likewise.
  std::pair<std::size_t, std::size_t> first_linking_{kNeverEnds, 0}, second_linking_{kNeverEnds, 0};
  // The two consented pieces that start first, likewise.
  std::pair<std::size_t, std::size_t> first_consented_{kNeverEnds, 0},
      second_consented_{kNeverEnds, 0};
  // Every path a writer names, as written from each of its folders: (step, piece), by step.
  std::unordered_map<std::string, std::vector<std::pair<std::size_t, std::size_t>>> names_;
};

// The paths a piece's word may name: the word, or an option's value after "=".
std::vector<std::string_view> named_paths(std::string_view word);

}  // namespace velmora::perm
