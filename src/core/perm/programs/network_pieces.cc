#include "core/perm/programs/network_pieces.h"

#include <algorithm>
#include <string>
#include <vector>

namespace velmora::perm {
namespace {

// The subcommand of a piece: its first word after the program that is not an option.
std::string_view subcommand_of(const std::vector<std::string>& words) {
  for (std::size_t i = 1; i < words.size(); ++i)
    if (!words[i].starts_with('-')) return words[i];
  return {};
}

// Whether the piece only asks its program for help (`npm info --help`, `pip install -h`),
// which prints text and reaches nothing.
bool asks_for_help(const ShellPiece& piece, bool subcommands) {
  for (std::size_t i = 1; i < piece.words.size(); ++i) {
    if (piece.words[i] == "--") return false;
    if (piece.words[i] == "--help" || (subcommands && piece.words[i] == "-h")) return true;
  }
  return false;
}

// Judged by what the piece does, so that asking for help is none.
bool reaches_network(const ProgramRecord& rec, const ShellPiece& piece) {
  if (rec.network_when != nullptr) return rec.network_when(piece);
  if (asks_for_help(piece, !rec.network)) return false;
  if (rec.network) return true;
  const std::string_view sub = subcommand_of(piece.words);
  if (sub.empty()) return rec.network_alone;
  return std::find(rec.network_subcommands.begin(), rec.network_subcommands.end(), sub) !=
         rec.network_subcommands.end();
}

}  // namespace

const ProgramRecord* network_record(const ShellPiece& piece) {
  const ProgramRecord* rec = record_of(piece);
  if (rec == nullptr) return nullptr;
  if (rec->runs_module == nullptr) return reaches_network(*rec, piece) ? rec : nullptr;
  const ProgramRecord* module = rec->runs_module(piece);
  if (module == nullptr) return nullptr;
  // The module's words as it reads them: "python3 -m pip install x" is "pip install x".
  ShellPiece as_module = piece;
  as_module.words.erase(as_module.words.begin(), as_module.words.begin() + 2);
  as_module.reading.reset();
  as_module.record.reset();
  return reaches_network(*module, as_module) ? module : nullptr;
}

}  // namespace velmora::perm
