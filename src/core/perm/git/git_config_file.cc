/*
 * Reads a git configuration file's text into its entries without starting git, refusing whatever
 * it cannot be sure git reads the same way. parse_config_text walks a ConfigCursor, which turns
 * "\r\n" into one line feed and returns line feeds for ever once the text ends. On "[" it hands
 * the cursor to read_section, which stops right after "]"; after "=" it hands it to read_value,
 * which reads through the line's end. canonical_command_key and config_bool use the same
 * ASCII-only character classes for keys given on a command line and for boolean values.
 */
#include "core/perm/git/git_config_file.h"

#include <cstddef>
#include <utility>

namespace velmora::perm {
namespace {

// Git's own character classes, which know ASCII only: a form feed or a vertical tab is no
// white space to git.
bool git_space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool git_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool git_alnum(int c) { return git_alpha(c) || (c >= '0' && c <= '9'); }
bool key_char(int c) { return git_alnum(c) || c == '-'; }
char git_lower(int c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); }

// The file read a character at a time as git reads it: "\r\n" is one line feed, and the
// end reads as a line feed for ever after.
class ConfigCursor {
 public:
  explicit ConfigCursor(std::string_view text) : text_(text) {}

  // Past the end every call returns '\n' and sets eof_, so a loop that stops at a line feed also
  // stops at the end; callers tell the two apart with eof(). A lone '\r' comes back as itself.
  int next() {
    if (at_ >= text_.size()) {
      eof_ = true;
      return '\n';
    }
    const char c = text_[at_++];
    if (c == '\r' && at_ < text_.size() && text_[at_] == '\n') {
      ++at_;
      return '\n';
    }
    // Going through unsigned char makes bytes above 0x7f come back as 128 to 255, never negative,
    // so they fail every ASCII class test.
    return static_cast<unsigned char>(c);
  }
  bool eof() const { return eof_; }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
  bool eof_ = false;
};

// The full three bytes are dropped from the front; a text starting with only the first of them is
// refused in parse_config_text.
constexpr std::string_view kUtf8Bom = "\xef\xbb\xbf";

Result<std::vector<ConfigEntry>> refused(const char* why) {
  return fail(std::string("the configuration ") + why);
}

// "[section]", "[section.old-style]" or "[section \"sub\"]" after its "[": the stem the
// keys below it are named from, without the final dot; nothing when git refuses it.
std::optional<std::string> read_section(ConfigCursor& in) {
  std::string name;
  for (;;) {
    int c = in.next();
    if (in.eof()) return std::nullopt;
    if (c == ']') return name;
    // The first white space switches to the extended form: "[Core \"Sub\"]" yields "core.Sub", the
    // stem lower-cased and the subsection kept as written.
    if (git_space(c)) {
      // An extended header: white space, then the quoted subsection, then "]".
      do {
        if (c == '\n') return std::nullopt;
        c = in.next();
      } while (git_space(c));
      if (c != '"') return std::nullopt;
      name += '.';
      for (;;) {
        c = in.next();
        if (c == '\n') return std::nullopt;
        if (c == '"') break;
        // A backslash keeps whatever character follows, so an escaped quote gives a quote and an
        // escaped x gives x; only a line feed after it refuses.
        if (c == '\\') {
          c = in.next();
          if (c == '\n') return std::nullopt;
        }
        name += static_cast<char>(c);
      }
      // Only "]" may follow the closing quote at once; white space there refuses the header.
      if (in.next() != ']') return std::nullopt;
      return name;
    }
    // Plain form: letters, digits, "-" and "." lower-cased, so "[Remote.Origin]" yields
    // "remote.origin".
    if (!key_char(c) && c != '.') return std::nullopt;
    name += git_lower(c);
  }
}

// A value after its "=": quotes join, white space outside them shrinks to single spaces
// between words, a comment ends it, and only the escapes git knows are taken.
std::optional<std::string> read_value(ConfigCursor& in) {
  std::string value;
  bool quote = false, comment = false;
  // White space outside quotes is counted only once the value has begun, and put back only when
  // another character follows, so leading and trailing white space drop: "=  a b  # c" yields "a
  // b".
  std::size_t space = 0;
  for (;;) {
    int c = in.next();
    if (c == '\n') {
      if (quote) return std::nullopt;
      return value;
    }
    // Inside a comment everything to the line's end is dropped, quote characters included.
    if (comment) continue;
    if (git_space(c) && !quote) {
      if (!value.empty()) ++space;
      continue;
    }
    if (!quote && (c == ';' || c == '#')) {
      comment = true;
      continue;
    }
    // Pending spaces go in before an escape or a quote too, so a value of a, a space and "b" in
    // quotes yields "a b".
    value.append(space, ' ');
    space = 0;
    if (c == '\\') {
      c = in.next();
      switch (c) {
        // A backslash at the line's end continues the value on the next line and adds nothing.
        case '\n':
          continue;
        case 't':
          c = '\t';
          break;
        case 'b':
          c = '\b';
          break;
        case 'n':
          c = '\n';
          break;
        case '\\':
        case '"':
          break;
        default:
          return std::nullopt;
      }
      value += static_cast<char>(c);
      continue;
    }
    if (c == '"') {
      quote = !quote;
      continue;
    }
    value += static_cast<char>(c);
  }
}

}  // namespace

Result<std::vector<ConfigEntry>> parse_config_text(std::string_view text) {
  // A NUL anywhere refuses the whole file before anything is parsed.
  if (text.find('\0') != std::string_view::npos) return refused("holds a NUL byte");
  if (text.starts_with(kUtf8Bom)) {
    text.remove_prefix(kUtf8Bom.size());
  } else if (!text.empty() && text.front() == kUtf8Bom.front()) {
    return refused("starts with part of a byte-order mark");
  }
  ConfigCursor in(text);
  std::vector<ConfigEntry> entries;
  std::optional<std::string> section;
  bool comment = false;
  for (;;) {
    int c = in.next();
    if (c == '\n') {
      // The line feed that stands for the end returns what was collected; an empty text gives no
      // entries.
      if (in.eof()) return entries;
      comment = false;
      continue;
    }
    if (comment || git_space(c)) continue;
    if (c == '#' || c == ';') {
      comment = true;
      continue;
    }
    if (c == '[') {
      section = read_section(in);
      // "[]" gives an empty stem and is refused like a malformed header. The rest of a header's
      // line is read as usual, so "[core] bare = true" gives an entry.
      if (!section || section->empty()) return refused("has a section header git refuses");
      continue;
    }
    // A key must start with an ASCII letter; any other character starting an entry refuses the
    // file.
    if (!git_alpha(c)) return refused("has a line git refuses");
    if (!section) return refused("has a key before any section");
    std::string key = *section + '.' + git_lower(c);
    for (;;) {
      c = in.next();
      if (in.eof() || !key_char(c)) break;
      key += git_lower(c);
    }
    while (c == ' ' || c == '\t') c = in.next();
    std::optional<std::string> value;
    if (c != '\n') {
      if (c != '=') return refused("has a key git refuses");
      value = read_value(in);
      if (!value) return refused("has a value git refuses");
    }
    // A key with nothing after it is stored with no value, which config_bool reads as true.
    entries.push_back(ConfigEntry{std::move(key), std::move(value)});
  }
}

Result<std::string> canonical_command_key(std::string_view key) {
  const std::size_t first_dot = key.find('.');
  const std::size_t last_dot = key.rfind('.');
  // There must be a dot with text before it and text after the last dot: "core.editor" and "a.b.c"
  // pass, while "x", ".x" and "x." fail.
  if (first_dot == std::string_view::npos || first_dot == 0 || last_dot + 1 == key.size())
    return fail("the key " + std::string(key) + " has no section or no name");
  std::string out;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const int c = static_cast<unsigned char>(key[i]);
    if (i < first_dot || i > last_dot) {
      if (!key_char(c) || (i == last_dot + 1 && !git_alpha(c)))
        return fail("the key " + std::string(key) + " is not one git takes");
      out += git_lower(c);
    } else {
      if (c == '\n' || c == '\0') return fail("the key " + std::string(key) + " holds a line feed");
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::optional<bool> config_bool(const std::optional<std::string>& value) {
  if (!value) return true;
  std::string lower;
  for (char c : *value) lower += git_lower(static_cast<unsigned char>(c));
  // An empty value is false.
  if (lower.empty() || lower == "false" || lower == "no" || lower == "off") return false;
  if (lower == "true" || lower == "yes" || lower == "on") return true;
  // More than nine digits, or anything that is not a digit (a sign, a unit suffix such as "1k"),
  // leaves the answer unknown.
  if (lower.size() > 9 || lower.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  // A plain number is true unless every digit is zero: "0" and "000" are false, "10" is true.
  return lower.find_first_not_of('0') != std::string::npos;
}

}  // namespace velmora::perm
