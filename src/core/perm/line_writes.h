// What the earlier pieces of one command line may have made by the time a piece runs. The
// gate judges paths at decision time, but a line may create or replace a path before it
// reads it: `cp -a docs y && ls y/notes` lists what a planted link docs/notes leads to,
// although y/notes did not exist when the line was judged. Every piece that is not known
// to only read (see program_options.h) may write; when one may run before or beside a
// piece, that piece's paths are settled only when they exist at decision time and no such
// piece names them or a folder above them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/perm/shell_piece.h"

namespace velmora::perm {

class LineWrites {
 public:
  // `folders[i]`: the folders piece i may run in.
  LineWrites(const std::vector<ShellPiece>& pieces,
             const std::vector<std::vector<std::string>>& folders);

  // Whether another piece that may write can run before or beside piece `i`.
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
  // Every path a writer names, as written from each of its folders: (step, piece), by step.
  std::unordered_map<std::string, std::vector<std::pair<std::size_t, std::size_t>>> names_;
};

// The paths a piece's word may name: the word, or an option's value after "=".
std::vector<std::string_view> named_paths(std::string_view word);

}  // namespace velmora::perm
