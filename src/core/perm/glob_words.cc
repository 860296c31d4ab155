#include "core/perm/glob_words.h"

#include <dirent.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <memory>
#include <vector>

#include "core/perm/paths.h"

namespace velmora::perm {
namespace {

constexpr std::size_t kMaxMatches = 4096;  // a decision reads no more names than this

// "*" any run, "?" one byte, "\x" the byte x. Names are ASCII here, so a byte is a character
// for both shells.
bool pattern_match(std::string_view p, std::string_view s) {
  std::size_t pi = 0, si = 0, star = std::string_view::npos, mark = 0;
  while (si < s.size()) {
    if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = si;
      continue;
    }
    if (pi < p.size()) {
      bool escaped = p[pi] == '\\' && pi + 1 < p.size();
      char want = escaped ? p[pi + 1] : p[pi];
      if ((!escaped && want == '?') || want == s[si]) {
        pi += escaped ? 2 : 1;
        ++si;
        continue;
      }
    }
    if (star == std::string_view::npos) return false;
    pi = star + 1;
    si = ++mark;
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

std::string unescape(std::string_view p) {
  std::string out;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '\\' && i + 1 < p.size()) ++i;
    out.push_back(p[i]);
  }
  return out;
}

// Whether the text holds an unescaped pattern character.
bool has_pattern(std::string_view p) {
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '\\') {
      ++i;
    } else if (p[i] == '*' || p[i] == '?' || p[i] == '[') {
      return true;
    }
  }
  return false;
}

bool is_ascii_name(std::string_view name) {
  for (unsigned char c : name)
    if (c >= 0x80) return false;
  return true;
}

// The names in `folder` matching `last` (one component), in byte order, or nothing when
// the gate cannot know them.
std::optional<std::vector<std::string>> matching_names(const std::string& folder,
                                                       std::string_view last) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) return std::vector<std::string>{};  // no folder: no match, the word stays
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir.get())) {
    std::string_view name = entry->d_name;
    if (name.front() == '.') continue;  // "*" and "?" never match a leading "."
    if (!is_ascii_name(name)) return std::nullopt;
    if (!pattern_match(last, name)) continue;
    if (names.size() == kMaxMatches) return std::nullopt;
    names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The words one glob word becomes, or nothing when they cannot be known.
std::optional<std::vector<std::string>> expand_one(const ShellGlob& glob, const std::string& word,
                                                   const std::string& root,
                                                   const std::string& real_root) {
  std::string_view pattern = glob.pattern;
  std::size_t slash = pattern.rfind('/');
  std::string_view head = slash == std::string_view::npos ? "" : pattern.substr(0, slash + 1);
  std::string_view last = slash == std::string_view::npos ? pattern : pattern.substr(slash + 1);
  // Only the last component is matched here, and only with "*" and "?": a bracket expression
  // reads ranges by locale, and a leading "." lets dash and older bash match "." and "..".
  if (has_pattern(head) || last.empty() || last.front() == '.' ||
      last.find('[') != std::string_view::npos)
    return std::nullopt;
  std::string prefix = unescape(head);
  std::string folder = prefix.empty() ? root : prefix.front() == '/' ? prefix : root + "/" + prefix;
  std::optional<std::string> real = real_path(folder);
  if (real && !under_folder(*real, real_root)) return std::nullopt;
  std::optional<std::vector<std::string>> names = matching_names(folder, last);
  if (!names) return std::nullopt;
  std::vector<std::string> words;
  if (names->empty()) words.push_back(word);  // no match: the word as written
  for (const std::string& name : *names) words.push_back(prefix + name);
  for (const std::string& w : words)
    if (!w.empty() && w.front() == '-') return std::nullopt;
  return words;
}

// Programs that read and print but never create, rename or remove a file.
bool only_reads(const ShellPiece& piece) {
  static const std::array<std::string_view, 9> readers = {"ls",   "pwd",  "cat",  "wc",   "head",
                                                          "tail", "echo", "true", "false"};
  if (piece.words.empty() ||
      std::find(readers.begin(), readers.end(), piece.words[0]) == readers.end())
    return false;
  for (const ShellRedirection& r : piece.redirections) {
    bool input = r.op == "<" || r.op == "<<" || r.op == "<<-";
    bool copy = r.op == "<&" || r.op == ">&";
    if (!input && !copy && r.target != "/dev/null") return false;
  }
  return true;
}

}  // namespace

std::optional<ShellPiece> expand_glob_words(const std::vector<ShellPiece>& line,
                                            const ShellPiece& piece, const std::string& root) {
  if (piece.globs.empty()) return std::nullopt;
  for (const ShellPiece& other : line)
    if (&other != &piece && !only_reads(other)) return std::nullopt;
  std::string real_root = real_path(root).value_or(root);
  ShellPiece out;
  out.redirections = piece.redirections;
  out.prefixed = piece.prefixed;
  std::size_t next = 0;
  for (std::size_t i = 0; i < piece.words.size(); ++i) {
    if (next < piece.globs.size() && piece.globs[next].word == i) {
      auto words = expand_one(piece.globs[next++], piece.words[i], root, real_root);
      if (!words) return std::nullopt;
      for (std::string& w : *words) out.words.push_back(std::move(w));
    } else {
      out.words.push_back(piece.words[i]);
    }
  }
  for (std::size_t i = 0; i < out.words.size(); ++i) {
    if (i > 0) out.text.push_back(' ');
    out.text += out.words[i];
  }
  return out;
}

}  // namespace velmora::perm
