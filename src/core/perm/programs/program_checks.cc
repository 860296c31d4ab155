#include "core/perm/programs/program_checks.h"

#include <algorithm>
#include <memory>
#include <string_view>
#include <utility>

#include "core/perm/git/git_table.h"
#include "core/perm/git/git_words.h"
#include "core/perm/programs/program_record.h"

namespace velmora::perm {
namespace {

struct Scanned {
  std::optional<std::string> risk;
  std::string risky_option;  // the option that made it risky, as written
  std::vector<std::string_view> operands;
  std::vector<std::size_t> operand_words;                             // their indexes in the words
  std::vector<std::pair<std::string_view, std::string_view>> values;  // (option, value)
  // The values given as words of their own: (option, index in the words).
  std::vector<std::pair<std::string_view, std::size_t>> value_words;
  Names flags;  // the long options given without a value, by their full names
};

std::optional<Risk> risk_of(const Scanned& s) {
  if (!s.risk) return std::nullopt;
  return Risk{*s.risk, s.risky_option};
}

bool listed(const Names& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::string unknown(std::string_view program, std::string_view option) {
  return std::string(program) + "'s option " + std::string(option) + " is not one the gate knows";
}

std::string risky(std::string_view program, std::string_view option) {
  return std::string(program) + "'s option " + std::string(option) +
         " can run a program, write a file or read files it names elsewhere";
}

// One long option; returns whether it takes the next word as its value.
bool scan_long(std::string_view program, std::string_view word, const OptionTable& t, Scanned& out,
               std::string_view& name_out) {
  const std::size_t eq = word.find('=');
  std::string_view name = word.substr(2, eq == std::string_view::npos ? eq : eq - 2);
  std::string_view full;
  bool with_value = false;
  if (listed(t.risky_longs, name)) {
    out.risk = risky(program, word.substr(0, eq));
    out.risky_option = word.substr(0, eq);
    return false;
  }
  if (listed(t.long_values, name)) {
    full = name;
    with_value = true;
  } else if (listed(t.long_flags, name)) {
    full = name;
  } else if (t.prefixes && !name.empty()) {
    std::vector<std::pair<std::string_view, bool>> matches;
    for (std::string_view n : t.risky_longs) {
      if (n.starts_with(name)) {
        out.risk = risky(program, word.substr(0, eq));
        out.risky_option = "--" + std::string(n);
        return false;
      }
    }
    for (std::string_view n : t.long_values)
      if (n.starts_with(name)) matches.emplace_back(n, true);
    for (std::string_view n : t.long_flags)
      if (n.starts_with(name)) matches.emplace_back(n, false);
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
  if (eq != std::string_view::npos) {
    out.values.emplace_back(full, word.substr(eq + 1));
    return false;
  }
  if (!with_value) out.flags.push_back(full);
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
      out.operand_words.push_back(i);
      continue;
    }
    if (word == "--") {
      ended = true;
      continue;
    }
    if (word.starts_with("--")) {
      std::string_view name;
      if (scan_long(program, word, t, out, name) && i + 1 < words.size()) {
        out.values.emplace_back(name, words[++i]);
        out.value_words.emplace_back(name, i);
      }
      continue;
    }
    for (std::size_t j = 1; j < word.size(); ++j) {
      const char c = word[j];
      if (t.risky_shorts.find(c) != std::string_view::npos) {
        out.risk = risky(program, std::string("-") + c);
        out.risky_option = std::string("-") + c;
        break;
      }
      if (t.short_glued.find(c) != std::string_view::npos) {
        out.values.emplace_back(word.substr(j, 1), word.substr(j + 1));
        break;
      }
      if (t.short_values.find(c) != std::string_view::npos) {
        if (j + 1 < word.size()) {
          out.values.emplace_back(word.substr(j, 1), word.substr(j + 1));
        } else if (i + 1 < words.size()) {
          out.values.emplace_back(word.substr(j, 1), words[++i]);
          out.value_words.emplace_back(word.substr(j, 1), i);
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

// GNU sed's script language, read far enough to find the commands that run a program
// (`e`, the `e` flag of `s`), write a file (`w`, `W`, the `w` flag) or read one (`r`, `R`:
// their names go to `reads`). Whatever it cannot read asks.
class SedScript {
 public:
  SedScript(std::string_view s, std::vector<std::string>& reads) : s_(s), reads_(reads) {}
  // Reading only for the commands that run a program: the files it writes are passed over.
  SedScript(std::string_view s, std::vector<std::string>& reads, bool runs_only)
      : s_(s), reads_(reads), runs_only_(runs_only) {}

  // Whether the risk found is a command the script runs.
  bool runs() const { return runs_; }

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
        if (++i_ >= s_.size()) return false;
        delimiter = s_[i_];
      }
      ++i_;
      if (!delimited(delimiter)) return false;
      while (i_ < s_.size() && (s_[i_] == 'I' || s_[i_] == 'M')) ++i_;
    }
    return true;
  }
  bool at_command_end() {
    skip_blanks();
    return i_ >= s_.size() || s_[i_] == ';' || s_[i_] == '\n' || s_[i_] == '}' || s_[i_] == '#';
  }
  void end_of_command() {
    if (!at_command_end()) fail("sed's script holds text the gate cannot read");
  }
  std::string_view rest_of_line() {
    skip_blanks();
    const std::size_t start = i_;
    to_line_end();
    return s_.substr(start, i_ - start);
  }

  // The addresses in front of a command ("1,/x/", "$!"); false when the script failed.
  bool addresses() {
    if (!address()) {
      fail("sed's script holds an address the gate cannot read");
      return false;
    }
    if (i_ < s_.size() && s_[i_] == ',') {
      ++i_;
      skip_blanks();
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '~')) {
        ++i_;
        digits();
      } else if (!address()) {
        fail("sed's script holds an address the gate cannot read");
        return false;
      }
    }
    skip_blanks();
    while (i_ < s_.size() && s_[i_] == '!') {
      ++i_;
      skip_blanks();
    }
    return true;
  }

  // The text of an a, i or c command: to the end of the line, continued past lines that
  // end in a backslash.
  void skip_text() {
    while (i_ < s_.size()) {
      if (s_[i_] == '\\') {
        i_ += 2;
      } else if (s_[i_] == '\n') {
        break;
      } else {
        ++i_;
      }
    }
  }

  void command() {
    if (!addresses()) return;
    if (i_ >= s_.size()) return fail("sed's script ends without a command");
    const char c = s_[i_++];
    auto one_of = [c](std::string_view letters) {
      return letters.find(c) != std::string_view::npos;
    };
    if (c == '{' || c == '}') return;
    if (one_of("=dDgGhHnNpPxzF")) return end_of_command();
    if (one_of("lLqQ")) {  // an optional number
      skip_blanks();
      digits();
      return end_of_command();
    }
    if (one_of(":btTv")) {  // a label to the end of the command
      while (i_ < s_.size() && s_[i_] != ';' && s_[i_] != '\n') ++i_;
      return;
    }
    if (one_of("aic")) return skip_text();
    switch (c) {
      case 'r':
      case 'R': {
        std::string_view name = rest_of_line();
        if (name.empty()) return fail("sed's r command names no file");
        reads_.emplace_back(name);
        return;
      }
      case 'w':
      case 'W':
        if (runs_only_) return (void)rest_of_line();
        return fail("sed's script writes a file");
      case 'e':
        runs_ = true;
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
    if (!delimited(delimiter) || !delimited(delimiter))
      return fail("sed's s command is not closed");
    while (i_ < s_.size()) {
      const char f = s_[i_];
      if (f == 'e') {
        runs_ = true;
        return fail("sed's s command runs its result as a command");
      }
      if (f == 'w' && runs_only_) return (void)rest_of_line();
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
  bool runs_only_ = false;
  bool runs_ = false;  // the script runs a command (what risk() then says)
  std::size_t i_ = 0;
  std::optional<std::string> why_;
};

bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool has_identifier(std::string_view code, std::string_view name) {
  for (std::size_t at = code.find(name); at != std::string_view::npos;
       at = code.find(name, at + 1)) {
    const bool before = at > 0 && is_word_char(code[at - 1]);
    const bool after = at + name.size() < code.size() && is_word_char(code[at + name.size()]);
    if (!before && !after) return true;
  }
  return false;
}

// An awk program with its strings, regular expressions and comments blanked: what is left is
// code. A quote or slash inside a comment opens nothing, and a line continued by a backslash
// goes on the statement before it, as awk reads them, so that neither can hide code.
std::string awk_code(std::string_view program) {
  std::string code;
  code.reserve(program.size());
  char last = '\n';  // the last character of code that is not blank
  for (std::size_t i = 0; i < program.size(); ++i) {
    const char c = program[i];
    if (c == '#') {
      while (i + 1 < program.size() && program[i + 1] != '\n') ++i;
      code.push_back(' ');
      continue;
    }
    if (c == '\\' && i + 1 < program.size() && program[i + 1] == '\n') {
      code.append(" \n");
      ++i;
      continue;
    }
    // "/" after an operator or at the start of a statement opens a regular expression.
    const bool regex =
        c == '/' && std::string_view("(,~!&|{};:?=\n").find(last) != std::string_view::npos;
    if (c != '"' && !regex) {
      code.push_back(c);
      if (c != ' ' && c != '\t') last = c;
      continue;
    }
    for (++i; i < program.size() && program[i] != c; ++i)
      if (program[i] == '\\') ++i;
    code.push_back(' ');
    last = 'x';
  }
  return code;
}

// Why an awk program, as awk_code leaves it, starts programs: system(), a pipe to or from a
// command, or a call by name (gawk's @f(), which reaches system() too).
std::optional<std::string> awk_code_starts(std::string_view code) {
  if (has_identifier(code, "system")) return "awk's program runs a command (system)";
  for (std::size_t i = 0; i < code.size(); ++i) {
    if (code[i] != '|') continue;
    if (i + 1 < code.size() && code[i + 1] == '|') {
      ++i;
      continue;
    }
    return "awk's program runs a command through a pipe";
  }
  if (code.find('@') != std::string::npos) return "awk's program loads code or calls by name";
  return std::nullopt;
}

std::optional<std::string> awk_starts(std::string_view program) {
  return awk_code_starts(awk_code(program));
}

// What an awk program may run, read or write beyond its input and standard output.
std::optional<std::string> awk_program_risk(std::string_view program) {
  const std::string code = awk_code(program);
  if (std::optional<std::string> why = awk_code_starts(code)) return why;
  if (has_identifier(code, "getline") && code.find('<') != std::string::npos)
    return "awk's program reads a file it names (getline <)";
  if (has_identifier(code, "ARGV")) return "awk's program chooses the files it reads (ARGV)";
  // Output redirected by print or printf: a ">" outside parentheses in their statement.
  for (std::size_t at = code.find("print"); at != std::string::npos;
       at = code.find("print", at + 1)) {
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

// The index of find's first start path: past its leading options (-H, -L, -P, -D LIST,
// -Olevel) and a "--".
std::size_t find_start_paths(const std::vector<std::string>& w) {
  std::size_t i = 1;
  for (; i < w.size(); ++i) {
    if (w[i] == "-D") {
      ++i;
    } else if (w[i] == "--") {
      return i + 1;
    } else if (!(w[i] == "-H" || w[i] == "-L" || w[i] == "-P" || w[i].starts_with("-O"))) {
      break;
    }
  }
  return i;
}

// find's expression words by what follows them and what they do.
struct FindWords {
  Names no_argument;   // tests and actions that take nothing
  Names one_argument;  // tests that take one value
  Names writes;        // actions that write or remove files
  Names runs;          // actions that run a command, up to ";" or "{} +"
};

// One word a line: the lists read best whole.
const FindWords& find_words() {
  static const FindWords words = {
      {"-print",
       "-print0",
       "-ls",
       "-prune",
       "-quit",
       "-true",
       "-false",
       "-empty",
       "-readable",
       "-writable",
       "-executable",
       "-nouser",
       "-nogroup",
       "-depth",
       "-d",
       "-mount",
       "-xdev",
       "-noleaf",
       "-daystart",
       "-follow",
       "-ignore_readdir_race",
       "-noignore_readdir_race",
       "-not",
       "-a",
       "-and",
       "-o",
       "-or",
       "!",
       "(",
       ")",
       ",",
       "-warn",
       "-nowarn",
       "-help",
       "--help",
       "-version",
       "--version"},
      {"-name",     "-iname",  "-path",   "-ipath",  "-wholename", "-iwholename", "-regex",
       "-iregex",   "-type",   "-xtype",  "-size",   "-mtime",     "-mmin",       "-atime",
       "-amin",     "-ctime",  "-cmin",   "-used",   "-newer",     "-anewer",     "-cnewer",
       "-perm",     "-user",   "-group",  "-uid",    "-gid",       "-links",      "-inum",
       "-samefile", "-lname",  "-ilname", "-fstype", "-maxdepth",  "-mindepth",   "-regextype",
       "-printf",   "-context"},
      {"-fprint", "-fprint0", "-fprintf", "-fls", "-delete"},
      {"-exec", "-execdir", "-ok", "-okdir"}};
  return words;
}

std::optional<std::string> find_expression_risk(const ShellPiece& piece) {
  const FindWords& words = find_words();
  const std::vector<std::string>& w = piece.words;
  std::size_t i = find_start_paths(w);
  while (i < w.size() && !w[i].starts_with('-') && w[i] != "(" && w[i] != "!" && w[i] != ",") ++i;
  for (; i < w.size(); ++i) {
    const std::string& word = w[i];
    if (listed(words.no_argument, word)) continue;
    if (listed(words.one_argument, word) || (word.starts_with("-newer") && word.size() == 8)) {
      ++i;
      continue;
    }
    if (listed(words.writes, word)) return "find's " + word + " writes or removes files";
    if (listed(words.runs, word)) {
      // The command is a piece of its own; here only its end is looked for.
      std::size_t j = i + 1;
      for (; j < w.size(); ++j)
        if (w[j] == ";" || (w[j] == "+" && w[j - 1] == "{}")) break;
      if (j == w.size()) return "find's " + word + " has no end";
      i = j;
      continue;
    }
    if (word == "-files0-from") return "find reads its start points from a file";
    return "find's " + word + " is not one the gate knows";
  }
  return std::nullopt;
}

// Roles from a scan: operands from `first_path` on are paths, option values named in
// `path_values` are paths, everything else is not.
std::vector<bool> roles_from(const ShellPiece& piece, const Scanned& s, std::size_t first_path,
                             const Names& path_values) {
  std::vector<bool> paths(piece.words.size(), false);
  for (std::size_t k = first_path; k < s.operand_words.size(); ++k)
    paths[s.operand_words[k]] = true;
  for (const auto& [option, index] : s.value_words)
    if (listed(path_values, option)) paths[index] = true;
  // An option with its value glued ("-fFILE", "--file=F") is one word: a path when it
  // names a path value, judged by the caller's reading of the word.
  for (std::size_t i = 1; i < piece.words.size(); ++i) {
    std::string_view word = piece.words[i];
    if (!word.starts_with('-') || word.size() < 2) continue;
    bool operand = false;
    for (std::size_t index : s.operand_words) operand = operand || index == i;
    if (operand) continue;
    for (std::string_view v : path_values) {
      if (v.size() == 1 ? (!word.starts_with("--") && word.size() > 2 &&
                           word.find(v.front(), 1) != std::string_view::npos)
                        : word.starts_with("--" + std::string(v) + "="))
        paths[i] = true;
    }
  }
  return paths;
}

bool has_value(const Scanned& s, const Names& options) {
  for (const auto& [option, value] : s.values)
    if (listed(options, option)) return true;
  return false;
}

bool is_awk_assignment(std::string_view word) {
  const std::size_t eq = word.find('=');
  if (eq == 0 || eq == std::string_view::npos) return false;
  if (word[0] >= '0' && word[0] <= '9') return false;
  for (char c : word.substr(0, eq))
    if (!is_word_char(c)) return false;
  return true;
}

// tar and bsdtar in a mode that extracts ("x", "--extract", "--get"), in any of the three
// option styles.
bool tar_extracts(const std::vector<std::string>& w) {
  for (std::size_t i = 1; i < w.size(); ++i) {
    std::string_view word = w[i];
    if (word == "--") break;
    if (word.starts_with("--")) {
      std::string_view option =
          word.substr(2, word.find('=') == std::string_view::npos ? std::string_view::npos
                                                                  : word.find('=') - 2);
      if (option.size() >= 2 && (std::string_view("extract").starts_with(option) ||
                                 std::string_view("get").starts_with(option)))
        return true;
      continue;
    }
    if (!word.starts_with('-') && i != 1) continue;
    // Letters up to the first that takes a value.
    for (char c : word.substr(word.starts_with('-') ? 1 : 0)) {
      if (c == 'x') return true;
      if (std::string_view("fCTXbgHIKLNVF").find(c) != std::string_view::npos) break;
    }
  }
  return false;
}

bool unzip_extracts(const std::vector<std::string>& w) {
  for (std::size_t i = 1; i < w.size(); ++i) {
    std::string_view word = w[i];
    if (word.size() < 2 || word.front() != '-') continue;
    // -l, -v, -t, -Z list or test; -p and -c write to the output.
    if (word.find_first_of("lvtZpc", 1) != std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

// --- what options and scripts run, write or read elsewhere --------------------------------

std::optional<Risk> table_risk(const ProgramRecord& rec, const ShellPiece& piece,
                               std::vector<std::string>& /*reads*/) {
  return risk_of(scan_options(program(piece), piece.words, 1, *rec.options));
}

// What sed's options and script run or write. An edit in place writes the files it reads
// (named as the option, so that a rule can consent to it), but only after its script was
// found to run and write nothing else: the edit consents to no `e` or `w`.
std::optional<Risk> sed_risk(const ProgramRecord& rec, const ShellPiece& piece,
                             std::vector<std::string>& reads) {
  Scanned s = scan_options("sed", piece.words, 1, *rec.options);
  if (std::optional<Risk> r = risk_of(s)) return r;
  std::vector<std::string_view> scripts;
  std::optional<std::string> in_place;
  for (const auto& [option, value] : s.values) {
    if (option == "e" || option == "expression") scripts.push_back(value);
    if (option == "i" || option == "in-place") {
      // A suffix holding "/" names the folder the backup goes to ("*" the file's name).
      if (value.find('/') != std::string_view::npos)
        return Risk{"sed's option -i puts its backups where " + std::string(value) + " says", ""};
      in_place = option == "i" ? "-i" : "--in-place";
    }
  }
  if (listed(s.flags, "in-place")) in_place = "--in-place";
  if (scripts.empty() && !s.operands.empty()) scripts.push_back(s.operands.front());
  for (std::string_view script : scripts) {
    if (std::optional<std::string> why = SedScript(script, reads).risk()) return Risk{*why, ""};
  }
  if (in_place) return Risk{"sed's option " + *in_place + " writes the files it names", *in_place};
  return std::nullopt;
}

std::optional<Risk> awk_risk(const ProgramRecord& rec, const ShellPiece& piece,
                             std::vector<std::string>& /*reads*/) {
  // An option of awk's that is a risk by itself is named, so that a rule can name it.
  Scanned s = scan_options(program(piece), piece.words, 1, *rec.options);
  if (std::optional<Risk> r = risk_of(s)) return r;
  std::vector<std::string_view> programs;
  for (const auto& [option, value] : s.values) {
    if (option == "e" || option == "source") programs.push_back(value);
    // -W NAME: a long option by another spelling (mawk's -W version, gawk's -W lint).
    if (option == "W") {
      const std::string word = "--" + std::string(value);
      Scanned w =
          scan_options(piece.words[0], {std::string(piece.words[0]), word}, 1, *rec.options);
      if (w.risk) return Risk{*w.risk, ""};
    }
  }
  if (programs.empty() && !s.operands.empty()) programs.push_back(s.operands.front());
  for (std::string_view program : programs)
    if (std::optional<std::string> why = awk_program_risk(program)) return Risk{*why, ""};
  return std::nullopt;
}

std::optional<Risk> find_risk(const ProgramRecord& /*rec*/, const ShellPiece& piece,
                              std::vector<std::string>& /*reads*/) {
  std::optional<std::string> why = find_expression_risk(piece);
  if (!why) return std::nullopt;
  return Risk{*why, ""};
}

std::optional<Risk> uniq_risk(const ProgramRecord& rec, const ShellPiece& piece,
                              std::vector<std::string>& /*reads*/) {
  Scanned s = scan_options("uniq", piece.words, 1, *rec.options);
  if (s.risk) return risk_of(s);
  if (s.operands.size() > 1)
    return Risk{"uniq writes its output to the file " + std::string(s.operands[1]), ""};
  return std::nullopt;
}

// The options a record names, for a program without a full table.
std::optional<Risk> named_risk(const ProgramRecord& rec, const ShellPiece& piece,
                               std::vector<std::string>& /*reads*/) {
  const std::string_view name = program(piece);
  const NamedOptions& k = rec.named;
  const std::vector<std::string>& w = piece.words;
  for (std::size_t i = 1; i < w.size(); ++i) {
    std::string_view word = w[i];
    if (listed(k.words, word)) return Risk{risky(name, word), std::string(word)};
    // An option read inside a group as well, its value glued or after "=" (zip's -TT).
    for (std::string_view g : k.glued) {
      if (word.size() > 2 && word[1] != '-' && word.front() == '-' &&
          word.find(g) != std::string_view::npos)
        return Risk{risky(name, "-" + std::string(g)), "-" + std::string(g)};
    }
    if (word.starts_with("--")) {
      std::string_view option = word.substr(2, word.find('=') - 2);
      if (option.size() < 2) continue;
      for (std::string_view l : k.longs)
        if (l.starts_with(option))
          return Risk{risky(name, word.substr(0, word.find('='))), "--" + std::string(l)};
    } else if (word.starts_with('-') || (k.first_word_bundles && i == 1)) {
      for (char c : word.substr(word.starts_with('-') ? 1 : 0))
        if (k.shorts.find(c) != std::string_view::npos)
          return Risk{risky(name, std::string("-") + c), std::string("-") + c};
    }
    // A remote place reached through a shell of the program's choosing.
    if (k.remote_operands && word.find(':') != std::string_view::npos &&
        word.find(':') < word.find('/'))
      return Risk{std::string(name) + " reaches a remote place through a program (" +
                      std::string(word) + ")",
                  ""};
  }
  return std::nullopt;
}

std::optional<Risk> git_risk(const ProgramRecord& rec, const ShellPiece& piece,
                             std::vector<std::string>& /*reads*/) {
  // The subcommand behind any option before it: the git check judges those options.
  const std::shared_ptr<const GitPiece> git = git_piece_of(piece);
  const std::vector<std::string>& words = git->command().words();
  if (words.size() > 1 && words[1] == "grep") {
    if (std::optional<Risk> r = risk_of(scan_options("git grep", words, 2, *rec.options))) return r;
  }
  std::optional<GitRisk> risk = git->command().risk();
  if (!risk) return std::nullopt;
  return Risk{std::move(risk->why), std::move(risk->option)};
}

// --- which words name paths --------------------------------------------------------------

std::optional<std::vector<bool>> no_paths(const ProgramRecord& /*rec*/, const ShellPiece& piece) {
  return std::vector<bool>(piece.words.size(), false);
}

std::optional<std::vector<bool>> operand_roles(const ProgramRecord& rec, const ShellPiece& piece) {
  Scanned s = scan_options(program(piece), piece.words, 1, *rec.options);
  if (s.risk) return std::nullopt;
  const bool script_operand = !rec.script_options.empty() && !has_value(s, rec.script_options);
  return roles_from(piece, s, script_operand ? 1 : 0, rec.path_values);
}

std::optional<std::vector<bool>> awk_roles(const ProgramRecord& rec, const ShellPiece& piece) {
  std::optional<std::vector<bool>> paths = operand_roles(rec, piece);
  if (!paths) return paths;
  for (std::size_t i = 1; i < piece.words.size(); ++i)
    if ((*paths)[i] && is_awk_assignment(piece.words[i])) (*paths)[i] = false;  // var=value
  return paths;
}

std::optional<std::vector<bool>> find_roles(const ProgramRecord& /*rec*/, const ShellPiece& piece) {
  const std::vector<std::string>& w = piece.words;
  std::vector<bool> paths(w.size(), false);
  static const Names path_values = {"-newer", "-anewer", "-cnewer", "-samefile"};
  static const Names other_values = {
      "-name",     "-iname",    "-path",      "-ipath",  "-wholename", "-iwholename", "-regex",
      "-iregex",   "-type",     "-xtype",     "-size",   "-mtime",     "-mmin",       "-atime",
      "-amin",     "-ctime",    "-cmin",      "-used",   "-perm",      "-user",       "-group",
      "-uid",      "-gid",      "-links",     "-inum",   "-lname",     "-ilname",     "-fstype",
      "-maxdepth", "-mindepth", "-regextype", "-printf", "-context"};
  std::size_t i = find_start_paths(w);
  for (; i < w.size() && !w[i].starts_with('-') && w[i] != "(" && w[i] != "!" && w[i] != ","; ++i)
    paths[i] = true;  // the start points
  for (; i < w.size(); ++i) {
    const std::string& word = w[i];
    if (listed(path_values, word) || (word.starts_with("-newer") && word.size() == 8)) {
      if (i + 1 < w.size()) paths[i + 1] = true;
      ++i;
    } else if (listed(other_values, word)) {
      ++i;
    } else if (word == "-exec" || word == "-execdir" || word == "-ok" || word == "-okdir") {
      // The command is a piece of its own, judged there.
      for (++i; i < w.size(); ++i)
        if (w[i] == ";" || (w[i] == "+" && w[i - 1] == "{}")) break;
    }
  }
  return paths;
}

// git's words: every word before the subcommand is taken for a path ("-C DIR",
// "--git-dir=DIR" or "--git-dir DIR", and a "-c KEY=VALUE" whose ".." is then seen), the
// subcommand and its arguments as the table reads them (git_table.h); every word where the
// options before the subcommand cannot be followed.
std::optional<std::vector<bool>> git_roles(const ProgramRecord& /*rec*/, const ShellPiece& piece) {
  std::vector<bool> paths(piece.words.size(), true);
  paths[0] = false;
  const std::shared_ptr<const GitPiece> git = git_piece_of(piece);
  const std::size_t at = git->invocation.subcommand;
  if (!git->table_is_command || at >= piece.words.size()) return paths;
  const std::vector<bool> sub = git->table.path_words();
  for (std::size_t k = 1; k < sub.size(); ++k) paths[at + k - 1] = sub[k];
  return paths;
}

// --- what a writer writes ----------------------------------------------------------------

PieceWrites writes_plain(const ShellPiece& /*piece*/) { return PieceWrites::kPlain; }

PieceWrites writes_below(const ShellPiece& /*piece*/) { return PieceWrites::kBelow; }

PieceWrites tar_writes(const ShellPiece& piece) {
  return tar_extracts(piece.words) ? PieceWrites::kBelow : PieceWrites::kNamed;
}

PieceWrites unzip_writes(const ShellPiece& piece) {
  return unzip_extracts(piece.words) ? PieceWrites::kBelow : PieceWrites::kNamed;
}

PieceWrites git_writes(const ShellPiece& piece) {
  const std::shared_ptr<const GitPiece> git = git_piece_of(piece);
  const GitCommand& command = git->judged();
  if (command.words().size() < 2 || command.replaces_work_tree()) return PieceWrites::kBelow;
  return PieceWrites::kNamed;
}

// --- git's own answers -------------------------------------------------------------------

bool git_only_reads_piece(const ShellPiece& piece) {
  return git_piece_of(piece)->judged().only_reads();
}

bool git_may_write_config(const ShellPiece& piece) {
  return git_piece_of(piece)->judged().writes_config_or_hooks();
}

// --- what a piece's words start ----------------------------------------------------------

namespace {

// Which of a program's options give a command it starts (`longs`, `shorts`), and its other
// letters that take a value, which end a group of letters.
struct CommandOptions {
  Names longs;
  std::string_view shorts;
  std::string_view value_letters;
};

// The values of the options of `options` among words[from...]: "--name=VALUE", "--name VALUE"
// (a prefix of two letters or more standing for the name, as getopt reads it), a letter with
// the rest of its group or the next word. A first word without a dash is a group of letters
// whose values are the words after it, in order, when `bundle` (tar's old style).
std::vector<std::string> command_values(const std::vector<std::string>& w, std::size_t from,
                                        const CommandOptions& options, bool bundle = false) {
  std::vector<std::string> out;
  std::size_t next_value = from + 1;  // for the old style: the words the letters take
  for (std::size_t i = from; i < w.size(); ++i) {
    const std::string& word = w[i];
    if (word == "--") break;
    if (word.starts_with("--")) {
      const std::size_t eq = word.find('=');
      const std::string_view name =
          std::string_view(word).substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      if (name.size() < 2) continue;
      for (std::string_view l : options.longs) {
        if (!l.starts_with(name)) continue;
        if (eq != std::string::npos) {
          out.push_back(word.substr(eq + 1));
        } else if (i + 1 < w.size()) {
          out.push_back(w[++i]);
        }
        break;
      }
      continue;
    }
    const bool old_style = bundle && i == from && !word.starts_with('-');
    if (!old_style && (word.size() < 2 || word[0] != '-')) continue;
    for (std::size_t c = old_style ? 0 : 1; c < word.size(); ++c) {
      const bool wanted = options.shorts.find(word[c]) != std::string_view::npos;
      if (!wanted && options.value_letters.find(word[c]) == std::string_view::npos) continue;
      if (old_style) {
        if (next_value < w.size() && wanted) out.push_back(w[next_value]);
        ++next_value;
        continue;
      }
      if (c + 1 < word.size()) {
        if (wanted) out.push_back(word.substr(c + 1));
      } else if (i + 1 < w.size()) {
        if (wanted) out.push_back(w[i + 1]);
        ++i;
      }
      break;
    }
  }
  return out;
}

// The names by which perl and python code reach the programs of the machine, or the names of
// anything at all (eval, a call by name), so that the code could start any program.
bool perl_starts(std::string_view code) {
  static const Names names = {"system", "exec", "qx",  "readpipe", "fork", "syscall",
                              "eval",   "pipe", "IPC", "Proc",     "CORE"};
  for (std::string_view n : names)
    if (has_identifier(code, n)) return true;
  if (code.find('`') != std::string_view::npos) return true;
  for (std::string_view by_name : {"&{", "&$", "*{", "->$"})
    if (code.find(by_name) != std::string_view::npos) return true;
  return has_identifier(code, "open") && code.find('|') != std::string_view::npos;
}

bool python_starts(std::string_view code) {
  static const Names names = {"os",         "subprocess", "pty",
                              "posix",      "ctypes",     "cffi",
                              "importlib",  "runpy",      "multiprocessing",
                              "concurrent", "asyncio",    "__import__",
                              "exec",       "eval",       "compile",
                              "getattr",    "globals",    "locals",
                              "vars",       "breakpoint", "help",
                              "modules",    "builtins",   "webbrowser",
                              "pdb",        "commands",   "popen2"};
  for (std::string_view n : names)
    if (has_identifier(code, n)) return true;
  return code.find("__") != std::string_view::npos;
}

// The code a perl piece runs from its words: -e and -E (alone, glued, or ending a group of
// letters), and what -M and -m put in its "use" line.
std::vector<std::string_view> perl_code(const std::vector<std::string>& w) {
  std::vector<std::string_view> code;
  for (std::size_t i = 1; i < w.size(); ++i) {
    const std::string& word = w[i];
    if (word == "--" || word == "-" || !word.starts_with('-')) break;
    for (std::size_t c = 1; c < word.size(); ++c) {
      const char letter = word[c];
      if (letter == 'e' || letter == 'E' || letter == 'M' || letter == 'm') {
        if (c + 1 < word.size()) {
          code.push_back(std::string_view(word).substr(c + 1));
        } else if (i + 1 < w.size()) {
          code.push_back(w[++i]);
        }
        break;
      }
      // Letters that take the rest of the group.
      if (std::string_view("iIxFdDC").find(letter) != std::string_view::npos) break;
    }
  }
  return code;
}

// The code of python's -c (alone, glued, or ending a group of letters); nothing when it runs
// a file or a module.
std::optional<std::string_view> python_code(const std::vector<std::string>& w) {
  for (std::size_t i = 1; i < w.size(); ++i) {
    const std::string& word = w[i];
    if (word == "--" || word == "-" || !word.starts_with('-') || word.starts_with("--"))
      return std::nullopt;
    for (std::size_t c = 1; c < word.size(); ++c) {
      const char letter = word[c];
      if (letter == 'c') {
        if (c + 1 < word.size()) return std::string_view(word).substr(c + 1);
        if (i + 1 < w.size()) return w[i + 1];
        return std::nullopt;
      }
      if (letter == 'm') return std::nullopt;
      if (letter == 'W' || letter == 'X') {
        if (c + 1 == word.size()) ++i;
        break;
      }
    }
  }
  return std::nullopt;
}

// git's -c KEY=VALUE settings before its subcommand whose value git hands a shell: an alias
// starting with "!", a pager, an editor, the ssh command, ...
void git_setting_commands(const std::vector<std::string>& w, std::vector<std::string>& out) {
  for (std::size_t i = 1; i < w.size() && w[i].starts_with('-'); ++i) {
    if (w[i] == "-C" || w[i] == "--git-dir" || w[i] == "--work-tree" || w[i] == "--namespace") {
      ++i;
      continue;
    }
    if (w[i] != "-c" || i + 1 >= w.size()) continue;
    const std::string& setting = w[++i];
    const std::size_t eq = setting.find('=');
    if (eq == std::string::npos) continue;
    std::string key = setting.substr(0, eq);
    for (char& c : key) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    const std::string value = setting.substr(eq + 1);
    if (key.starts_with("alias.") || key == "credential.helper") {
      if (value.starts_with('!')) out.push_back(value.substr(1));
      continue;
    }
    static const Names commands = {"core.pager",   "core.editor",     "core.sshcommand",
                                   "core.askpass", "sequence.editor", "diff.external",
                                   "gpg.program"};
    static const Names booleans = {"true", "false", "yes", "no", "on", "off", "1", "0", ""};
    if (listed(commands, key) || (key.starts_with("pager.") && !listed(booleans, value)))
      out.push_back(value);
  }
}

// ssh's -o keys whose value is a command (ProxyCommand and the like), and scp's -S program.
void ssh_commands(const std::vector<std::string>& w, bool scp, std::vector<std::string>& out) {
  for (std::size_t i = 1; i < w.size(); ++i) {
    const std::string& word = w[i];
    if (word == "--") break;
    std::string_view value;
    if (word == "-o" && i + 1 < w.size()) {
      value = w[++i];
    } else if (word.starts_with("-o") && word.size() > 2) {
      value = std::string_view(word).substr(2);
    } else {
      if (scp && word == "-S" && i + 1 < w.size()) out.push_back(w[++i]);
      if (scp && word.starts_with("-S") && word.size() > 2) out.push_back(word.substr(2));
      continue;
    }
    const std::size_t end = value.find_first_of(" \t=");
    if (end == std::string_view::npos) continue;
    std::string key(value.substr(0, end));
    for (char& c : key) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (key != "proxycommand" && key != "localcommand" && key != "knownhostscommand") continue;
    const std::size_t start = value.find_first_not_of(" \t=", end);
    if (start != std::string_view::npos) out.emplace_back(value.substr(start));
  }
}

}  // namespace

StartedByWords programs_started_by_words(const ShellPiece& piece) {
  StartedByWords out;
  if (piece.words.empty()) return out;
  const std::string_view name = program(piece);
  const std::vector<std::string>& w = piece.words;
  if (name == "tar") {
    static const CommandOptions tar{{"to-command", "use-compress-program", "info-script",
                                     "new-volume-script", "rsh-command", "rmt-command"},
                                    "IF",
                                    "fCTXbgHKLNV"};
    out.command_lines = command_values(w, 1, tar, true);
    for (const std::string& action :
         command_values(w, 1, CommandOptions{{"checkpoint-action"}, "", ""}))
      if (action.starts_with("exec=")) out.command_lines.push_back(action.substr(5));
  } else if (name == "bsdtar") {
    out.command_lines = command_values(w, 1, {{"use-compress-program"}, "", ""});
  } else if (name == "rsync") {
    out.command_lines = command_values(w, 1, {{"rsh", "rsync-path"}, "e", "BfMT"});
  } else if (name == "sort") {
    out.command_lines = command_values(w, 1, {{"compress-program"}, "", "ktST"});
  } else if (name == "rg") {
    out.command_lines = command_values(w, 1, {{"pre", "hostname-bin"}, "", "EjMmetTABCfgrd"});
  } else if (name == "man") {
    out.command_lines = command_values(w, 1, {{"pager", "browser", "html"}, "PH", "CMSsLmerRE"});
  } else if (name == "zip") {
    out.command_lines = command_values(w, 1, {{"unzip-command"}, "", ""});
    for (std::size_t i = 1; i < w.size(); ++i) {
      if (w[i] == "-TT" && i + 1 < w.size()) out.command_lines.push_back(w[i + 1]);
      if (w[i].starts_with("-TT") && w[i].size() > 3)
        out.command_lines.push_back(w[i].substr(w[i][3] == '=' ? 4 : 3));
    }
  } else if (name == "ssh" || name == "scp") {
    ssh_commands(w, name == "scp", out.command_lines);
  } else if (name == "git") {
    git_setting_commands(w, out.command_lines);
  } else if (name == "make" || name == "gmake") {
    // make code: $(shell ...), and recipes it may add to any target.
    for (std::size_t i = 1; i < w.size() && !out.code; ++i) {
      const std::string& word = w[i];
      if (word == "--") break;
      if ((word.starts_with("--ev") && std::string_view("--eval").starts_with(
                                           std::string_view(word).substr(0, word.find('=')))) ||
          (word.starts_with('-') && !word.starts_with("--") && word.find('E') != std::string::npos))
        out.code = "make's option --eval runs make code, which may start any program";
    }
  } else if (const ProgramRecord* rec = record_of(piece); rec != nullptr && rec->risk == awk_risk) {
    Scanned s = scan_options(program(piece), w, 1, *rec->options);
    std::vector<std::string_view> programs;
    for (const auto& [option, value] : s.values)
      if (option == "e" || option == "source") programs.push_back(value);
    if (programs.empty() && !s.operands.empty() && !has_value(s, {"f", "file"}))
      programs.push_back(s.operands.front());
    for (std::string_view p : programs)
      if (!out.code) out.code = awk_starts(p);
  } else if (name == "sed") {
    const ProgramRecord* rec = program_record(name);
    Scanned s = scan_options("sed", w, 1, *rec->options);
    if (listed(s.flags, "sandbox")) return out;  // sed refuses e, r and w itself
    std::vector<std::string_view> scripts;
    for (const auto& [option, value] : s.values)
      if (option == "e" || option == "expression") scripts.push_back(value);
    if (scripts.empty() && !s.operands.empty() && !has_value(s, {"f", "file"}))
      scripts.push_back(s.operands.front());
    std::vector<std::string> reads;
    for (std::string_view script : scripts) {
      SedScript reading(script, reads, true);
      std::optional<std::string> why = reading.risk();
      if (why && reading.runs()) out.code = std::move(why);
    }
  } else if (name == "perl") {
    for (std::string_view code : perl_code(w))
      if (perl_starts(code))
        out.code = "perl's code can start programs (system, exec, eval, a pipe)";
  } else if (name.starts_with("python")) {
    if (std::optional<std::string_view> code = python_code(w); code && python_starts(*code))
      out.code = std::string(name) + "'s code can start programs (os, subprocess, exec, eval)";
  }
  return out;
}

}  // namespace velmora::perm
