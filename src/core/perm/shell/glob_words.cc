#include "core/perm/shell/glob_words.h"

#include <dirent.h>

#include <algorithm>
#include <memory>
#include <string_view>
#include <vector>

#include "core/perm/paths.h"

namespace velmora::perm {
namespace {

constexpr std::size_t kMaxMatches = 4096;  // a pattern stands for no more names than this
constexpr std::size_t kMaxListed = 65536;  // nor does a folder it looks into hold more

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

// The names of a folder that "*" and "?" can match (none starting with "."), in byte order;
// nothing when the gate cannot know the matches (a name that is not ASCII, too many names).
std::optional<std::vector<std::string>> list_folder(const std::string& folder) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) return std::vector<std::string>{};  // no folder: no match, the word stays
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir.get())) {
    std::string_view name = entry->d_name;
    if (name.front() == '.') continue;  // "*" and "?" never match a leading "."
    if (!is_ascii_name(name)) return std::nullopt;
    if (names.size() == kMaxListed) return std::nullopt;
    names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The names of a listing matching `last` (one component), in byte order.
std::optional<std::vector<std::string>> matching_names(
    const std::optional<std::vector<std::string>>& listing, std::string_view last) {
  if (!listing) return std::nullopt;
  std::vector<std::string> names;
  for (const std::string& name : *listing) {
    if (!pattern_match(last, name)) continue;
    if (names.size() == kMaxMatches) return std::nullopt;
    names.push_back(name);
  }
  return names;
}

// The words one glob word becomes in the working folder `folder`, or nothing when they
// cannot be known.
template <class Lister>
std::optional<std::vector<std::string>> expand_one(const ShellGlob& glob, const std::string& word,
                                                   const std::string& folder,
                                                   const std::string& real_root, Lister&& list) {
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
  if (has_dotdot_component(prefix)) return std::nullopt;
  std::string where = prefix.empty()          ? folder
                      : prefix.front() == '/' ? prefix
                                              : folder + "/" + prefix;
  std::optional<std::string> real = real_path(where);
  if (real && !under_folder(*real, real_root)) return std::nullopt;
  std::optional<std::vector<std::string>> names = matching_names(list(real.value_or(where)), last);
  if (!names) return std::nullopt;
  // No match: the word as written, which the rules saw (an option's value, say).
  if (names->empty()) return std::vector<std::string>{word};
  std::vector<std::string> words;
  for (const std::string& name : *names) {
    words.push_back(prefix + name);
    if (words.back().front() == '-') return std::nullopt;  // an option the rules never saw
  }
  return words;
}

template <class Lister>
std::optional<ShellPiece> expand_piece(const ShellPiece& piece, const std::string& folder,
                                       const std::string& real_root, Lister&& list) {
  if (piece.globs.empty()) return std::nullopt;
  ShellPiece out = piece;
  out.words.clear();
  out.text.clear();
  out.globs.clear();
  out.reading.reset();
  out.record.reset();
  out.exact = true;
  std::size_t next = 0;
  for (std::size_t i = 0; i < piece.words.size(); ++i) {
    if (next < piece.globs.size() && piece.globs[next].word == i) {
      auto words = expand_one(piece.globs[next++], piece.words[i], folder, real_root, list);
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

}  // namespace

GlobMatcher::GlobMatcher(std::string real_root) : real_root_(std::move(real_root)) {}

const std::optional<std::vector<std::string>>& GlobMatcher::listing(const std::string& folder) {
  auto it = listings_.find(folder);
  if (it == listings_.end()) it = listings_.emplace(folder, list_folder(folder)).first;
  return it->second;
}

std::optional<ShellPiece> GlobMatcher::expand(const ShellPiece& piece, const std::string& folder) {
  return expand_piece(
      piece, folder, real_root_,
      [this](const std::string& where) -> const std::optional<std::vector<std::string>>& {
        return listing(where);
      });
}

}  // namespace velmora::perm
