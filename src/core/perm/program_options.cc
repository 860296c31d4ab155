/*
 * Judges whether a shell piece's options, or the script it carries, can run a program, write a
 * file or read files named elsewhere, and returns the reason as text or nothing.
 * program_option_risk picks the check by the program's base name: sed with its script parser,
 * awk's program heuristics, find's expression walk, the table-driven scan for rg, sort, wc and git
 * grep, or a short list of named options for a few other programs. The table scan stops at the
 * first risk, and an option it cannot place counts as one. sed's r and R commands add their file
 * names to the caller's read list instead of failing. piece_only_reads layers a list of reading
 * programs, a redirection rule and a list of git subcommands over the same check.
 */
#include "core/perm/program_options.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "core/perm/git_config.h"

namespace velmora::perm {
namespace {

using Names = std::vector<std::string_view>;

// A program's options: single letters (grouped, a value glued or in the next word) and long
// names ("--name=value" or "--name value"; a unique prefix stands for the name when the
// program reads options with getopt).
struct OptionTable {
  std::string_view short_flags;
  std::string_view short_values;
  // Any of these letters anywhere in a group ends the scan with a risk.
  std::string_view risky_shorts;  // run a program or write a file
  Names long_flags;               // may still take "=value" (--color=never)
  Names long_values;
  Names risky_longs;
  // When set, any digit in a short group is accepted as part of -NUM.
  bool digits = false;  // -NUM
  // When false, a shortened long name matches nothing and is reported as unknown.
  bool prefixes = true;
};

struct Scanned {
  // Set by the first risky or unknown option, which stops the scan.
  std::optional<std::string> risk;
  // Words that are not options, including "-" alone and every word after "--".
  std::vector<std::string_view> operands;
  // Holds each value taken by a value option, whether glued, after "=", or the next word, so
  // callers can pick out scripts by option name.
  std::vector<std::pair<std::string_view, std::string_view>> values;  // (option, value)
};

bool listed(const Names& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::string unknown(std::string_view program, std::string_view option) {
  return std::string(program) + "'s option " + std::string(option) +
         " is not one the gate knows";
}

std::string risky(std::string_view program, std::string_view option) {
  return std::string(program) + "'s option " + std::string(option) +
         " can run a program, write a file or read files it names elsewhere";
}

// One long option; returns whether it takes the next word as its value.
bool scan_long(std::string_view program, std::string_view word, const OptionTable& t,
               Scanned& out, std::string_view& name_out) {
  const std::size_t eq = word.find('=');
  // "--max-count=5" gives eq 11 and name "max-count"; without "=", the whole rest of the word is
  // the name.
  std::string_view name = word.substr(2, eq == std::string_view::npos ? eq : eq - 2);
  std::string_view full;
  bool with_value = false;
  // Exact risky names are checked before anything else, so a risky name listed elsewhere too still
  // counts as risky.
  if (listed(t.risky_longs, name)) {
    out.risk = risky(program, word.substr(0, eq));
    return false;
  }
  if (listed(t.long_values, name)) {
    full = name;
    with_value = true;
  } else if (listed(t.long_flags, name)) {
    full = name;
  } else if (t.prefixes && !name.empty()) {
    std::vector<std::pair<std::string_view, bool>> matches;
    // A prefix of any risky name is a risk even when it is ambiguous: for sed, "--in" shortens
    // "in-place".
    for (std::string_view n : t.risky_longs) {
      if (n.starts_with(name)) {
        out.risk = risky(program, word.substr(0, eq));
        return false;
      }
    }
    for (std::string_view n : t.long_values)
      if (n.starts_with(name)) matches.emplace_back(n, true);
    for (std::string_view n : t.long_flags)
      if (n.starts_with(name)) matches.emplace_back(n, false);
    // Only a unique prefix is accepted. An ambiguous one, or one that matches nothing, leaves
    // `full` empty and is reported as unknown.
    if (matches.size() == 1) {
      full = matches[0].first;
      with_value = matches[0].second;
    }
  }
  if (full.empty()) {
    out.risk = unknown(program, word.substr(0, eq));
    return false;
  }
  name_out = full;
  // "=value" is recorded even for a flag, as in --color=never, and the next word is left alone.
  if (eq != std::string_view::npos) {
    out.values.emplace_back(full, word.substr(eq + 1));
    return false;
  }
  // True only for a value option given without "=", so the caller takes the next word as the
  // value.
  return with_value;
}

// The options and operands of words[from...].
Scanned scan_options(std::string_view program, const std::vector<std::string>& words,
                     std::size_t from, const OptionTable& t) {
  Scanned out;
  bool ended = false;
  for (std::size_t i = from; i < words.size() && !out.risk; ++i) {
    std::string_view word = words[i];
    if (ended || word.size() < 2 || word.front() != '-') {
      out.operands.push_back(word);
      continue;
    }
    if (word == "--") {
      ended = true;
      continue;
    }
    if (word.starts_with("--")) {
      std::string_view name;
      // A value option that is the last word records no value.
      if (scan_long(program, word, t, out, name) && i + 1 < words.size())
        out.values.emplace_back(name, words[++i]);
      continue;
    }
    // sed's "-ne p": 'n' is a flag, then 'e' takes a value and ends the word; 'e' is last in the
    // word, so the next word "p" is its value.
    for (std::size_t j = 1; j < word.size(); ++j) {
      const char c = word[j];
      // Risky letters are looked for letter by letter before value letters. Letters after a value
      // letter are its value: "-ei" gives -e the value "i" and is not the risky -i.
      if (t.risky_shorts.find(c) != std::string_view::npos) {
        out.risk = risky(program, std::string("-") + c);
        break;
      }
      if (t.short_values.find(c) != std::string_view::npos) {
        if (j + 1 < word.size()) {
          out.values.emplace_back(word.substr(j, 1), word.substr(j + 1));
        } else if (i + 1 < words.size()) {
          out.values.emplace_back(word.substr(j, 1), words[++i]);
        }
        break;
      }
      if (t.short_flags.find(c) != std::string_view::npos) continue;
      if (t.digits && c >= '0' && c <= '9') continue;
      out.risk = unknown(program, std::string("-") + c);
      break;
    }
  }
  return out;
}

// --- sed -------------------------------------------------------------------------------

const OptionTable& sed_table() {
  // -i edits in place and -f reads a script file, so both are risky, as are their long forms.
  static const OptionTable t{
      "nrEsuzb", "el", "if",
      {"quiet", "silent", "regexp-extended", "separate", "unbuffered", "null-data", "posix",
       "debug", "sandbox", "follow-symlinks", "binary", "help", "version"},
      {"expression", "line-length"},
      {"in-place", "file"}};
  return t;
}

// GNU sed's script language, read far enough to find the commands that run a program
// (`e`, the `e` flag of `s`), write a file (`w`, `W`, the `w` flag) or read one (`r`, `R`:
// their names go to `reads`). Whatever it cannot read asks.
class SedScript {
 public:
  // `reads` is held by reference and must outlive the parser.
  SedScript(std::string_view s, std::vector<std::string>& reads) : s_(s), reads_(reads) {}

  // Separators between commands are blanks, ';' and newlines. Parsing stops at the end of the
  // script or at the first failure, and that failure's text is returned.
  std::optional<std::string> risk() {
    while (!why_) {
      while (i_ < s_.size() && (blank(s_[i_]) || s_[i_] == ';' || s_[i_] == '\n')) ++i_;
      if (i_ >= s_.size()) break;
      if (s_[i_] == '#') {
        to_line_end();
        continue;
      }
      command();
    }
    return why_;
  }

 private:
  static bool blank(char c) { return c == ' ' || c == '\t'; }
  void skip_blanks() {
    while (i_ < s_.size() && blank(s_[i_])) ++i_;
  }
  void to_line_end() {
    while (i_ < s_.size() && s_[i_] != '\n') ++i_;
  }
  void digits() {
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
  }
  // Only the first reason is kept; later failures are ignored.
  void fail(std::string why) {
    if (!why_) why_ = std::move(why);
  }
  // Past the closing delimiter of a regular expression or replacement.
  bool delimited(char delimiter) {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '\\') {
        i_ += 2;
        continue;
      }
      ++i_;
      if (c == delimiter) return true;
      if (c == '\n') return false;
    }
    return false;
  }
  bool address() {
    if (i_ >= s_.size()) return true;
    const char c = s_[i_];
    if (c >= '0' && c <= '9') {
      digits();
      if (i_ < s_.size() && s_[i_] == '~') {
        ++i_;
        digits();
      }
    } else if (c == '$') {
      ++i_;
    } else if (c == '/' || c == '\\') {
      char delimiter = '/';
      if (c == '\\') {
        // A backslash that ends the script leaves no delimiter.
        if (++i_ >= s_.size()) return false;
        delimiter = s_[i_];
      }
      ++i_;
      if (!delimited(delimiter)) return false;
      while (i_ < s_.size() && (s_[i_] == 'I' || s_[i_] == 'M')) ++i_;
    }
    return true;
  }
  // A command ends at the end of the script, ';', a newline, '}' or '#'.
  bool at_command_end() {
    skip_blanks();
    return i_ >= s_.size() || s_[i_] == ';' || s_[i_] == '\n' || s_[i_] == '}' ||
           s_[i_] == '#';
  }
  void end_of_command() {
    if (!at_command_end()) fail("sed's script holds text the gate cannot read");
  }
  // The name runs to the end of the line, so in "r a;p" the file is "a;p" and not "a".
  std::string_view rest_of_line() {
    skip_blanks();
    const std::size_t start = i_;
    to_line_end();
    return s_.substr(start, i_ - start);
  }

  void command() {
    if (!address()) return fail("sed's script holds an address the gate cannot read");
    // The second address may be +N or ~N, or any form the first may take.
    if (i_ < s_.size() && s_[i_] == ',') {
      ++i_;
      skip_blanks();
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '~')) {
        ++i_;
        digits();
      } else if (!address()) {
        return fail("sed's script holds an address the gate cannot read");
      }
    }
    skip_blanks();
    // '!' negates the address and may repeat, with blanks between.
    while (i_ < s_.size() && s_[i_] == '!') {
      ++i_;
      skip_blanks();
    }
    if (i_ >= s_.size()) return fail("sed's script ends without a command");
    const char c = s_[i_++];
    switch (c) {
      case '{':
      // Braces are accepted without checking that they pair.
      case '}':
        return;
      case '=': case 'd': case 'D': case 'g': case 'G': case 'h': case 'H': case 'n':
      case 'N': case 'p': case 'P': case 'x': case 'z': case 'F':
        return end_of_command();
      case 'l': case 'L': case 'q': case 'Q':
        skip_blanks();
        digits();
        return end_of_command();
      // Labels and branch targets take everything up to ';' or a newline.
      case ':': case 'b': case 't': case 'T': case 'v':
        while (i_ < s_.size() && s_[i_] != ';' && s_[i_] != '\n') ++i_;
        return;
      case 'a': case 'i': case 'c':
        // Text to the end of the line, continued past lines that end in a backslash.
        while (i_ < s_.size()) {
          if (s_[i_] == '\\') {
            i_ += 2;
          } else if (s_[i_] == '\n') {
            break;
          } else {
            ++i_;
          }
        }
        return;
      case 'r': case 'R': {
        std::string_view name = rest_of_line();
        if (name.empty()) return fail("sed's r command names no file");
        // Reading a file is not a failure here. The name goes to the caller's list to be judged as
        // a path.
        reads_.emplace_back(name);
        return;
      }
      case 'w': case 'W':
        return fail("sed's script writes a file");
      case 'e':
        return fail("sed's script runs a command");
      case 's':
        return substitute();
      case 'y':
        return transliterate();
      default:
        return fail(std::string("sed's script uses the command ") + c +
                    ", which the gate does not know");
    }
  }
  void substitute() {
    if (i_ >= s_.size() || s_[i_] == '\\' || s_[i_] == '\n')
      return fail("sed's s command has a delimiter the gate cannot read");
    const char delimiter = s_[i_++];
    // The first call passes the pattern and the second the replacement: "s/a/b/g" closes at both
    // slashes, leaving "g".
    if (!delimited(delimiter) || !delimited(delimiter))
      return fail("sed's s command is not closed");
    // Flags g, p, i, I, m, M and digits are skipped; e and w fail. Any other character stops the
    // loop and must end the command.
    while (i_ < s_.size()) {
      const char f = s_[i_];
      if (f == 'e') return fail("sed's s command runs its result as a command");
      if (f == 'w') return fail("sed's s command writes a file");
      if (f != 'g' && f != 'p' && f != 'i' && f != 'I' && f != 'm' && f != 'M' &&
          !(f >= '0' && f <= '9'))
        break;
      ++i_;
    }
    end_of_command();
  }
  void transliterate() {
    if (i_ >= s_.size() || s_[i_] == '\\' || s_[i_] == '\n')
      return fail("sed's y command has a delimiter the gate cannot read");
    const char delimiter = s_[i_++];
    if (!delimited(delimiter) || !delimited(delimiter))
      return fail("sed's y command is not closed");
    end_of_command();
  }

  std::string_view s_;
  std::vector<std::string>& reads_;
  std::size_t i_ = 0;
  std::optional<std::string> why_;
};

std::optional<std::string> sed_risk(const ShellPiece& piece, std::vector<std::string>& reads) {
  Scanned s = scan_options("sed", piece.words, 1, sed_table());
  if (s.risk) return s.risk;
  std::vector<std::string_view> scripts;
  // The short "-e" is recorded as "e", and the long "--expression" by its full name, whether given
  // whole or as a unique prefix.
  for (const auto& [option, value] : s.values)
    if (option == "e" || option == "expression") scripts.push_back(value);
  if (scripts.empty()) {
    if (s.operands.empty()) return std::nullopt;  // sed without a script only complains
    // Without -e, sed takes its first operand as the script; later operands are the input files.
    scripts.push_back(s.operands.front());
  }
  for (std::string_view script : scripts) {
    if (std::optional<std::string> why = SedScript(script, reads).risk()) return why;
  }
  return std::nullopt;
}

// --- awk -------------------------------------------------------------------------------

const OptionTable& awk_table() {
  // -f (a program file), -E, -i, -l and -x are risky, as are the long options that include, load,
  // dump or profile.
  static const OptionTable t{
      "", "Fve", "fEilx",
      {"posix", "traditional", "re-interval", "sandbox", "characters-as-bytes", "help",
       "version"},
      {"field-separator", "assign", "source"},
      {"file", "exec", "include", "load", "dump-variables", "profile", "pretty-print",
       "debug"}};
  return t;
}

bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Matches only whole words: "mysystem" and "system_x" do not count, while "system(" does.
bool has_identifier(std::string_view code, std::string_view name) {
  for (std::size_t at = code.find(name); at != std::string_view::npos;
       at = code.find(name, at + 1)) {
    const bool before = at > 0 && is_word_char(code[at - 1]);
    const bool after = at + name.size() < code.size() && is_word_char(code[at + name.size()]);
    if (!before && !after) return true;
  }
  return false;
}

// An awk program with its string constants blanked out: what it may run or write.
std::optional<std::string> awk_program_risk(std::string_view program) {
  // Each "..." string becomes one space, so "system" or "|" inside a string is not seen. A
  // backslash inside skips the next character. An unclosed string runs to the end.
  std::string code;
  code.reserve(program.size());
  for (std::size_t i = 0; i < program.size(); ++i) {
    if (program[i] != '"') {
      code.push_back(program[i]);
      continue;
    }
    for (++i; i < program.size() && program[i] != '"'; ++i)
      if (program[i] == '\\') ++i;
    code.push_back(' ');
  }
  if (has_identifier(code, "system")) return "awk's program runs a command (system)";
  // A single '|' is a pipe; "||" is skipped as the logical or.
  for (std::size_t i = 0; i < code.size(); ++i) {
    if (code[i] != '|') continue;
    if (i + 1 < code.size() && code[i + 1] == '|') {
      ++i;
      continue;
    }
    return "awk's program runs a command through a pipe";
  }
  // Any '<' anywhere in the program counts once getline appears, including a comparison.
  if (has_identifier(code, "getline") && code.find('<') != std::string::npos)
    return "awk's program reads a file it names (getline <)";
  if (code.find('@') != std::string::npos) return "awk's program loads code or calls by name";
  if (has_identifier(code, "ARGV")) return "awk's program chooses the files it reads (ARGV)";
  // Output redirected by print or printf: a ">" outside parentheses in their statement.
  for (std::size_t at = code.find("print"); at != std::string::npos;
       at = code.find("print", at + 1)) {
    // Parentheses are counted so that a '>' inside them, as in print (a > b), is a comparison.
    // print a > "f" blanks to "print a >  " and is a risk. "printf" is found by the same search.
    int depth = 0;
    for (std::size_t i = at; i < code.size(); ++i) {
      const char c = code[i];
      if (c == ';' || c == '\n' || c == '}') break;
      if (c == '(') ++depth;
      if (c == ')') --depth;
      if (c == '>' && depth <= 0) return "awk's program writes its output to a file";
    }
  }
  return std::nullopt;
}

std::optional<std::string> awk_risk(const ShellPiece& piece) {
  // The program's word as typed names it in messages, path and all.
  Scanned s = scan_options(piece.words[0], piece.words, 1, awk_table());
  if (s.risk) return s.risk;
  std::vector<std::string_view> programs;
  for (const auto& [option, value] : s.values)
    if (option == "e" || option == "source") programs.push_back(value);
  // With no -e or --source, the first operand is the program, since -f is already a risk.
  if (programs.empty() && !s.operands.empty()) programs.push_back(s.operands.front());
  for (std::string_view program : programs)
    if (std::optional<std::string> why = awk_program_risk(program)) return why;
  return std::nullopt;
}

// --- find ------------------------------------------------------------------------------

std::optional<std::string> find_risk(const ShellPiece& piece) {
  static const Names no_argument = {
      "-print", "-print0", "-ls", "-prune", "-quit", "-true", "-false", "-empty", "-readable",
      "-writable", "-executable", "-nouser", "-nogroup", "-depth", "-d", "-mount", "-xdev",
      "-noleaf", "-daystart", "-follow", "-ignore_readdir_race", "-noignore_readdir_race",
      "-not", "-a", "-and", "-o", "-or", "!", "(", ")", ",", "-warn", "-nowarn", "-help",
      "--help", "-version", "--version"};
  static const Names one_argument = {
      "-name", "-iname", "-path", "-ipath", "-wholename", "-iwholename", "-regex", "-iregex",
      "-type", "-xtype", "-size", "-mtime", "-mmin", "-atime", "-amin", "-ctime", "-cmin",
      "-used", "-newer", "-anewer", "-cnewer", "-perm", "-user", "-group", "-uid", "-gid",
      "-links", "-inum", "-samefile", "-lname", "-ilname", "-fstype", "-maxdepth",
      "-mindepth", "-regextype", "-printf", "-context"};
  static const Names writes = {"-fprint", "-fprint0", "-fprintf", "-fls", "-delete"};
  static const Names runs = {"-exec", "-execdir", "-ok", "-okdir"};
  const std::vector<std::string>& w = piece.words;
  std::size_t i = 1;
  // Leading -H, -L, -P and -O<level> are skipped; -D also skips its value word, and "--" ends
  // them.
  for (; i < w.size(); ++i) {
    if (w[i] == "-D") {
      ++i;
    } else if (w[i] == "--") {
      ++i;
      break;
    } else if (!(w[i] == "-H" || w[i] == "-L" || w[i] == "-P" || w[i].starts_with("-O"))) {
      break;
    }
  }
  // Start points are the words before the first word starting with '-', "(", "!" or ",".
  while (i < w.size() && !w[i].starts_with('-') && w[i] != "(" && w[i] != "!" && w[i] != ",")
    ++i;
  for (; i < w.size(); ++i) {
    const std::string& word = w[i];
    if (listed(no_argument, word)) continue;
    // "-newer" plus two letters, such as "-newermt", is eight characters and takes one value.
    if (listed(one_argument, word) || (word.starts_with("-newer") && word.size() == 8)) {
      ++i;
      continue;
    }
    if (listed(writes, word)) return "find's " + word + " writes or removes files";
    if (listed(runs, word)) {
      // The command is a piece of its own; here only its end is looked for.
      std::size_t j = i + 1;
      for (; j < w.size(); ++j)
        if (w[j] == ";" || (w[j] == "+" && w[j - 1] == "{}")) break;
      if (j == w.size()) return "find's " + word + " has no end";
      i = j;
      continue;
    }
    if (word == "-files0-from") return "find reads its start points from a file";
    // Any word that is not listed, including a path after the expression has begun, is reported as
    // unknown.
    return "find's " + word + " is not one the gate knows";
  }
  return std::nullopt;
}

// --- rg --------------------------------------------------------------------------------

const OptionTable& rg_table() {
  // -z and --search-zip, --pre, --pre-glob and --hostname-bin run other programs. Digits are
  // allowed and prefixes are not.
  static const OptionTable t{
      "acFLlHIiSsUnN0oPpqbuvwx.hV", "EjMmetTABCfgrd", "z",
      {"text", "count", "count-matches", "column", "no-column", "crlf", "no-crlf", "debug",
       "trace", "fixed-strings", "no-fixed-strings", "follow", "no-follow",
       "files-with-matches", "files-without-match", "files", "with-filename", "no-filename",
       "heading", "no-heading", "hidden", "no-hidden", "ignore-case", "smart-case",
       "case-sensitive", "ignore-file-case-insensitive", "no-ignore-file-case-insensitive",
       "json", "no-json", "line-buffered", "no-line-buffered", "block-buffered",
       "no-block-buffered", "line-number", "no-line-number", "max-columns-preview",
       "no-max-columns-preview", "mmap", "no-mmap", "multiline", "no-multiline",
       "multiline-dotall", "no-multiline-dotall", "no-config", "no-ignore", "ignore",
       "no-ignore-dot", "ignore-dot", "no-ignore-exclude", "ignore-exclude",
       "no-ignore-files", "ignore-files", "no-ignore-global", "ignore-global",
       "no-ignore-parent", "ignore-parent", "no-ignore-vcs", "ignore-vcs", "no-ignore-messages",
       "ignore-messages", "no-messages", "messages", "no-require-git", "require-git",
       "no-unicode", "unicode", "null", "null-data", "one-file-system",
       "no-one-file-system", "only-matching", "passthru", "passthrough", "pcre2", "no-pcre2",
       "pcre2-version", "pretty", "quiet", "stats", "no-stats", "trim", "no-trim",
       "type-list", "unrestricted", "invert-match", "no-invert-match", "vimgrep",
       "word-regexp", "line-regexp", "no-context-separator", "glob-case-insensitive",
       "no-glob-case-insensitive", "byte-offset", "no-byte-offset", "binary", "no-binary",
       "include-zero", "no-include-zero", "auto-hybrid-regex", "no-auto-hybrid-regex",
       "sort-files", "no-sort-files", "help", "version", "no-search-zip"},
      {"encoding", "engine", "threads", "max-columns", "max-count", "max-depth", "maxdepth",
       "max-filesize", "path-separator", "regex-size-limit", "dfa-size-limit", "regexp",
       "replace", "sort", "sortr", "type", "type-not", "type-add", "type-clear",
       "after-context", "before-context", "context", "context-separator",
       "field-context-separator", "field-match-separator", "file", "glob", "iglob",
       "ignore-file", "colors", "color", "hyperlink-format", "generate"},
      {"pre", "pre-glob", "search-zip", "hostname-bin"},
      true,
      false};
  return t;
}

// --- git grep --------------------------------------------------------------------------

const OptionTable& git_grep_table() {
  // -O and --open-files-in-pager start a program. Digits are allowed and prefixes stay on by
  // default.
  static const OptionTable t{
      "aiIvwEGFPnhHclLzoqWp", "efABCm", "O",
      {"cached", "untracked", "no-index", "index", "no-exclude-standard", "exclude-standard",
       "recurse-submodules", "no-recurse-submodules", "text", "no-text", "textconv",
       "no-textconv", "ignore-case", "no-ignore-case", "word-regexp", "no-word-regexp",
       "invert-match", "no-invert-match", "full-name", "no-full-name", "extended-regexp",
       "basic-regexp", "perl-regexp", "fixed-strings", "line-number", "no-line-number",
       "column", "no-column", "files-with-matches", "name-only", "files-without-match",
       "null", "only-matching", "no-only-matching", "count", "no-count", "color", "no-color",
       "break", "no-break", "heading", "no-heading", "show-function", "no-show-function",
       "function-context", "no-function-context", "and", "or", "not", "all-match",
       "no-all-match", "quiet", "recursive", "no-recursive"},
      {"max-depth", "threads", "after-context", "before-context", "context", "max-count"},
      {"open-files-in-pager"},
      true};
  return t;
}

// --- small tables ----------------------------------------------------------------------

const OptionTable& sort_table() {
  // -o writes a file; --compress-program and --files0-from are risky as well.
  static const OptionTable t{
      "bdfgiMhnRrVcCmsuz", "ktST", "o",
      {"ignore-leading-blanks", "dictionary-order", "ignore-case", "general-numeric-sort",
       "ignore-nonprinting", "month-sort", "human-numeric-sort", "numeric-sort",
       "random-sort", "reverse", "version-sort", "check", "merge", "stable", "unique",
       "zero-terminated", "debug", "help", "version"},
      {"key", "field-separator", "buffer-size", "temporary-directory", "batch-size",
       "parallel", "random-source", "sort"},
      {"output", "compress-program", "files0-from"}};
  return t;
}

const OptionTable& wc_table() {
  // wc has no value options; only --files0-from is risky.
  static const OptionTable t{"cmlLw", "", "",
                             {"bytes", "chars", "lines", "max-line-length", "words",
                              "total", "help", "version"},
                             {},
                             {"files0-from"}};
  return t;
}

// Programs outside the table whose named options run a program or reach elsewhere.
std::optional<std::string> named_risk(std::string_view name, const std::vector<std::string>& w) {
  struct Known {
    std::string_view program;
    // A word starting with "--" is risky when its name is a prefix of one of these.
    Names longs;              // a word starting with "--" and a prefix of one of these
    std::string_view shorts;  // letters in a single-dash group
    Names words;              // whole words
  };
  static const std::array<Known, 5> known = {{
      {"tar",
       {"to-command", "use-compress-program", "checkpoint-action", "info-script",
        "new-volume-script", "rsh-command", "rmt-command", "index-file"},
       "IF",
       {}},
      {"zip", {"unzip-command"}, "", {"-TT"}},
      {"rsync", {"rsh", "rsync-path"}, "e", {}},
      {"man", {"pager", "html", "browser", "preprocessor"}, "PHp", {}},
      {"du", {"files0-from"}, "", {}},
  }};
  for (const Known& k : known) {
    if (k.program != name) continue;
    for (std::size_t i = 1; i < w.size(); ++i) {
      std::string_view word = w[i];
      if (listed(k.words, word)) return risky(name, word);
      if (word.starts_with("--")) {
        // Without '=', find gives npos and the length wraps, so substr takes the rest of the word.
        std::string_view option = word.substr(2, word.find('=') - 2);
        // One-letter long names such as "--r" are skipped, so a prefix needs at least two letters.
        if (option.size() < 2) continue;
        for (std::string_view l : k.longs)
          if (l.starts_with(option)) return risky(name, word.substr(0, word.find('=')));
      } else if (word.starts_with('-') || (name == "tar" && i == 1)) {
        for (char c : word.substr(word.starts_with('-') ? 1 : 0))
          if (k.shorts.find(c) != std::string_view::npos) return risky(name, std::string("-") + c);
      }
      // A remote place reached through a shell of the program's choosing.
      if ((name == "tar" || name == "rsync") && word.find(':') != std::string_view::npos &&
          word.find(':') < word.find('/'))
        return std::string(name) + " reaches a remote place through a program (" +
               std::string(word) + ")";
    }
  }
  return std::nullopt;
}

std::string_view program_name(const ShellPiece& piece) {
  // "/usr/bin/sed" gives "sed".
  std::string_view word = piece.words.front();
  const std::size_t slash = word.rfind('/');
  return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

// A git piece's words with the global options that change nothing git reads or runs
// dropped, so that its subcommand is the second word; any other option before the
// subcommand leaves it unknown (the words end there), and the piece asks.
std::vector<std::string> git_words(const std::vector<std::string>& w) {
  // With no option after "git", the words are already in the right shape.
  if (w.size() < 2 || !w[1].starts_with('-')) return w;
  std::optional<std::vector<std::string>> plain = git_words_without_harmless_globals(w);
  // Keeping only "git" leaves no subcommand, so every caller treats the piece as unknown.
  if (!plain || plain->size() < 2 || (*plain)[1].starts_with('-')) return {w.front()};
  return std::move(*plain);
}

}  // namespace

std::optional<std::string> program_option_risk(const ShellPiece& piece,
                                               std::vector<std::string>& read_paths) {
  // An empty piece runs nothing.
  if (piece.words.empty()) return std::nullopt;
  const std::string_view name = program_name(piece);
  if (name == "sed") return sed_risk(piece, read_paths);
  if (name == "awk" || name == "gawk" || name == "mawk" || name == "nawk") return awk_risk(piece);
  if (name == "find") return find_risk(piece);
  if (name == "rg") return scan_options("rg", piece.words, 1, rg_table()).risk;
  if (name == "sort") return scan_options("sort", piece.words, 1, sort_table()).risk;
  if (name == "wc") return scan_options("wc", piece.words, 1, wc_table()).risk;
  // Only git grep's options are checked here. Other subcommands give nothing here;
  // piece_only_reads limits which ones read.
  if (name == "git") {
    const std::vector<std::string> words = git_words(piece.words);
    if (words.size() > 1 && words[1] == "grep")
      return scan_options("git grep", words, 2, git_grep_table()).risk;
    return std::nullopt;
  }
  // Programs not handled above are checked only against named_risk's short list; any other program
  // gives nothing here.
  return named_risk(name, piece.words);
}

bool piece_only_reads(const ShellPiece& piece) {
  static const Names readers = {
      "ls",  "pwd",  "cat",      "wc",       "head",    "tail",  "echo",     "printf",
      "true", "false", "grep",   "egrep",    "fgrep",   "rg",    "find",     "sort",
      "cut", "tr",   "diff",     "cmp",      "stat",    "du",    "which",    "basename",
      "dirname", "realpath", "readlink", "test", "[", "cd", "sed", "awk", "gawk", "mawk",
      "nawk", "git"};
  static const Names git_readers = {"status", "log",       "diff",     "show",    "grep",
                                    "blame",  "rev-parse", "ls-files", "shortlog", "describe"};
  // The first word is matched exactly, so "/bin/cat" is not a reader, though program_option_risk
  // would judge it by its base name.
  if (piece.words.empty() || !listed(readers, piece.words[0])) return false;
  for (const ShellRedirection& r : piece.redirections) {
    const bool input = r.op == "<" || r.op == "<<" || r.op == "<<-";
    const bool copy = r.op == "<&" || r.op == ">&";
    // Input redirections and descriptor copies pass; any other redirection passes only when it
    // targets /dev/null. "2>/dev/null" is fine, "> out" is not.
    if (!input && !copy && r.target != "/dev/null") return false;
  }
  if (piece.words[0] == "git") {
    const std::vector<std::string> words = git_words(piece.words);
    if (words.size() < 2 || !listed(git_readers, words[1])) return false;
    for (std::size_t i = 2; i < words.size(); ++i) {
      std::string_view word = words[i];
      std::string_view option = word.substr(0, word.find('='));
      // Any shortened form of "--output" at least four characters long, such as "--out=f" whose
      // name part is "--out", makes the piece a writer. "--o" alone does not.
      if (option.size() > 3 && std::string_view("--output").starts_with(option)) return false;
    }
  }
  std::vector<std::string> reads;
  // sed's read names are thrown away here; only whether a risk was found matters.
  return !program_option_risk(piece, reads);
}

}  // namespace velmora::perm
