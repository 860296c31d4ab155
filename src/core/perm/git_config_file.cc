/*
 * Parses git configuration text the way git reads it, finds the object stores an object folder
 * borrows through alternates, looks for links in a git folder that lead outside a root, and reads
 * small regular files. Reader hands characters to read_section and read_value, and
 * parse_git_config calls them for each line to build the key and value entries in file order.
 * link_entries and read_alternates_file call each other recursively and share one AlternateWalk.
 * That walk collects every store, skips ones already seen and the object folder itself, and so
 * ends any cycle. read_small_regular_file does all the file reading for alternates.
 */
#include "core/perm/git_config_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <memory>

#include "base/file_io.h"
#include "core/perm/paths.h"

namespace velmora::perm {
namespace {

// ASCII-only lower-casing, so the result never depends on the locale.
char lower_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// Letters, digits and '-' are the only characters a section or variable name may hold here; the
// callers reject anything else.
bool is_key_char(char c) { return is_alpha(c) || (c >= '0' && c <= '9') || c == '-'; }
// The blanks git skips (its isspace: space, tab, line feed, vertical tab, form feed, CR).
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

// Reads characters as git does: a CR before a LF is dropped, the end reads as a LF.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {
    if (text_.starts_with("\xEF\xBB\xBF")) at_ = 3;
  }
  bool at_end() const { return at_ >= text_.size(); }
  char next() {
    // The first read past the end yields one LF and moves at_ to size()+1, which makes ended()
    // true; later reads keep returning LF.
    if (at_ >= text_.size()) {
      at_ = text_.size() + 1;
      return '\n';
    }
    char c = text_[at_++];
    // A CR directly before a LF is folded into it; a lone CR is returned and then counts as a
    // blank.
    if (c == '\r' && at_ < text_.size() && text_[at_] == '\n') c = text_[at_++];
    // line_ counts the LFs read so far, so it is the line number of the next character.
    if (c == '\n') ++line_;
    return c;
  }
  bool ended() const { return at_ > text_.size(); }
  int line() const { return line_; }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
  int line_ = 1;
};

// Reads a value after "=" up to the end of its line. Blanks outside quotes before the value are
// dropped, blanks inside it each become one space, and trailing blanks are dropped. Quotes toggle
// and are not kept, so `a"b  c"d` gives "ab  cd".
Result<std::string> read_value(Reader& in) {
  std::string value;
  bool quote = false, comment = false;
  std::size_t spaces = 0;
  for (;;) {
    char c = in.next();
    if (c == '\0') return fail("a NUL byte");
    if (c == '\n') {
      if (quote) return fail("a quote left open");
      return value;
    }
    // After ';' or '#' outside quotes, the rest of the line is skipped, but its LF still ends the
    // value.
    if (comment) continue;
    if (is_blank(c) && !quote) {
      if (!value.empty()) ++spaces;
      continue;
    }
    if (!quote && (c == ';' || c == '#')) {
      comment = true;
      continue;
    }
    // Blanks are only written once a kept character follows, which is why blanks before the end or
    // a comment vanish.
    value.append(spaces, ' ');
    spaces = 0;
    if (c == '\\') {
      c = in.next();
      switch (c) {
        // Backslash-newline continues the value on the next line; a backslash as the last byte of
        // the text is rejected.
        case '\n':
          if (in.ended()) return fail("a backslash at the end");
          continue;
        case 't': c = '\t'; break;
        case 'b': c = '\b'; break;
        case 'n': c = '\n'; break;
        case '\\':
        case '"': break;
        default: return fail("an escape git does not know");
      }
      value += c;
      continue;
    }
    // Quoted and unquoted parts can alternate within one value; only the blanks and comment signs
    // inside quotes are kept literally.
    if (c == '"') {
      quote = !quote;
      continue;
    }
    value += c;
  }
}

// After "[": the section name, a blank and a quoted subsection, then "]".
Result<std::string> read_section(Reader& in) {
  // The section name is lower-cased and the subsection keeps its case, so `[Remote "Origin"]`
  // gives "remote.Origin".
  std::string section;
  for (;;) {
    char c = in.next();
    if (c == ']') break;
    if (c == ' ' || c == '\t') {
      if (section.empty()) return fail("a section without a name");
      do c = in.next();
      while (c == ' ' || c == '\t');
      if (c != '"') return fail("a subsection without quotes");
      std::string subsection;
      for (;;) {
        c = in.next();
        if (c == '"') break;
        if (c == '\n' || c == '\0') return fail("a subsection left open");
        if (c == '\\') {
          c = in.next();
          // Git drops any other backslash; such a name is not read here.
          if (c != '\\' && c != '"') return fail("an escape in a subsection");
        }
        subsection += c;
      }
      // The closing quote must be followed directly by "]"; a blank or other text there is an
      // error.
      if (in.next() != ']') return fail("text after a subsection");
      return section + "." + subsection;
    }
    // Git lower-cases a dotted "[section.sub]" whole; that old form is not read here.
    if (!is_key_char(c)) return fail("a section name git does not accept");
    section += lower_char(c);
  }
  // "[]" has no name and is rejected.
  if (section.empty()) return fail("a section without a name");
  return section;
}

}  // namespace

// Returns the entries in file order with duplicates kept. A variable with no "=" gets no value
// (nullopt). For example, "[core]\n\tEditor = vi ; x" gives {"core.editor", "vi"}. Any error names
// the line where the failing item started.
Result<std::vector<GitConfigEntry>> parse_git_config(std::string_view text) {
  Reader in(text);
  std::vector<GitConfigEntry> entries;
  std::optional<std::string> section;
  bool comment = false;
  for (;;) {
    // The line is taken before reading, so an error in a value continued over several lines names
    // the line where it began.
    const int line = in.line();
    auto error = [&](const std::string& what) {
      return fail("line " + std::to_string(line) + " holds " + what);
    };
    char c = in.next();
    // A LF ends a comment; the virtual LF at the end returns everything read.
    if (c == '\n') {
      if (in.ended()) return entries;
      comment = false;
      continue;
    }
    // A comment is checked before the NUL test, so a NUL inside a comment is not rejected.
    if (comment) continue;
    if (c == '\0') return error("a NUL byte");
    if (is_blank(c)) continue;
    if (c == '#' || c == ';') {
      comment = true;
      continue;
    }
    if (c == '[') {
      Result<std::string> name = read_section(in);
      if (!name) return error(name.error());
      // The section holds for every following variable until the next header.
      section = std::move(*name);
      continue;
    }
    if (!is_alpha(c)) return error("a character that starts no variable");
    if (!section) return error("a variable outside any section");
    std::string variable(1, lower_char(c));
    for (c = in.next(); is_key_char(c); c = in.next()) variable += lower_char(c);
    while (c == ' ' || c == '\t') c = in.next();
    GitConfigEntry entry{*section + "." + variable, std::nullopt};
    // Anything after the name and its blanks other than the line's end must be "=".
    if (c != '\n') {
      if (c != '=') return error("a variable followed by neither \"=\" nor the line's end");
      Result<std::string> value = read_value(in);
      if (!value) return error(value.error());
      entry.value = std::move(*value);
    }
    entries.push_back(std::move(entry));
    // read_value has used up the line's LF; if that LF was the end of the text, parsing stops
    // here.
    if (in.ended()) return entries;
  }
}

// Lower-cases the part before the first dot and the part after the last dot, and keeps the middle
// as written. "Remote.Origin.URL" gives "remote.Origin.url"; a key with one dot or none is
// lower-cased whole.
std::string canonical_git_key(std::string_view key) {
  std::string out(key);
  const std::size_t first_dot = out.find('.');
  const std::size_t last_dot = out.rfind('.');
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (first_dot == std::string::npos || i < first_dot || i > last_dot) out[i] = lower_char(out[i]);
  }
  return out;
}

namespace {

// Git's lexical normalisation of a path: repeated slashes and "." parts dropped, each ".."
// taking the part before it away; nothing when a ".." would climb above the start.
std::optional<std::string> normalize_path_as_git(std::string_view src) {
  // dst0 marks the floor that ".." may not remove: just after the leading "/" for an absolute
  // path. Trace: "/a/./b//../c" gives "/a/b/", then ".." cuts it back to "/a/", then the result is
  // "/a/c".
  std::string dst;
  std::size_t at = 0;
  if (!src.empty() && src[0] == '/') {
    dst += '/';
    at = 1;
  }
  const std::size_t dst0 = dst.size();
  while (at < src.size() && src[at] == '/') ++at;
  auto c_at = [&](std::size_t i) { return i < src.size() ? src[i] : '\0'; };
  for (;;) {
    bool up = false;
    if (c_at(at) == '.') {
      if (c_at(at + 1) == '\0') {
        ++at;
      } else if (c_at(at + 1) == '/') {
        at += 2;
        while (c_at(at) == '/') ++at;
        continue;
      } else if (c_at(at + 1) == '.') {
        if (c_at(at + 2) == '\0') {
          at += 2;
          up = true;
        } else if (c_at(at + 2) == '/') {
          at += 3;
          while (c_at(at) == '/') ++at;
          up = true;
        }
      }
    }
    if (up) {
      // dst ends with the '/' after the part to take away.
      if (dst.empty() || dst.size() - 1 <= dst0) return std::nullopt;
      std::size_t end = dst.size() - 1;
      while (end > dst0 && dst[end - 1] != '/') --end;
      dst.resize(end);
      continue;
    }
    char c = '\0';
    while ((c = c_at(at++)) != '\0' && c != '/') dst += c;
    if (c == '/') {
      dst += '/';
      while (c_at(at) == '/') ++at;
    } else {
      break;
    }
  }
  return dst;
}

// Git's C-style unquoting of `text` from its opening quote; the position after the closing
// quote, or nothing for broken quoting.
std::optional<std::size_t> unquote_c(std::string_view text, std::string& out) {
  // Starts at 1 to skip the opening quote; the returned offset is relative to `text`.
  std::size_t at = 1;
  out.clear();
  // Reading past the end yields NUL, so an unclosed quote ends in nothing.
  auto next = [&]() { return at < text.size() ? text[at++] : (++at, '\0'); };
  for (;;) {
    char c = next();
    if (c == '"') return at;
    if (c == '\0') return std::nullopt;
    if (c != '\\') {
      out += c;
      continue;
    }
    c = next();
    switch (c) {
      case 'a': c = '\a'; break;
      case 'b': c = '\b'; break;
      case 'f': c = '\f'; break;
      case 'n': c = '\n'; break;
      case 'r': c = '\r'; break;
      case 't': c = '\t'; break;
      case 'v': c = '\v'; break;
      case '\\':
      case '"': break;
      // The first octal digit is 0 to 3, so three digits fit in one byte; "\012" gives 10.
      case '0': case '1': case '2': case '3': {
        int value = (c - '0') << 6;
        c = next();
        if (c < '0' || c > '7') return std::nullopt;
        value |= (c - '0') << 3;
        c = next();
        if (c < '0' || c > '7') return std::nullopt;
        value |= c - '0';
        c = static_cast<char>(value);
        break;
      }
      default: return std::nullopt;
    }
    out += c;
  }
}

bool is_directory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Size limit for an alternates file: 1 MiB.
constexpr std::size_t kAlternatesCap = 1 << 20;
constexpr int kMaxAlternateDepth = 5;

// stores lists the stores in the order they were found, without repeats; own is never added, so an
// alternates file naming its own folder adds nothing.
struct AlternateWalk {
  std::vector<std::string> stores;
  std::string own;  // the object folder itself, normalised
};

Result<bool> read_alternates_file(AlternateWalk& walk, const std::string& base, int depth);

// Git's reading of a list of stores separated by `sep`, relative ones from `base` (none:
// as written).
Result<bool> link_entries(AlternateWalk& walk, std::string_view list, char sep,
                          const std::optional<std::string>& base, int depth) {
  if (depth > kMaxAlternateDepth) return true;  // git ignores stores nested deeper
  std::string entry;
  // Entries end at `sep`. An entry starting with '#' is a comment. A quoted entry is unquoted up
  // to its closing quote; if the quoting is broken, it is taken raw up to `sep`.
  for (std::size_t at = 0; at < list.size();) {
    std::size_t end = 0;
    std::optional<std::size_t> quoted;
    if (list[at] == '#') {
      end = std::min(list.find(sep, at), list.size());
      entry.clear();
    } else if (list[at] == '"' && (quoted = unquote_c(list.substr(at), entry))) {
      end = at + *quoted;
    } else {
      end = std::min(list.find(sep, at), list.size());
      entry.assign(list.substr(at, end - at));
    }
    // Skips the separator after the entry.
    at = end < list.size() ? end + 1 : end;
    if (entry.empty()) continue;
    // The path ends at a NUL, as a C string does.
    if (const std::size_t nul = entry.find('\0'); nul != std::string::npos) entry.resize(nul);
    std::string path;
    if (entry.front() != '/' && base) {
      // A relative entry is taken from the real path of `base`; if that cannot be resolved, the
      // whole walk fails.
      std::optional<std::string> real = real_path(*base);
      if (!real) return fail("the object folder " + *base + " cannot be resolved");
      path = *real + "/";
    }
    path += entry;
    std::optional<std::string> normal = normalize_path_as_git(path);
    if (!normal) {
      // A path whose ".." climbs above its start is skipped when it comes from a file, and kept as
      // written when it comes from the environment.
      if (base) continue;  // git names the error and skips the entry
      normal = path;
    }
    while (!normal->empty() && normal->back() == '/') normal->pop_back();
    // Entries that are not folders, the own store, and stores already seen are skipped; this ends
    // loops between stores.
    if (!is_directory(*normal) || *normal == walk.own ||
        std::find(walk.stores.begin(), walk.stores.end(), *normal) != walk.stores.end())
      continue;
    walk.stores.push_back(*normal);
    // Each new store's own alternates file is read one level deeper.
    Result<bool> nested = read_alternates_file(walk, *normal, depth + 1);
    if (!nested) return nested;
  }
  return true;
}

Result<bool> read_alternates_file(AlternateWalk& walk, const std::string& base, int depth) {
  Result<std::optional<std::string>> text =
      read_small_regular_file(base + "/info/alternates", kAlternatesCap);
  if (!text) return fail("the alternates file in " + base + " cannot be read (" + text.error() + ")");
  // A missing alternates file means no stores, not an error.
  if (!text->has_value()) return true;
  std::string_view list = **text;
  // The list ends at the first NUL.
  list = list.substr(0, list.find('\0'));
  return link_entries(walk, list, '\n', base, depth);
}

}  // namespace

Result<std::vector<std::string>> git_alternate_stores(
    const std::string& objects, const std::optional<std::string>& environment_list,
    const std::string& folder) {
  AlternateWalk walk;
  // The own folder is normalised the same way as the entries, so the comparison in link_entries
  // matches.
  walk.own = normalize_path_as_git(objects.starts_with('/') ? objects : folder + "/" + objects)
                 .value_or(objects);
  while (!walk.own.empty() && walk.own.back() == '/') walk.own.pop_back();
  if (environment_list && !environment_list->empty()) {
    // Relative stores of the environment are taken from git's working folder.
    std::string list;
    // The `<=` also handles the entry after the last colon. With folder "/w", "x:/y" becomes
    // "/w/x:/y:". Quoted and '#' entries stay as written.
    for (std::size_t at = 0; at <= environment_list->size();) {
      const std::size_t colon = std::min(environment_list->find(':', at), environment_list->size());
      std::string_view entry = std::string_view(*environment_list).substr(at, colon - at);
      if (!entry.empty() && entry.front() != '/' && entry.front() != '"' && entry.front() != '#')
        list += folder + "/";
      list += entry;
      list += ':';
      at = colon + 1;
    }
    Result<bool> linked = link_entries(walk, list, ':', std::nullopt, 0);
    if (!linked) return fail(linked.error());
  }
  // Stores from the environment come first, then those of the object folder's own alternates file,
  // and each is listed once.
  Result<bool> read = read_alternates_file(walk, objects, 0);
  if (!read) return fail(read.error());
  return std::move(walk.stores);
}

// Depth-first walk with its own stack. It fails once more than max_entries entries are seen, and
// returns the first link whose real target lies outside real_root as "path -> target", or nothing.
Result<std::optional<std::string>> git_folder_link_out(const std::string& git_folder,
                                                       const std::string& real_root,
                                                       std::size_t max_entries) {
  std::vector<std::string> folders = {git_folder};
  std::size_t seen = 0;
  while (!folders.empty()) {
    const std::string folder = std::move(folders.back());
    folders.pop_back();
    // Links to folders have the link type, not the folder type, so the walk never enters them and
    // only resolves them.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
    if (!dir) {
      // A folder gone or replaced since it was listed is skipped.
      if (errno == ENOENT || errno == ENOTDIR) continue;
      return fail("the folder " + folder + " cannot be read (" + system_error_text(errno) + ")");
    }
    for (;;) {
      // errno is cleared so that a null from readdir can tell the end of the folder from an error.
      errno = 0;
      const dirent* entry = ::readdir(dir.get());
      if (entry == nullptr) {
        if (errno != 0)
          return fail("the folder " + folder + " cannot be read (" + system_error_text(errno) + ")");
        break;
      }
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (++seen > max_entries) return fail("the git folder " + git_folder + " holds too many files to check");
      const std::string path = folder + "/" + std::string(name);
      unsigned char type = entry->d_type;
      // On file systems that give no type, lstat decides; an entry that cannot be examined is
      // skipped.
      if (type == DT_UNKNOWN) {
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0) continue;
        type = S_ISLNK(info.st_mode) ? DT_LNK : S_ISDIR(info.st_mode) ? DT_DIR : DT_REG;
      }
      if (type == DT_DIR) {
        folders.push_back(path);
      } else if (type == DT_LNK) {
        // A link git would follow to a place outside; a dangling one leads nowhere.
        std::optional<std::string> target = real_path(path);
        // A dangling link has no real path and is skipped.
        if (target && !under_folder(*target, real_root))
          return std::optional<std::string>(path + " -> " + *target);
      }
    }
  }
  return std::optional<std::string>();
}


// Gives nothing for a missing path. It fails for anything that is not a regular file, is larger
// than cap, or cannot be read to the end.
Result<std::optional<std::string>> read_small_regular_file(const std::string& path,
                                                           std::size_t cap) {
  // O_NONBLOCK keeps opening a FIFO from blocking; fstat then rejects it as not regular.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
    return fail(system_error_text(errno));
  }
  std::string text;
  struct stat info {};
  bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
            static_cast<std::uint64_t>(info.st_size) <= cap;
  if (ok) text.reserve(static_cast<std::size_t>(info.st_size));
  while (ok) {
    char buffer[65536];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ok = got == 0;
      break;
    }
    text.append(buffer, static_cast<std::size_t>(got));
    // The cap is checked again while reading, because the file can grow after fstat.
    ok = text.size() <= cap;
  }
  ::close(fd);
  if (!ok) return fail("not a small regular file");
  return std::optional<std::string>(std::move(text));
}

}  // namespace velmora::perm
