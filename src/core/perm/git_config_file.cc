#include "core/perm/git_config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "base/file_io.h"

namespace velmora::perm {
namespace {

char lower_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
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
    if (at_ >= text_.size()) {
      at_ = text_.size() + 1;
      return '\n';
    }
    char c = text_[at_++];
    if (c == '\r' && at_ < text_.size() && text_[at_] == '\n') c = text_[at_++];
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
    if (comment) continue;
    if (is_blank(c) && !quote) {
      if (!value.empty()) ++spaces;
      continue;
    }
    if (!quote && (c == ';' || c == '#')) {
      comment = true;
      continue;
    }
    value.append(spaces, ' ');
    spaces = 0;
    if (c == '\\') {
      c = in.next();
      switch (c) {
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
    if (c == '"') {
      quote = !quote;
      continue;
    }
    value += c;
  }
}

// After "[": the section name, a blank and a quoted subsection, then "]".
Result<std::string> read_section(Reader& in) {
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
      if (in.next() != ']') return fail("text after a subsection");
      return section + "." + subsection;
    }
    // Git lower-cases a dotted "[section.sub]" whole; that old form is not read here.
    if (!is_key_char(c)) return fail("a section name git does not accept");
    section += lower_char(c);
  }
  if (section.empty()) return fail("a section without a name");
  return section;
}

}  // namespace

Result<std::vector<GitConfigEntry>> parse_git_config(std::string_view text) {
  Reader in(text);
  std::vector<GitConfigEntry> entries;
  std::optional<std::string> section;
  bool comment = false;
  for (;;) {
    const int line = in.line();
    auto error = [&](const std::string& what) {
      return fail("line " + std::to_string(line) + " holds " + what);
    };
    char c = in.next();
    if (c == '\n') {
      if (in.ended()) return entries;
      comment = false;
      continue;
    }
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
      section = std::move(*name);
      continue;
    }
    if (!is_alpha(c)) return error("a character that starts no variable");
    if (!section) return error("a variable outside any section");
    std::string variable(1, lower_char(c));
    for (c = in.next(); is_key_char(c); c = in.next()) variable += lower_char(c);
    while (c == ' ' || c == '\t') c = in.next();
    GitConfigEntry entry{*section + "." + variable, std::nullopt};
    if (c != '\n') {
      if (c != '=') return error("a variable followed by neither \"=\" nor the line's end");
      Result<std::string> value = read_value(in);
      if (!value) return error(value.error());
      entry.value = std::move(*value);
    }
    entries.push_back(std::move(entry));
    if (in.ended()) return entries;
  }
}

std::string canonical_git_key(std::string_view key) {
  std::string out(key);
  const std::size_t first_dot = out.find('.');
  const std::size_t last_dot = out.rfind('.');
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (first_dot == std::string::npos || i < first_dot || i > last_dot) out[i] = lower_char(out[i]);
  }
  return out;
}

Result<std::optional<std::string>> read_small_regular_file(const std::string& path,
                                                           std::size_t cap) {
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
    ok = text.size() <= cap;
  }
  ::close(fd);
  if (!ok) return fail("not a small regular file");
  return std::optional<std::string>(std::move(text));
}

}  // namespace velmora::perm
