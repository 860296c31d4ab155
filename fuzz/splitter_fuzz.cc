// Fuzz target over the shell-command reader that feeds the permission rules. Besides "no
// crash, no sanitizer report, bounded time", for any command line:
//   - the plain split, the split with details and the full split agree on the pieces;
//   - every piece's text is its words joined by single blanks, and a piece has words;
//   - self-consistency of exact pieces: quoting every word (and every redirection target)
//     in single quotes and reading the result again gives one exact piece with the same
//     words and redirections (followed by the commands find runs, for find). A reader that mis-cuts
//     or mis-unquotes a word fails this.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/perm/shell/shell.h"
#include "support/shell_quote.h"

using namespace velmora::perm;
using velmora::testing::shell_quoted;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

std::string requoted(const ShellPiece& piece) {
  std::string line;
  for (const std::string& w : piece.words) {
    if (!line.empty()) line.push_back(' ');
    line += shell_quoted(w);
  }
  for (const ShellRedirection& r : piece.redirections) {
    line += " " + std::to_string(r.fd) + r.op;
    // A copied or closed descriptor is written bare: quoted, it would name a file.
    line += r.op == "<&" || r.op == ">&" ? r.target : shell_quoted(r.target);
  }
  return line;
}

bool same(const ShellPiece& a, const ShellPiece& b) {
  if (a.words != b.words || a.redirections.size() != b.redirections.size()) return false;
  for (std::size_t i = 0; i < a.redirections.size(); ++i) {
    const ShellRedirection& x = a.redirections[i];
    const ShellRedirection& y = b.redirections[i];
    if (x.fd != y.fd || x.op != y.op || x.target != y.target) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view command(reinterpret_cast<const char*>(data), size);
  ShellSplit split = split_shell(command);
  std::vector<std::string> texts = split_shell_command(command);
  std::vector<ShellPiece> pieces = split_shell_pieces(command);
  check(texts.size() == split.pieces.size() && pieces.size() == split.pieces.size());
  for (std::size_t i = 0; i < split.pieces.size(); ++i) {
    const ShellPiece& p = split.pieces[i];
    check(texts[i] == p.text && pieces[i].text == p.text);
    check(!p.words.empty());
    std::string joined;
    for (std::size_t k = 0; k < p.words.size(); ++k) joined += (k ? " " : "") + p.words[k];
    check(joined == p.text);
    // A here-document's body is not on the requoted line; a NUL ends the shell's line.
    bool heredoc = false;
    for (const ShellRedirection& r : p.redirections) heredoc = heredoc || r.op.starts_with("<<");
    if (!p.exact || heredoc || !split.exact) continue;
    ShellSplit again = split_shell(requoted(p));
    // find's -exec commands come back as pieces of their own after find's.
    std::string_view name = p.words[0];
    name.remove_prefix(name.rfind('/') == std::string_view::npos ? 0 : name.rfind('/') + 1);
    check(again.pieces.size() == 1 || (name == "find" && !again.pieces.empty()));
    check(again.exact && again.pieces[0].exact);
    check(same(again.pieces[0], p));
  }
  return 0;
}
