/*
 * Writes, reads, recognises and removes launcher files in the user's autostart folder, in the
 * freedesktop Desktop Entry format. An argument vector reaches the Exec value in two layers. First
 * quote_exec_argument doubles percent signs and quotes each argument, then escape_value escapes
 * the joined line. parse_desktop_exec undoes these layers in reverse, so a written argv can be
 * read back and compared. Each written entry ends with kManagedLine, and autostart_entry_is_ours
 * also accepts an unmarked entry that matches this code's output exactly.
 */
#include "platform/autostart.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/file_io.h"
#include "platform/env.h"
#include "platform/user.h"

namespace velmora::platform {
namespace {

// Characters that force an argument into quotes in an Exec line.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
// Characters escaped with a backslash inside a quoted argument.
constexpr std::string_view kEscapedInQuotes = "\"`$\\";

// Percent signs are doubled first, so no argument reads as a field code. "50%" becomes 50%%
// unquoted, an argument with a space is quoted, and an empty argument becomes a pair of quotes.
std::string quote_exec_argument(const std::string& arg, bool always) {
  std::string doubled;
  for (char c : arg) {
    doubled += c;
    if (c == '%') doubled += '%';
  }
  bool needs_quotes =
      always || doubled.empty() || doubled.find_first_of(kReserved) != std::string::npos;
  if (!needs_quotes) return doubled;
  std::string out = "\"";
  for (char c : doubled) {
    if (kEscapedInQuotes.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out + "\"";
}

// Runs after quoting, so a backslash in an argument is doubled twice. a\b in the program path is
// written as "a\\\\b".
std::string escape_value(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string unescape_value(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A backslash at the very end stays as it is, and an unknown escape keeps both characters. \s,
    // which escape_value never writes, still reads as a space.
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    char next = text[++i];
    switch (next) {
      case 's':
        out += ' ';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case '\\':
        out += '\\';
        break;
      default:
        out += '\\';
        out += next;
    }
  }
  return out;
}

// Only a doubled "%%" collapses, while a lone '%' stays.
std::string undouble_percent(const std::string& arg) {
  std::string out;
  for (std::size_t i = 0; i < arg.size(); ++i) {
    out += arg[i];
    if (arg[i] == '%' && i + 1 < arg.size() && arg[i + 1] == '%') ++i;
  }
  return out;
}

std::string home_folder() {
  // An empty HOME counts as unset. With no account home either, the result is the current folder
  // ".".
  if (std::optional<std::string> home = env_text("HOME"); home && !home->empty()) return *home;
  if (std::optional<std::string> account = account_home()) return *account;
  return ".";
}

}  // namespace

std::string user_config_home() {
  std::optional<std::string> configured = env_text("XDG_CONFIG_HOME");
  // A relative or empty XDG_CONFIG_HOME is ignored in favour of HOME's .config.
  if (configured && !configured->empty() && (*configured)[0] == '/') return *configured;
  return home_folder() + "/.config";
}

std::string desktop_exec_value(const std::vector<std::string>& argv) {
  std::string line;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) line += ' ';
    line += quote_exec_argument(argv[i], i == 0);
  }
  return escape_value(line);
}

std::optional<std::vector<std::string>> parse_desktop_exec(std::string_view value) {
  std::string line = unescape_value(value);
  std::vector<std::string> args;
  std::string current;
  bool in_word = false, quoted = false;
  // A quote may open in the middle of a word, and the word goes on after it closes. So ab"c d"
  // gives one argument, abc d, and a lone "" gives an empty argument because it sets in_word.
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quoted) {
      if (c == '"') {
        quoted = false;
      } else if (c == '\\' && i + 1 < line.size() &&
                 kEscapedInQuotes.find(line[i + 1]) != std::string_view::npos) {
        current += line[++i];
      } else {
        current += c;
      }
    } else if (c == ' ' || c == '\t') {
      if (in_word) args.push_back(undouble_percent(current));
      current.clear();
      in_word = false;
    } else {
      in_word = true;
      if (c == '"') {
        quoted = true;
      } else {
        current += c;
      }
    }
  }
  // An unterminated quote makes the whole value unreadable rather than guessing where the argument
  // ends.
  if (quoted) return std::nullopt;
  if (in_word) args.push_back(undouble_percent(current));
  return args;
}

std::string desktop_entry_text(const std::string& name, const std::vector<std::string>& argv) {
  return "[Desktop Entry]\nType=Application\nName=" + escape_value(name) +
         "\nExec=" + desktop_exec_value(argv) + "\nTerminal=false\nNoDisplay=true\n" +
         std::string(kManagedLine);
}

bool desktop_entry_is_marked(std::string_view text) {
  return desktop_entry_value(text, kManagedKey) == "true";
}

std::string without_mark(std::string_view text) {
  std::string out(text);
  std::size_t at = 0;
  while ((at = out.find(kManagedLine, at)) != std::string::npos) {
    // Only an occurrence that starts a line is removed. at stays put after an erase, so
    // back-to-back copies all go.
    if (at == 0 || out[at - 1] == '\n') {
      out.erase(at, kManagedLine.size());
    } else {
      at += kManagedLine.size();
    }
  }
  return out;
}

// Returns the first match in the [Desktop Entry] group, still escaped. Blanks around '=' are
// skipped, but trailing blanks are kept.
std::optional<std::string> desktop_entry_value(std::string_view text, std::string_view key) {
  bool in_group = false;
  std::size_t from = 0;
  while (from <= text.size()) {
    std::size_t end = text.find('\n', from);
    std::string_view line =
        text.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from);
    // Dropping the carriage return lets CRLF lines match.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && line[0] == '[') {
      in_group = line == "[Desktop Entry]";
    } else if (in_group && line.substr(0, key.size()) == key) {
      std::string_view rest = line.substr(key.size());
      std::size_t eq = rest.find_first_not_of(" \t");
      if (eq != std::string_view::npos && rest[eq] == '=') {
        rest.remove_prefix(eq + 1);
        std::size_t start = rest.find_first_not_of(" \t");
        return std::string(start == std::string_view::npos ? "" : rest.substr(start));
      }
    }
    if (end == std::string_view::npos) break;
    from = end + 1;
  }
  return std::nullopt;
}

std::string autostart_file_path(const std::string& file_name) {
  return user_config_home() + "/autostart/" + file_name;
}

Status write_autostart_entry(const std::string& file_name, const std::string& name,
                             const std::vector<std::string>& argv) {
  std::string path = autostart_file_path(file_name);
  AtomicWriteOptions options;
  options.mode = 0644;  // a launcher, no secret in it
  Status written = write_file_atomic(path, desktop_entry_text(name, argv), options);
  if (!written) return fail(path + ": " + written.error());
  return {};
}

Status remove_autostart_entry(const std::string& file_name) {
  std::string path = autostart_file_path(file_name);
  // A file that is already gone counts as removed, so removing twice succeeds.
  if (std::remove(path.c_str()) != 0 && errno != ENOENT) {
    return fail(path + ": " + system_error_text(errno));
  }
  return {};
}

bool autostart_entry_is_ours(std::string_view text) {
  if (desktop_entry_is_marked(text)) return true;
  std::optional<std::string> name = desktop_entry_value(text, "Name");
  std::optional<std::string> exec = desktop_entry_value(text, "Exec");
  if (!name || !exec) return false;
  std::optional<std::vector<std::string>> argv = parse_desktop_exec(*exec);
  // Rebuilds the entry from its own Name and Exec, takes the mark out, and compares the result
  // byte for byte. Any extra key, a CRLF ending or a different escaping gives false.
  return argv && without_mark(desktop_entry_text(unescape_value(*name), *argv)) == text;
}

bool autostart_entry_matches(const std::string& file_name, const std::vector<std::string>& argv) {
  Result<std::string> text = read_file(autostart_file_path(file_name));
  if (!text) return false;
  std::optional<std::string> exec = desktop_entry_value(*text, "Exec");
  if (!exec) return false;
  std::optional<std::vector<std::string>> started = parse_desktop_exec(*exec);
  // A missing file, an absent Exec or an unterminated quote gives false. Otherwise every argument
  // must equal argv in order.
  return started && *started == argv;
}

}  // namespace velmora::platform
