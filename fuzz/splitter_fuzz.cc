// Fuzz target over the shell-command splitter that feeds the permission rules. Besides "no
// crash, no sanitizer report", for any command line:
//   - no piece holds a separator (the rules judge each simple command on its own, so a
//     separator left inside a piece would hide a second command behind the first);
//   - every piece is words joined by single blanks, never empty;
//   - the plain split and the split with leads give the same texts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/perm/shell.h"

using namespace velmora::perm;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

void check_piece(const std::string& piece) {
  check(!piece.empty());
  check(piece.front() != ' ' && piece.back() != ' ');
  check(piece.find("  ") == std::string::npos);
  check(piece.find_first_of(";\n&(){|}`\t\r\v\f") == std::string::npos);
  check(piece.find("$(") == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view command(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> pieces = split_shell_command(command);
  std::vector<ShellPiece> leads = split_shell_pieces(command);
  check(pieces.size() == leads.size());
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    check_piece(pieces[i]);
    check(pieces[i] == leads[i].text);
  }
  return 0;
}
