#include "core/perm/shell/shell.h"

#include "core/perm/shell/shell_lex.h"

namespace velmora::perm {

using shell_detail::Shared;
using shell_detail::split_line;

ShellSplit split_shell(std::string_view command) {
  ShellSplit split;
  // Room for a piece per separator up front, rather than moving them all as the list grows.
  std::size_t separators = 0;
  for (char c : command) separators += c == ';' || c == '&' || c == '|' || c == '\n';
  split.pieces.reserve(separators + 1);
  Shared shared{split.pieces};
  shared.bound_rereading(command.size());
  // The shell receives the line as a C string: a NUL byte ends it early.
  if (command.find('\0') != std::string_view::npos) shared.exact = false;
  split_line(command, 0, shared, false, true);
  split.exact = shared.exact;
  split.unreadable_script = std::move(shared.unreadable);
  return split;
}

std::vector<ShellPiece> split_shell_pieces(std::string_view command) {
  return split_shell(command).pieces;
}

std::vector<std::string> split_shell_command_at(std::string_view text, int depth) {
  std::vector<ShellPiece> pieces;
  Shared shared{pieces};
  shared.bound_rereading(text.size());
  split_line(text, depth, shared, false);
  std::vector<std::string> out;
  out.reserve(pieces.size());
  for (ShellPiece& p : pieces) out.push_back(std::move(p.text));
  return out;
}

std::vector<std::string> split_shell_command(std::string_view command) {
  return split_shell_command_at(command, 0);
}

std::optional<std::string> normalize_shell_piece(std::string_view piece) {
  std::size_t end = piece.find(' ');
  std::string_view first = piece.substr(0, end);
  std::size_t slash = first.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string out(first.substr(slash + 1));
  if (end != std::string_view::npos) out.append(piece.substr(end));
  return out;
}

}  // namespace velmora::perm
