#include "core/perm/shell.h"

#include <array>
#include <cstddef>
#include <optional>
#include <utility>

namespace velmora::perm {
namespace {

constexpr int kMaxScriptDepth = 2;  // -c scripts are opened at depths 0 to 2
constexpr int kMaxNesting = 64;     // compound commands, substitutions and scripts, all told

// A word after quote removal. Expansions stay in the value as written (for the deny rules)
// and make the word inexact.
struct Word {
  std::string value;
  bool exact = true;        // the shell passes exactly `value`
  bool quoted = false;      // some part was quoted or escaped: never a reserved word
  bool assignment = false;  // NAME=... or NAME+=... with an unquoted name, before any quote
};

enum class Tok { kWord, kRedir, kNewline, kSemi, kAmp, kPipe, kAndIf, kOrIf, kLParen, kRParen, kEnd };

struct Token {
  Tok kind = Tok::kEnd;
  Word word;            // kWord
  std::string op;       // kRedir: the operator
  int fd = -1;          // kRedir: the IO number written before it, -1 for none
  bool fd_wide = false;  // kRedir: that number had more than one digit
  bool doubled = false;  // kLParen: directly followed by a second "(" (bash arithmetic)
};

struct Heredoc {
  std::string delimiter;
  bool strip_tabs = false;
  bool quoted = false;
};

// What every reader of one command line shares: the output, the line's exactness and the
// nesting budget.
struct Shared {
  std::vector<ShellPiece>& out;
  bool exact = true;
  int nesting = 0;
};

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool ends_word(char c) {
  return is_blank(c) || c == '\n' || c == ';' || c == '&' || c == '|' || c == '(' || c == ')' ||
         c == '<' || c == '>';
}
bool is_name_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

// NAME or NAME+ (the text in front of an assignment's "=").
bool is_assignment_name(std::string_view s) {
  if (!s.empty() && s.back() == '+') s.remove_suffix(1);
  if (s.empty() || !is_name_start(s[0])) return false;
  for (char c : s)
    if (!is_name_char(c)) return false;
  return true;
}

bool is_assignment_text(std::string_view s) {
  std::size_t eq = s.find('=');
  return eq != std::string_view::npos && is_assignment_name(s.substr(0, eq));
}

// Reserved words of dash or bash: structure at the start of a command.
bool is_reserved(std::string_view v) {
  static constexpr std::array<std::string_view, 21> words = {
      "!",  "{",    "}",    "if",    "then",   "else",     "elif",   "fi",  "while", "until", "do",
      "done", "case", "esac", "for", "select", "function", "coproc", "[[", "]]",    "in"};
  for (std::string_view w : words)
    if (v == w) return true;
  return false;
}

bool is_keyword(const Token& t, std::string_view word) {
  return t.kind == Tok::kWord && !t.word.quoted && t.word.value == word;
}

bool is_wrapper(std::string_view v) {
  static constexpr std::array<std::string_view, 8> words = {
      "env", "command", "exec", "nohup", "time", "nice", "builtin", "xargs"};
  for (std::string_view w : words)
    if (v == w) return true;
  return false;
}

std::string_view after_last_slash(std::string_view v) {
  std::size_t slash = v.rfind('/');
  return slash == std::string_view::npos ? v : v.substr(slash + 1);
}

bool is_shell_name(std::string_view base) {
  return base == "sh" || base == "bash" || base == "dash" || base == "zsh" || base == "ash";
}

// A shell found on the search path or in the system's own folders: a shell word naming a
// file of the workspace ("./sh") could be any program.
bool is_system_shell(std::string_view v) {
  if (v.find('/') == std::string_view::npos) return true;
  for (std::string_view dir : {"/bin/", "/usr/bin/"}) {
    if (v.starts_with(dir) && v.substr(dir.size()).find('/') == std::string_view::npos) return true;
  }
  return false;
}

// "-c", "-lc", "-ec": a single-dash option group ending in the script flag.
bool is_script_flag(std::string_view v) {
  return v.size() >= 2 && v[0] == '-' && v[1] != '-' && v.back() == 'c';
}

// Options that dash and bash both take and that change nothing about what the script runs.
// Not -l: a login shell first runs the profile files, which set PATH and may run anything.
bool is_plain_shell_option(std::string_view v) {
  if (v.size() < 2 || v[0] != '-') return false;
  for (char c : v.substr(1))
    if (c != 'c' && c != 'e' && c != 'x' && c != 'u') return false;
  return true;
}

void split_line(std::string_view text, int script_depth, Shared& shared, bool inexact);

// The lexer over one text; parsers of nested command substitutions read from the same one.
class Reader {
 public:
  Reader(std::string_view in, int script_depth, Shared& shared)
      : in_(in), script_depth_(script_depth), shared_(shared) {}

  Token lex();
  void add_heredoc(Heredoc h) { pending_.push_back(std::move(h)); }
  int script_depth() const { return script_depth_; }
  Shared& shared() { return shared_; }
  void inexact() { shared_.exact = false; }

 private:
  bool at_end() const { return pos_ >= in_.size(); }
  void skip_continuations() {
    while (pos_ + 1 < in_.size() && in_[pos_] == '\\' && in_[pos_ + 1] == '\n') pos_ += 2;
  }
  char next_char() {
    skip_continuations();
    return at_end() ? '\0' : in_[pos_];
  }
  Token read_redirection(int fd, bool wide);
  Word read_word();
  void read_double_quoted(Word& w);
  void read_dollar(Word& w);
  void read_backquoted(Word& w);
  void read_substitution();
  void step_inside_expansion(char c, Word& scratch);
  void scan_arithmetic();
  void scan_braces();
  void skip_parens();
  void read_heredocs();

  std::string_view in_;
  std::size_t pos_ = 0;
  int script_depth_;
  Shared& shared_;
  std::vector<Heredoc> pending_;
};

// Recursive descent over the commands dash and bash read alike: lists, and-or lists,
// pipelines, simple commands, subshells, groups, if, while and until. Anything else, or a
// syntax error, makes the line inexact and the rest is read flat (every run of words between
// operators a piece) so that deny rules still see it.
class Parser {
 public:
  Parser(Reader& r, bool in_substitution, bool inexact)
      : r_(r), in_substitution_(in_substitution), inexact_(inexact) {}

  void run() {
    parse_list();
    if (failed_) recover();
  }

 private:
  Token& peek() {
    if (!ahead_) ahead_ = r_.lex();
    return *ahead_;
  }
  Token take() {
    Token t = std::move(peek());
    ahead_.reset();
    return t;
  }
  void fail() {
    failed_ = true;
    r_.inexact();
  }
  void skip_newlines() {
    while (!failed_ && peek().kind == Tok::kNewline) take();
  }
  static bool is_separator(Tok k) { return k == Tok::kSemi || k == Tok::kAmp || k == Tok::kNewline; }

  void parse_list();
  void parse_compound_list(std::initializer_list<std::string_view> ends, bool paren_ends);
  void expect_keyword(std::string_view word);
  void parse_and_or();
  void parse_pipeline();
  void parse_command();
  void parse_simple_command();
  bool read_redirection(const Token& op, std::vector<ShellRedirection>& redirections,
                        bool& exact);
  void compound_redirections(std::size_t first_piece);
  void recover();
  void finish(std::vector<Word>& words, std::vector<ShellRedirection>& redirections,
              bool prefixed, bool exact);

  Reader& r_;
  bool in_substitution_;
  bool inexact_;
  bool failed_ = false;
  int open_parens_ = 0;
  std::optional<Token> ahead_;
  std::vector<Word> words_;
};

// --- lexer -------------------------------------------------------------------------------

Token Reader::lex() {
  for (;;) {
    skip_continuations();
    if (at_end()) return {};
    char c = in_[pos_];
    if (is_blank(c)) {
      ++pos_;
    } else if (c == '#') {
      while (!at_end() && in_[pos_] != '\n') ++pos_;
    } else {
      break;
    }
  }
  Token t;
  char c = in_[pos_];
  switch (c) {
    case '\n':
      ++pos_;
      read_heredocs();
      t.kind = Tok::kNewline;
      return t;
    case '&':
      ++pos_;
      if (next_char() == '&') {
        ++pos_;
        t.kind = Tok::kAndIf;
      } else if (next_char() == '>') {  // bash: both outputs; dash: background, then ">"
        inexact();
        ++pos_;
        if (next_char() == '>') ++pos_;
        t.kind = Tok::kRedir;
        t.op = ">";
        t.fd = 1;
      } else {
        t.kind = Tok::kAmp;
      }
      return t;
    case '|':
      ++pos_;
      if (next_char() == '|') {
        ++pos_;
        t.kind = Tok::kOrIf;
      } else {
        if (next_char() == '&') {  // bash only
          inexact();
          ++pos_;
        }
        t.kind = Tok::kPipe;
      }
      return t;
    case ';':
      ++pos_;
      if (next_char() == ';' || next_char() == '&') {  // case terminators
        inexact();
        ++pos_;
        if (next_char() == '&') ++pos_;
      }
      t.kind = Tok::kSemi;
      return t;
    case '(':
      ++pos_;
      t.kind = Tok::kLParen;
      t.doubled = next_char() == '(';
      return t;
    case ')':
      ++pos_;
      t.kind = Tok::kRParen;
      return t;
    case '<':
    case '>':
      return read_redirection(-1, false);
    default:
      break;
  }
  t.kind = Tok::kWord;
  t.word = read_word();
  const std::string& v = t.word.value;
  char after = next_char();
  if (!t.word.quoted && !v.empty() && (after == '<' || after == '>') &&
      v.find_first_not_of("0123456789") == std::string::npos) {
    // An IO number: dash reads one digit only, bash any number.
    int fd = v.size() > 1 ? 10 : v[0] - '0';
    return read_redirection(fd, v.size() > 1);
  }
  return t;
}

Token Reader::read_redirection(int fd, bool wide) {
  Token t;
  t.kind = Tok::kRedir;
  t.fd = fd;
  t.fd_wide = wide;
  char c = in_[pos_++];
  char n = next_char();
  if (c == '<') {
    if (n == '<') {
      ++pos_;
      char m = next_char();
      if (m == '-') {
        ++pos_;
        t.op = "<<-";
      } else if (m == '<') {  // bash here-string
        ++pos_;
        inexact();
        t.op = "<";
      } else {
        t.op = "<<";
      }
    } else if (n == '&') {
      ++pos_;
      t.op = "<&";
    } else if (n == '>') {
      ++pos_;
      t.op = "<>";
    } else {
      t.op = "<";
    }
  } else {
    if (n == '>') {
      ++pos_;
      t.op = ">>";
    } else if (n == '&') {
      ++pos_;
      t.op = ">&";
    } else if (n == '|') {
      ++pos_;
      t.op = ">|";
    } else {
      t.op = ">";
    }
  }
  if ((t.op == "<" || t.op == ">") && next_char() == '(') {
    // Process substitution (bash; a syntax error in dash): its commands are pieces.
    inexact();
    std::size_t start = pos_ - 1;
    ++pos_;
    read_substitution();
    Token w;
    w.kind = Tok::kWord;
    w.word.value = std::string(in_.substr(start, pos_ - start));
    w.word.exact = false;
    w.word.quoted = true;
    return w;
  }
  if (t.fd < 0) t.fd = t.op[0] == '<' ? 0 : 1;
  return t;
}

Word Reader::read_word() {
  Word w;
  bool plain = true;  // nothing quoted or expanded yet: an "=" may make an assignment
  bool seen_equals = false;
  bool brace = false;
  for (;;) {
    skip_continuations();
    if (at_end()) break;
    char c = in_[pos_];
    if (ends_word(c)) break;
    switch (c) {
      case '\'': {
        w.quoted = true;
        plain = false;
        std::size_t close = in_.find('\'', pos_ + 1);
        if (close == std::string_view::npos) {
          inexact();  // unclosed quote
          w.exact = false;
          w.value.append(in_.substr(pos_ + 1));
          pos_ = in_.size();
        } else {
          w.value.append(in_.substr(pos_ + 1, close - pos_ - 1));
          pos_ = close + 1;
        }
        break;
      }
      case '"':
        w.quoted = true;
        plain = false;
        ++pos_;
        read_double_quoted(w);
        break;
      case '\\':
        w.quoted = true;
        plain = false;
        if (pos_ + 1 >= in_.size()) {  // a backslash at the very end
          inexact();
          w.exact = false;
          w.value.push_back('\\');
          ++pos_;
        } else {
          w.value.push_back(in_[pos_ + 1]);
          pos_ += 2;
        }
        break;
      case '$':
        plain = false;
        w.exact = false;
        read_dollar(w);
        break;
      case '`':
        plain = false;
        w.exact = false;
        read_backquoted(w);
        break;
      case '*':
      case '?':
      case '[':
      case '~':
        w.exact = false;
        w.value.push_back(c);
        ++pos_;
        break;
      case '{':
      case '}':
        brace = true;
        w.value.push_back(c);
        ++pos_;
        break;
      case '=':
        if (plain && !seen_equals && is_assignment_name(w.value)) w.assignment = true;
        seen_equals = true;
        w.value.push_back(c);
        ++pos_;
        break;
      default:
        w.value.push_back(c);
        ++pos_;
        break;
    }
  }
  // Brace expansion, bash's {fd}>: only a lone "{" or "}" is an ordinary word.
  if (brace && w.value != "{" && w.value != "}") w.exact = false;
  if (brace && (w.value == "{" || w.value == "}") && w.quoted) w.exact = false;
  return w;
}

void Reader::read_double_quoted(Word& w) {
  for (;;) {
    skip_continuations();
    if (at_end()) {
      inexact();
      w.exact = false;
      return;
    }
    char c = in_[pos_];
    if (c == '"') {
      ++pos_;
      return;
    }
    if (c == '\\') {
      char n = pos_ + 1 < in_.size() ? in_[pos_ + 1] : '\0';
      if (n == '$' || n == '`' || n == '"' || n == '\\') {
        w.value.push_back(n);
        pos_ += 2;
      } else {
        w.value.push_back('\\');
        ++pos_;
      }
    } else if (c == '$') {
      w.exact = false;
      read_dollar(w);
    } else if (c == '`') {
      w.exact = false;
      read_backquoted(w);
    } else {
      w.value.push_back(c);
      ++pos_;
    }
  }
}

void Reader::read_dollar(Word& w) {
  std::size_t start = pos_;
  ++pos_;
  char n = next_char();
  if (n == '(') {
    ++pos_;
    if (next_char() != '(') {
      read_substitution();
    } else if (shared_.nesting >= kMaxNesting) {
      inexact();
      skip_parens();
    } else {
      ++pos_;
      ++shared_.nesting;
      scan_arithmetic();
      --shared_.nesting;
    }
  } else if (n == '{') {
    ++pos_;
    if (shared_.nesting >= kMaxNesting) {
      inexact();
      std::size_t close = in_.find('}', pos_);
      pos_ = close == std::string_view::npos ? in_.size() : close + 1;
    } else {
      ++shared_.nesting;
      scan_braces();
      --shared_.nesting;
    }
  }
  w.value.append(in_.substr(start, pos_ - start));
}

// After "$(" or "<(": the commands up to the matching ")", parsed as pieces of their own.
void Reader::read_substitution() {
  inexact();
  if (shared_.nesting >= kMaxNesting) {
    skip_parens();
    return;
  }
  ++shared_.nesting;
  Parser inner(*this, true, true);
  inner.run();
  --shared_.nesting;
}

// Past the ")" matching an already opened "(", without parsing (nesting too deep).
void Reader::skip_parens() {
  int depth = 1;
  while (!at_end()) {
    char c = in_[pos_];
    if (c == '\\') {
      pos_ += 2;
    } else if (c == '\'' || c == '"') {
      std::size_t close = in_.find(c, pos_ + 1);
      pos_ = close == std::string_view::npos ? in_.size() : close + 1;
    } else {
      ++pos_;
      if (c == '(') ++depth;
      if (c == ')' && --depth == 0) return;
    }
  }
  if (pos_ > in_.size()) pos_ = in_.size();
}

// One step over the text of an arithmetic or parameter expansion at `c`: a nested
// expansion or substitution is read (so that its commands are still found), a quoted part or
// an escape is passed over whole, any other character by itself.
void Reader::step_inside_expansion(char c, Word& scratch) {
  if (c == '$') {
    read_dollar(scratch);
  } else if (c == '`') {
    read_backquoted(scratch);
  } else if (c == '"') {
    ++pos_;
    read_double_quoted(scratch);
  } else if (c == '\'') {
    std::size_t close = in_.find('\'', pos_ + 1);
    pos_ = close == std::string_view::npos ? in_.size() : close + 1;
  } else if (c == '\\') {
    pos_ = std::min(in_.size(), pos_ + 2);
  } else {
    ++pos_;
  }
}

// After "$((": up to the matching "))"; command substitutions inside are still parsed.
void Reader::scan_arithmetic() {
  int depth = 0;
  Word scratch;
  for (;;) {
    skip_continuations();
    if (at_end()) {
      inexact();
      return;
    }
    char c = in_[pos_];
    if (c == '(') {
      ++depth;
      ++pos_;
    } else if (c == ')') {
      ++pos_;
      if (depth == 0) {
        if (next_char() == ')') ++pos_;
        return;
      }
      --depth;
    } else {
      step_inside_expansion(c, scratch);
    }
  }
}

// After "${": up to its "}"; substitutions inside are still parsed.
void Reader::scan_braces() {
  Word scratch;
  for (;;) {
    skip_continuations();
    if (at_end()) {
      inexact();
      return;
    }
    char c = in_[pos_];
    if (c == '}') {
      ++pos_;
      return;
    }
    step_inside_expansion(c, scratch);
  }
}

// A backquoted command: its text with the backquote escapes undone is a command line of
// its own.
void Reader::read_backquoted(Word& w) {
  std::size_t start = pos_;
  ++pos_;
  std::string inner;
  bool closed = false;
  while (!at_end()) {
    char c = in_[pos_];
    if (c == '`') {
      ++pos_;
      closed = true;
      break;
    }
    if (c == '\\' && pos_ + 1 < in_.size()) {
      char n = in_[pos_ + 1];
      if (n == '`' || n == '\\' || n == '$') {
        inner.push_back(n);
      } else if (n != '\n') {
        inner.push_back('\\');
        inner.push_back(n);
      }
      pos_ += 2;
      continue;
    }
    inner.push_back(c);
    ++pos_;
  }
  inexact();
  w.value.append(in_.substr(start, pos_ - start));
  if (!closed || shared_.nesting >= kMaxNesting) return;
  ++shared_.nesting;
  split_line(inner, script_depth_, shared_, true);
  --shared_.nesting;
}

// The bodies of the here-documents started on the line just ended: skipped, but an
// unquoted delimiter lets the body's substitutions run, so those are still parsed.
void Reader::read_heredocs() {
  std::vector<Heredoc> docs = std::move(pending_);
  pending_.clear();
  for (const Heredoc& doc : docs) {
    std::size_t body = pos_;
    std::size_t body_end = in_.size();
    std::size_t next = in_.size();
    std::size_t line = pos_;
    while (line < in_.size()) {
      std::size_t nl = in_.find('\n', line);
      std::size_t end = nl == std::string_view::npos ? in_.size() : nl;
      std::string_view text = in_.substr(line, end - line);
      if (doc.strip_tabs) {
        while (!text.empty() && text.front() == '\t') text.remove_prefix(1);
      }
      if (text == doc.delimiter) {
        body_end = line;
        next = nl == std::string_view::npos ? in_.size() : nl + 1;
        break;
      }
      line = nl == std::string_view::npos ? in_.size() : nl + 1;
    }
    if (!doc.quoted) {
      Word scratch;
      pos_ = body;
      while (pos_ < body_end) {
        char c = in_[pos_];
        if (c == '\\') {
          pos_ += 2;
        } else if (c == '$') {
          read_dollar(scratch);
        } else if (c == '`') {
          read_backquoted(scratch);
        } else {
          ++pos_;
        }
      }
    }
    pos_ = std::max(std::min(pos_, in_.size()), next);
  }
}

// --- parser ------------------------------------------------------------------------------

void Parser::parse_list() {
  skip_newlines();
  while (!failed_) {
    Token& t = peek();
    if (t.kind == Tok::kEnd) {
      if (in_substitution_) fail();  // unclosed "$("
      return;
    }
    if (t.kind == Tok::kRParen && in_substitution_) {
      take();
      return;
    }
    parse_and_or();
    if (failed_) return;
    Tok k = peek().kind;
    if (is_separator(k)) {
      take();
      skip_newlines();
    } else if (k != Tok::kEnd && !(k == Tok::kRParen && in_substitution_)) {
      fail();
    }
  }
}

void Parser::parse_compound_list(std::initializer_list<std::string_view> ends, bool paren_ends) {
  skip_newlines();
  int commands = 0;
  while (!failed_) {
    const Token& t = peek();
    if (t.kind == Tok::kEnd || (paren_ends && t.kind == Tok::kRParen)) break;
    bool at_end = false;
    for (std::string_view e : ends)
      if (is_keyword(t, e)) at_end = true;
    if (at_end) break;
    parse_and_or();
    if (failed_) return;
    ++commands;
    if (!is_separator(peek().kind)) break;
    take();
    skip_newlines();
  }
  if (!failed_ && commands == 0) fail();
}

void Parser::expect_keyword(std::string_view word) {
  if (failed_) return;
  if (is_keyword(peek(), word)) {
    take();
  } else {
    fail();
  }
}

void Parser::parse_and_or() {
  parse_pipeline();
  while (!failed_ && (peek().kind == Tok::kAndIf || peek().kind == Tok::kOrIf)) {
    take();
    skip_newlines();
    parse_pipeline();
  }
}

void Parser::parse_pipeline() {
  if (is_keyword(peek(), "!")) {
    take();
    if (is_keyword(peek(), "!")) return fail();
  }
  parse_command();
  while (!failed_ && peek().kind == Tok::kPipe) {
    take();
    skip_newlines();
    if (is_keyword(peek(), "!")) return fail();
    parse_command();
  }
}

void Parser::parse_command() {
  if (failed_) return;
  Shared& shared = r_.shared();
  if (shared.nesting >= kMaxNesting) return fail();
  ++shared.nesting;
  const std::size_t first = shared.out.size();
  Token& t = peek();
  if (t.kind == Tok::kLParen) {
    bool doubled = t.doubled;
    take();
    if (doubled) {
      fail();  // bash arithmetic, dash nested subshells
    } else {
      ++open_parens_;
      parse_compound_list({}, true);
      if (!failed_ && peek().kind == Tok::kRParen) {
        take();
        --open_parens_;
        compound_redirections(first);
      } else {
        fail();
      }
    }
  } else if (t.kind == Tok::kWord && !t.word.quoted && is_reserved(t.word.value)) {
    std::string word = t.word.value;
    if (word == "{") {
      take();
      parse_compound_list({"}"}, false);
      expect_keyword("}");
    } else if (word == "if") {
      take();
      parse_compound_list({"then"}, false);
      expect_keyword("then");
      parse_compound_list({"elif", "else", "fi"}, false);
      while (!failed_ && is_keyword(peek(), "elif")) {
        take();
        parse_compound_list({"then"}, false);
        expect_keyword("then");
        parse_compound_list({"elif", "else", "fi"}, false);
      }
      if (!failed_ && is_keyword(peek(), "else")) {
        take();
        parse_compound_list({"fi"}, false);
      }
      expect_keyword("fi");
    } else if (word == "while" || word == "until") {
      take();
      parse_compound_list({"do"}, false);
      expect_keyword("do");
      parse_compound_list({"done"}, false);
      expect_keyword("done");
    } else {
      fail();  // case, for, bash keywords, or a word out of place
    }
    if (!failed_) compound_redirections(first);
  } else if (t.kind == Tok::kWord || t.kind == Tok::kRedir) {
    parse_simple_command();
  } else {
    fail();
  }
  --shared.nesting;
}

void Parser::compound_redirections(std::size_t first_piece) {
  std::vector<ShellRedirection> redirections;
  bool exact = true;
  while (!failed_ && peek().kind == Tok::kRedir) {
    Token op = take();
    if (!read_redirection(op, redirections, exact)) return fail();
  }
  if (redirections.empty() && exact) return;
  std::vector<ShellPiece>& out = r_.shared().out;
  for (std::size_t i = first_piece; i < out.size(); ++i) {
    out[i].redirections.insert(out[i].redirections.begin(), redirections.begin(),
                               redirections.end());
    if (!exact) out[i].exact = false;
  }
}

bool Parser::read_redirection(const Token& op, std::vector<ShellRedirection>& redirections,
                              bool& exact) {
  if (peek().kind != Tok::kWord) return false;
  Token target = take();
  if (op.fd_wide || !target.word.exact) exact = false;
  if (op.op == "<<" || op.op == "<<-") {
    r_.inexact();  // the program's input is not on the line
    r_.add_heredoc({target.word.value, op.op == "<<-", target.word.quoted});
  }
  if (op.op == "<&" || op.op == ">&") {
    const std::string& v = target.word.value;
    bool dup = !target.word.quoted && v.size() == 1 && (v[0] == '-' || (v[0] >= '0' && v[0] <= '9'));
    if (!dup) exact = false;
  }
  redirections.push_back({op.fd, op.op, target.word.value});
  return true;
}

void Parser::parse_simple_command() {
  std::vector<Word>& words = words_;  // reused: one allocation less per command
  words.clear();
  std::vector<ShellRedirection> redirections;
  bool prefixed = false;
  bool exact = true;
  for (;;) {
    Token& t = peek();
    if (t.kind == Tok::kWord) {
      Word w = std::move(take().word);
      if (words.empty() && w.assignment) {
        prefixed = true;
        if (!w.exact) exact = false;
        continue;
      }
      words.push_back(std::move(w));
    } else if (t.kind == Tok::kRedir) {
      Token op = take();
      if (!read_redirection(op, redirections, exact)) {
        if (!words.empty()) finish(words, redirections, prefixed, false);
        return fail();
      }
    } else if (t.kind == Tok::kLParen) {
      // A function definition, or a syntax error: either way the line is not plain.
      if (!words.empty()) finish(words, redirections, prefixed, false);
      return fail();
    } else {
      break;
    }
  }
  if (words.empty()) {
    r_.inexact();  // assignments or redirections alone change the shell for what follows
    return;
  }
  finish(words, redirections, prefixed, exact);
}

void Parser::recover() {
  std::vector<Word> words;
  std::vector<ShellRedirection> redirections;
  bool prefixed = false;
  int depth = open_parens_;
  auto flush = [&] {
    if (!words.empty()) finish(words, redirections, prefixed, false);
    words.clear();
    redirections.clear();
    prefixed = false;
  };
  for (;;) {
    Token t = take();
    switch (t.kind) {
      case Tok::kEnd:
        flush();
        return;
      case Tok::kRParen:
        flush();
        if (depth == 0 && in_substitution_) return;
        if (depth > 0) --depth;
        break;
      case Tok::kLParen:
        flush();
        ++depth;
        break;
      case Tok::kWord:
        if (words.empty() && !t.word.quoted && is_reserved(t.word.value)) break;
        if (words.empty() && t.word.assignment) {
          prefixed = true;
          break;
        }
        words.push_back(std::move(t.word));
        break;
      case Tok::kRedir: {
        bool exact = false;
        if (peek().kind == Tok::kWord) read_redirection(t, redirections, exact);
        break;
      }
      default:
        flush();
        break;
    }
  }
}

// Turns the words of one simple command into its piece: wrappers and their options
// skipped, a shell's -c script split in its turn.
void Parser::finish(std::vector<Word>& words, std::vector<ShellRedirection>& redirections,
                    bool prefixed, bool exact) {
  for (const Word& w : words)
    if (!w.exact) exact = false;
  std::size_t k = 0;
  bool wrapped = false;
  for (; k < words.size(); ++k) {
    const std::string& v = words[k].value;
    if (is_wrapper(v)) {
      wrapped = true;
      // xargs takes its arguments from input; builtin is a bash builtin and a program
      // name in dash.
      if (v == "xargs" || v == "builtin") exact = false;
    } else if (wrapped && ((!v.empty() && v[0] == '-') || is_assignment_text(v))) {
      prefixed = true;
    } else {
      break;
    }
  }
  Shared& shared = r_.shared();
  if (k == words.size()) {
    k = 0;  // nothing but wrappers: they are the piece, and it asks
    exact = false;
  }
  const Word& command = words[k];
  if (!command.quoted && is_reserved(command.value)) exact = false;
  if (command.value.find_first_of(" \t\n") != std::string::npos) exact = false;

  std::string_view base = after_last_slash(command.value);
  if (is_shell_name(base)) {
    std::size_t flag = words.size();
    bool plain = base != "zsh" && base != "ash" && is_system_shell(command.value);
    for (std::size_t j = k + 1; j < words.size(); ++j) {
      const std::string& v = words[j].value;
      if (v.size() < 2 || v[0] != '-' || v == "--" || v.find('=') != std::string::npos) break;
      if (!is_plain_shell_option(v)) plain = false;
      if (is_script_flag(v)) {
        flag = j;
        break;
      }
    }
    if (flag + 1 < words.size() && r_.script_depth() < kMaxScriptDepth + 1 &&
        shared.nesting < kMaxNesting) {
      const std::size_t first = shared.out.size();
      ++shared.nesting;
      split_line(words[flag + 1].value, r_.script_depth() + 1, shared,
                 inexact_ || !exact || !plain);
      --shared.nesting;
      for (std::size_t i = first; i < shared.out.size(); ++i) {
        ShellPiece& p = shared.out[i];
        p.prefixed = p.prefixed || prefixed;
        p.redirections.insert(p.redirections.begin(), redirections.begin(), redirections.end());
      }
      return;
    }
    if (flag < words.size()) exact = false;  // too deep, or a flag without its script
  }

  ShellPiece piece;
  for (std::size_t i = k; i < words.size(); ++i) {
    if (i > k) piece.text.push_back(' ');
    piece.text += words[i].value;
    piece.words.push_back(std::move(words[i].value));
  }
  piece.redirections = std::move(redirections);
  piece.prefixed = prefixed;
  piece.exact = exact && !inexact_;
  shared.out.push_back(std::move(piece));
}

// A command line (or a script, or a backquoted command) read to its end.
void split_line(std::string_view text, int script_depth, Shared& shared, bool inexact) {
  Reader reader(text, script_depth, shared);
  Parser parser(reader, false, inexact);
  parser.run();
}

}  // namespace

ShellSplit split_shell(std::string_view command) {
  ShellSplit split;
  // Room for a piece per separator up front, rather than moving them all as the list grows.
  std::size_t separators = 0;
  for (char c : command) separators += c == ';' || c == '&' || c == '|' || c == '\n';
  split.pieces.reserve(separators + 1);
  Shared shared{split.pieces};
  // The shell receives the line as a C string: a NUL byte ends it early.
  if (command.find('\0') != std::string_view::npos) shared.exact = false;
  split_line(command, 0, shared, false);
  split.exact = shared.exact;
  return split;
}

std::vector<ShellPiece> split_shell_pieces(std::string_view command) {
  return split_shell(command).pieces;
}

std::vector<std::string> split_shell_command_at(std::string_view text, int depth) {
  std::vector<ShellPiece> pieces;
  Shared shared{pieces};
  split_line(text, depth, shared, false);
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
