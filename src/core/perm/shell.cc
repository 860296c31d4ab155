#include "core/perm/shell.h"

#include <array>
#include <optional>
#include <utility>

#include "base/utf8.h"

namespace velmora::perm {
namespace {

using Text = std::u32string;

// Each invalid sequence becomes U+FFFD, which is no separator and no white space, so it
// only ever sits inside a word.
Text decode(std::string_view bytes) { return utf8_code_points(bytes); }

std::string encode(const Text& text) {
  std::string out;
  for (char32_t c : text) append_utf8(out, c);
  return out;
}

bool is_space(char32_t c) { return is_unicode_space(c); }

bool is_command_start_char(char32_t c) {
  return c == U'&' || c == U'(' || c == U';' || c == U'{' || c == U'|' || c == U'`';
}

Text after_last_slash(const Text& word) {
  std::size_t slash = word.rfind(U'/');
  return slash == Text::npos ? word : word.substr(slash + 1);
}

bool is_shell_name(const Text& word) {
  static const std::array<Text, 5> names = {U"sh", U"bash", U"dash", U"zsh", U"ash"};
  Text base = after_last_slash(word);
  for (const Text& n : names)
    if (base == n) return true;
  return false;
}

bool is_script_flag(const Text& word) {
  return word.size() >= 2 && word[0] == U'-' && word[1] != U'-' && word.back() == U'c';
}

bool is_wrapper(const Text& word) {
  static const std::array<Text, 9> wrappers = {U"env",  U"command", U"exec",    U"nohup", U"time",
                                               U"nice", U"xargs",   U"builtin", U"then"};
  for (const Text& w : wrappers)
    if (word == w) return true;
  return false;
}

Text word_at(const Text& t, std::size_t i) {
  std::size_t end = i;
  while (end < t.size() && !is_space(t[end])) ++end;
  return t.substr(i, end - i);
}

std::size_t skip_space(const Text& t, std::size_t i) {
  while (i < t.size() && is_space(t[i])) ++i;
  return i;
}

void replace_all(Text& t, const Text& needle, const Text& with) {
  Text out;
  std::size_t from = 0;
  for (;;) {
    std::size_t at = t.find(needle, from);
    if (at == Text::npos) break;
    out.append(t, from, at - from);
    out += with;
    from = at + needle.size();
  }
  if (from == 0) return;
  out.append(t, from, Text::npos);
  t = std::move(out);
}

std::vector<Text> split_words(const Text& t) {
  std::vector<Text> words;
  std::size_t i = 0;
  for (;;) {
    i = skip_space(t, i);
    if (i >= t.size()) break;
    Text w = word_at(t, i);
    i += w.size();
    words.push_back(std::move(w));
  }
  return words;
}

Text join(const std::vector<Text>& words, std::size_t from) {
  Text out;
  for (std::size_t k = from; k < words.size(); ++k) {
    if (k > from) out.push_back(U' ');
    out += words[k];
  }
  return out;
}

Text trim_space(const Text& t) {
  std::size_t a = 0, b = t.size();
  while (a < b && is_space(t[a])) ++a;
  while (b > a && is_space(t[b - 1])) --b;
  return t.substr(a, b - a);
}

bool is_assignment(const Text& w) {
  return w.find(U'=') != Text::npos && w[0] != U'=' && w[0] != U'-';
}

// Where the command word of a segment's words begins, and whether an assignment or an
// option of a wrapper word was skipped on the way there.
struct Lead {
  std::size_t command = 0;
  bool prefixed = false;
};

Lead skip_lead(const std::vector<Text>& words) {
  Lead lead;
  bool wrapped = false;
  for (; lead.command < words.size(); ++lead.command) {
    const Text& w = words[lead.command];
    if (is_wrapper(w)) {
      wrapped = true;
    } else if (is_assignment(w)) {
      lead.prefixed = true;
    } else if (wrapped && w[0] == U'-') {
      lead.prefixed = true;
    } else {
      break;
    }
  }
  return lead;
}

// An option of the shell itself in front of its script flag ("-l", "--norc"). "-" and "--"
// end the options, so a "-c" after them would be a script file's name; a word with "="
// could name a start-up file.
bool is_shell_option(const Text& w) {
  return w.size() >= 2 && w[0] == U'-' && w != U"--" && w.find(U'=') == Text::npos;
}

// The index of the script flag of a shell command word at `k`: only when it follows the
// shell name and the shell's own options directly ("sh FILE -c ..." runs FILE).
std::optional<std::size_t> script_flag_after(const std::vector<Text>& words, std::size_t k) {
  for (std::size_t f = k + 1; f < words.size(); ++f) {
    if (is_script_flag(words[f])) return f;
    if (!is_shell_option(words[f])) return std::nullopt;
  }
  return std::nullopt;
}

void split_at(const Text& text, int depth, bool prefixed, std::vector<ShellPiece>& out);

// Pieces of one segment between separators.
void split_segment(const Text& segment, int depth, bool inherited,
                   std::vector<ShellPiece>& out) {
  std::vector<Text> words = split_words(segment);
  const Lead lead = skip_lead(words);
  const std::size_t k = lead.command;
  if (k == words.size()) return;
  const bool prefixed = inherited || lead.prefixed;

  if (depth <= 2 && is_shell_name(words[k])) {
    if (std::optional<std::size_t> f = script_flag_after(words, k)) {
      Text script = trim_space(join(words, *f + 1));
      if (script.size() > 1 && (script[0] == U'\'' || script[0] == U'"') &&
          script.back() == script[0]) {
        script = script.substr(1, script.size() - 2);
      }
      std::vector<ShellPiece> inner;
      split_at(script, depth + 1, prefixed, inner);
      if (!inner.empty()) {
        for (ShellPiece& p : inner) out.push_back(std::move(p));
        return;
      }
    }
  }
  out.push_back({encode(join(words, k)), prefixed});
}

// Turns every separator into ";" (and drops the null-device redirections) so that a text
// can be cut at ";" alone.
void prepare_separators(Text& t) {
  static const std::array<Text, 12> redirections = {
      U"2>&1",        U"1>&2",        U">&2",          U">&1",
      U"&>/dev/null", U"2>/dev/null", U"1>/dev/null",  U">/dev/null",
      U"2> /dev/null", U"> /dev/null", U"< /dev/null", U"</dev/null"};
  for (const Text& r : redirections) replace_all(t, r, U" ");
  replace_all(t, U">&", U">");
  replace_all(t, U"$(", U";");
  for (char32_t& c : t) {
    if (c == U'`' || c == U'\n' || c == U'&' || c == U'(' || c == U')' || c == U'{' ||
        c == U'|' || c == U'}') {
      c = U';';
    }
  }
}

// Whether the words in front of a shell word, back to the start of its command, skip an
// assignment or a wrapper's option: they apply to the shell and so to its whole script.
bool lead_is_prefixed(const Text& outer) {
  // No separator other than "&" occurs inside a redirection text, so the command starts
  // after the last of them; "&" is left to the preparation.
  std::size_t from = outer.find_last_of(U";\n(){|}`");
  Text tail = from == Text::npos ? outer : outer.substr(from + 1);
  prepare_separators(tail);
  std::size_t semi = tail.rfind(U';');
  if (semi != Text::npos) tail.erase(0, semi + 1);
  return skip_lead(split_words(tail)).prefixed;
}

struct Extracted {
  Text outer;
  std::vector<std::pair<Text, bool>> scripts;  // script, prefixed
};

// Takes out every "SHELL -c 'script'" that starts a command, leaving one blank for each.
Extracted extract_scripts(const Text& text) {
  Extracted x;
  std::size_t i = 0;
  while (i < text.size()) {
    bool command_start = i == 0 || is_space(text[i - 1]) || is_command_start_char(text[i - 1]);
    if (command_start && !is_space(text[i])) {
      Text word = word_at(text, i);
      if (is_shell_name(word)) {
        std::size_t j = skip_space(text, i + word.size());
        Text flag = word_at(text, j);
        if (is_script_flag(flag)) {
          j = skip_space(text, j + flag.size());
          if (j < text.size() && (text[j] == U'\'' || text[j] == U'"')) {
            std::size_t close = text.find(text[j], j + 1);
            if (close != Text::npos) {
              x.scripts.emplace_back(text.substr(j + 1, close - j - 1),
                                     lead_is_prefixed(x.outer));
              x.outer.push_back(U' ');
              i = close + 1;
              continue;
            }
          }
        }
      }
    }
    x.outer.push_back(text[i]);
    ++i;
  }
  return x;
}

void split_at(const Text& text, int depth, bool prefixed, std::vector<ShellPiece>& out) {
  Extracted x;
  if (depth <= 2) {
    x = extract_scripts(text);
  } else {
    x.outer = text;
  }
  for (const auto& [script, lead] : x.scripts) split_at(script, depth + 1, prefixed || lead, out);

  prepare_separators(x.outer);
  std::size_t from = 0;
  for (;;) {
    std::size_t semi = x.outer.find(U';', from);
    Text segment = x.outer.substr(from, semi == Text::npos ? Text::npos : semi - from);
    split_segment(segment, depth, prefixed, out);
    if (semi == Text::npos) break;
    from = semi + 1;
  }
}

}  // namespace

std::vector<ShellPiece> split_shell_pieces(std::string_view command) {
  std::vector<ShellPiece> out;
  split_at(decode(command), 0, false, out);
  return out;
}

std::vector<std::string> split_shell_command_at(std::string_view text, int depth) {
  std::vector<ShellPiece> pieces;
  split_at(decode(text), depth, false, pieces);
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
