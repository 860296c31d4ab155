#include "core/perm/programs/program_options.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "core/perm/programs/program_record.h"

namespace velmora::perm {
namespace {

bool listed(const Names& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Whether the piece's output goes to a file (the null device and copies of descriptors
// write none).
bool writes_to_a_file(const ShellPiece& piece) {
  for (const ShellRedirection& r : piece.redirections) {
    const bool input = r.op == "<" || r.op == "<<" || r.op == "<<-";
    const bool copy = r.op == "<&" || r.op == ">&";
    if (!input && !copy && r.target != "/dev/null") return true;
  }
  return false;
}

std::optional<Risk> option_risk(const ShellPiece& piece, std::vector<std::string>& read_paths) {
  const ProgramRecord* rec = record_of(piece);
  if (rec == nullptr || rec->risk == nullptr) return std::nullopt;
  return rec->risk(*rec, piece, read_paths);
}

}  // namespace

std::optional<std::string> program_option_risk(const ShellPiece& piece,
                                               std::vector<std::string>& read_paths,
                                               std::string* option) {
  std::optional<Risk> risk = option_risk(piece, read_paths);
  if (!risk) return std::nullopt;
  if (option != nullptr) *option = risk->option;
  return std::move(risk->why);
}

std::optional<std::vector<bool>> path_words(const ShellPiece& piece) {
  const ProgramRecord* rec = record_of(piece);
  if (rec == nullptr || rec->roles == nullptr) return std::nullopt;
  return rec->roles(*rec, piece);
}

bool piece_only_reads(const ShellPiece& piece) {
  // The command word itself, not a path to a program of the same name.
  const ProgramRecord* rec = piece.words.empty() ? nullptr : program_record(piece.words[0]);
  if (rec == nullptr || !rec->only_reads) return false;
  if (writes_to_a_file(piece)) return false;
  if (rec->only_reads_when != nullptr && !rec->only_reads_when(piece)) return false;
  std::vector<std::string> reads;
  return !option_risk(piece, reads);
}

PieceWrites piece_writes(const ShellPiece& piece) {
  if (piece.words.empty()) return PieceWrites::kNamed;
  if (piece_only_reads(piece)) return PieceWrites::kNothing;
  if (writes_to_a_file(piece)) return PieceWrites::kNamed;
  const ProgramRecord* rec = record_of(piece);
  if (rec == nullptr || rec->writes == nullptr) return PieceWrites::kNamed;
  return rec->writes(piece);
}

std::vector<std::string> extraction_folders(const ShellPiece& piece) {
  if (piece.words.empty() || piece_writes(piece) != PieceWrites::kBelow) return {};
  const ProgramRecord* rec = record_of(piece);
  if (rec == nullptr || !rec->extraction) return {};
  // The option naming the folder: its letter and long name.
  const char letter = rec->extraction->letter;
  const std::string_view long_name = rec->extraction->long_name;
  std::vector<std::string> out;
  const std::vector<std::string>& w = piece.words;
  for (std::size_t i = 1; i < w.size(); ++i) {
    std::string_view word = w[i];
    if (!long_name.empty() && word.starts_with(long_name)) {
      if (word.size() > long_name.size() && word[long_name.size()] == '=') {
        out.emplace_back(word.substr(long_name.size() + 1));
      } else if (word.size() == long_name.size() && i + 1 < w.size()) {
        out.push_back(w[i + 1]);
      }
    } else if (word.size() >= 2 && word[0] == '-' && word[1] == letter) {
      if (word.size() > 2) {
        out.emplace_back(word.substr(2));
      } else if (i + 1 < w.size()) {
        out.push_back(w[i + 1]);
      }
    }
  }
  // Without such an option, where it runs.
  if (out.empty()) out.emplace_back(".");
  return out;
}

bool runs_anything(const ShellPiece& piece) {
  if (piece.words.empty()) return false;
  const std::vector<std::string>& w = piece.words;
  // Asking a runner for its version or help runs nothing.
  if (w.size() == 2 &&
      (w[1] == "--version" || w[1] == "-V" || w[1] == "--help" || w[1] == "-v" || w[1] == "-h"))
    return false;
  const ProgramRecord* rec = record_of(piece);
  if (rec != nullptr && rec->runs_project) return true;
  // A program of the workspace's own ("./build.sh", "scripts/test").
  if (w[0].find('/') != std::string::npos && !w[0].starts_with('/')) return true;
  if (w.size() < 2) return false;
  return rec != nullptr && listed(rec->project_subcommands, w[1]);
}

bool may_write_git_config(const ShellPiece& piece) {
  if (piece.words.empty()) return true;
  const ProgramRecord* rec = record_of(piece);
  if (rec != nullptr && rec->may_write_git_config != nullptr)
    return rec->may_write_git_config(piece);
  const PieceWrites writes = piece_writes(piece);
  if (writes == PieceWrites::kNothing || writes == PieceWrites::kPlain) return false;
  if (writes == PieceWrites::kBelow) return true;  // an extraction writes what it holds
  // The writers that write only the paths they name; their paths are the caller's to judge.
  if (rec == nullptr) return true;
  if (rec->writes_only_named) return false;
  const std::vector<std::string>& w = piece.words;
  return !(w.size() >= 2 && listed(rec->formats_subcommands, w[1]));
}

bool option_writes_its_operands(std::string_view program, std::string_view option) {
  const ProgramRecord* rec = program_record(program);
  return rec != nullptr && listed(rec->writes_operands_options, option);
}

}  // namespace velmora::perm
