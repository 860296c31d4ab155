/*
 * Decides, for one command line, whether another piece that runs before or beside a given piece
 * could have made or replaced a path that piece uses. The constructor sorts each piece by what
 * piece_writes reports. It keeps the two earliest starters of three kinds as (step, piece) pairs:
 * any writer, writers that may leave a link, and consented pieces. It also records every path a
 * writer names, joined with each of its folders. Queries compare another piece's start step with
 * the asked piece's last_step.
 */
#include "core/perm/programs/line_writes.h"

#include <sys/stat.h>

#include <algorithm>

#include "core/perm/paths.h"
#include "core/perm/programs/program_options.h"

namespace velmora::perm {

// A plain word is returned whole; "-o=out" gives "out"; "-o" and "-o=" give nothing.
std::vector<std::string_view> named_paths(std::string_view word) {
  if (word.empty()) return {};
  if (word.front() != '-') return {word};
  const std::size_t eq = word.find('=');
  if (eq == std::string_view::npos || eq + 1 == word.size()) return {};
  return {word.substr(eq + 1)};
}

namespace {

// Pairs order by step, then by piece index. Example: starts (3,1) then (1,2) leave first (1,2) and
// second (3,1).
void keep_first_two(std::pair<std::size_t, std::size_t> start,
                    std::pair<std::size_t, std::size_t>& first,
                    std::pair<std::size_t, std::size_t>& second) {
  if (start < first) {
    second = first;
    first = start;
  } else if (start < second) {
    second = start;
  }
}

// Whether one of the two first starters other than piece `i` starts by piece i's end.
bool other_starts_by(std::size_t i, std::size_t last_step,
                     const std::pair<std::size_t, std::size_t>& first,
                     const std::pair<std::size_t, std::size_t>& second) {
  // The kNeverEnds test keeps an empty first slot, which holds piece 0, from being taken for piece
  // 0 itself.
  const auto& other = first.second == i && first.first != kNeverEnds ? second : first;
  return other.first != kNeverEnds && other.first <= last_step;
}

}  // namespace

LineWrites::LineWrites(const std::vector<ShellPiece>& pieces,
                       const std::vector<std::vector<std::string>>& folders,
                       const std::vector<bool>& consented)
    : pieces_(pieces) {
  for (std::size_t j = 0; j < pieces.size(); ++j) {
    const ShellPiece& piece = pieces[j];
    const std::pair<std::size_t, std::size_t> start{piece.step, j};
    // Consent is noted before the writes test, so a consented piece counts even when it writes
    // nothing.
    if (j < consented.size() && consented[j])
      keep_first_two(start, first_consented_, second_consented_);
    const PieceWrites writes = piece_writes(piece);
    if (writes == PieceWrites::kNothing) continue;
    keep_first_two(start, first_, second_);
    // Plain folders and files change which names a pattern matches, but lead nowhere.
    if (writes == PieceWrites::kPlain) continue;
    keep_first_two(start, first_linking_, second_linking_);
    auto note = [&](std::string_view path) {
      // `folders` must hold an entry for every piece that writes.
      for (const std::string& folder : folders[j])
        names_[joined_path(folder, path)].push_back(start);
    };
    // What may replace anything below where it runs names that folder.
    if (writes == PieceWrites::kBelow) note(".");
    for (std::size_t w = 1; w < piece.words.size(); ++w)
      for (std::string_view path : named_paths(piece.words[w])) note(path);
    for (const ShellRedirection& r : piece.redirections) {
      // Duplications and here-documents name no file to write.
      if (r.op != "<&" && r.op != ">&" && r.op != "<<" && r.op != "<<-") note(r.target);
    }
  }
  for (auto& [path, writers] : names_) {
    // Sorting lets named_before stop at the first writer other than `i`.
    std::sort(writers.begin(), writers.end());
    writers.erase(std::unique(writers.begin(), writers.end()), writers.end());
  }
}

bool LineWrites::written_before(std::size_t i) const {
  return other_starts_by(i, pieces_[i].last_step, first_, second_);
}

bool LineWrites::consented_before(std::size_t i) const {
  return other_starts_by(i, pieces_[i].last_step, first_consented_, second_consented_);
}

bool LineWrites::named_before(std::size_t i, const std::string& path) const {
  auto it = names_.find(path);
  if (it == names_.end()) return false;
  for (const auto& [step, j] : it->second) {
    if (j == i) continue;
    return step <= pieces_[i].last_step;  // the first other writer starts first
  }
  return false;
}

bool LineWrites::settled(std::size_t i, std::string_view word,
                         const std::vector<std::string>& folders) const {
  if (consented_before(i)) return true;
  if (!other_starts_by(i, pieces_[i].last_step, first_linking_, second_linking_)) return true;
  for (const std::string& folder : folders) {
    const std::string full = joined_path(folder, word);
    struct stat st;
    // A path missing now is not settled.
    if (::lstat(full.c_str(), &st) != 0) return false;
    // The path itself and every folder above it.
    for (std::size_t slash = full.size();; slash = full.rfind('/', slash - 1)) {
      if (named_before(i, slash == 0 ? "/" : full.substr(0, slash))) return false;
      if (slash == 0 || slash == std::string::npos) break;
    }
  }
  return true;
}

}  // namespace velmora::perm
