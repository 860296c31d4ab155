#include "core/perm/shell/shell_lex.h"

#include <algorithm>
#include <array>
#include <utility>

#include "core/perm/shell/shell_words.h"

namespace velmora::perm::shell_detail {
namespace {

// Every redirection operator of dash and bash, longer spellings before their prefixes.
constexpr std::array<std::string_view, 10> kRedirectionOps = {"<<<", "<<-", "<<", "<&", "<>",
                                                              "<",   ">>",  ">&", ">|", ">"};

// A character with no meaning to the shell inside a word: neither a word's end, a quote, an
// expansion, nor one that tilde, brace or pattern expansion looks at.
constexpr std::array<bool, 256> kPlainChars = [] {
  std::array<bool, 256> plain{};
  for (int c = 0; c < 256; ++c) plain[static_cast<std::size_t>(c)] = true;
  for (unsigned char c : std::string_view(" \t\n;&|()<>'\"\\$`~*?[{},.=")) plain[c] = false;
  return plain;
}();

bool is_plain_char(char c) { return kPlainChars[static_cast<unsigned char>(c)]; }

// Appends quoted text to a word, noting where it holds pattern characters.
void append_quoted(Word& w, std::string_view text) {
  if (text.find_first_of("*?[\\") == std::string_view::npos) {
    w.value.append(text);
    return;
  }
  for (char c : text) {
    if (c == '*' || c == '?' || c == '[' || c == '\\') w.literal.push_back(w.value.size());
    w.value.push_back(c);
  }
}

}  // namespace

std::string Word::pattern() const {
  std::string out;
  out.reserve(value.size() + literal.size());
  std::size_t next = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (next < literal.size() && literal[next] == i) {
      out.push_back('\\');
      ++next;
    }
    out.push_back(value[i]);
  }
  return out;
}

void Reader::skip_blanks_and_comment() {
  for (;;) {
    skip_continuations();
    if (at_end()) return;
    char c = in_[pos_];
    if (is_blank(c)) {
      ++pos_;
    } else if (c == '#') {
      while (!at_end() && in_[pos_] != '\n') ++pos_;
    } else {
      return;
    }
  }
}

Token Reader::lex() {
  skip_blanks_and_comment();
  const std::size_t begin = pos_;
  Token t = lex_token();
  t.begin = begin;
  t.end = std::min(pos_, in_.size());
  return t;
}

Token Reader::lex_token() {
  if (at_end()) {
    if (!pending_.empty()) inexact();  // a here-document without its body
    return {};
  }
  char c = in_[pos_];
  if (c == '<' || c == '>') return read_redirection(-1, false);
  if (c == '\n' || c == '&' || c == '|' || c == ';' || c == '(' || c == ')') return read_operator();
  return read_word_or_number();
}

// The control operators: newline, "&", "&&", "|", "||", ";", "(", ")", and bash's "&>",
// "|&" and case terminators, which make the line inexact.
Token Reader::read_operator() {
  Token t;
  char c = in_[pos_];
  ++pos_;
  char n = next_char();
  if (c == '\n') {
    read_heredocs();
    t.kind = Tok::kNewline;
  } else if (c == '&' && n == '&') {
    ++pos_;
    t.kind = Tok::kAndIf;
  } else if (c == '&' && n == '>') {  // bash: both outputs; dash: background, then ">"
    inexact();
    ++pos_;
    if (next_char() == '>') ++pos_;
    t.kind = Tok::kRedir;
    t.op = ">";
    t.fd = 1;
  } else if (c == '&') {
    t.kind = Tok::kAmp;
  } else if (c == '|' && n == '|') {
    ++pos_;
    t.kind = Tok::kOrIf;
  } else if (c == '|') {
    if (n == '&') {  // bash only
      inexact();
      ++pos_;
    }
    t.kind = Tok::kPipe;
  } else if (c == ';') {
    if (n == ';' || n == '&') {  // case terminators
      inexact();
      ++pos_;
      if (next_char() == '&') ++pos_;
    }
    t.kind = Tok::kSemi;
  } else if (c == '(') {
    t.kind = Tok::kLParen;
    t.doubled = n == '(';
  } else {
    t.kind = Tok::kRParen;
  }
  return t;
}

Token Reader::read_word_or_number() {
  Token t;
  t.kind = Tok::kWord;
  t.word = read_word();
  const std::string& v = t.word.value;
  char after = next_char();
  if (after == '<' || after == '>') {
    // bash's {NAME}> opens a descriptor and names it; dash passes the word.
    if (!t.word.quoted && v.size() > 2 && v.front() == '{' && v.back() == '}')
      t.word.unseen_by(Unseen::kOther);
  }
  if (!t.word.quoted && !v.empty() && (after == '<' || after == '>') &&
      v.find_first_not_of("0123456789") == std::string::npos) {
    // An IO number: dash reads one digit only, bash any number.
    const int fd = v.size() > 1 ? 10 : v[0] - '0';
    const bool wide = v.size() > 1;
    t = read_redirection(fd, wide);
  }
  return t;  // the only return, of one named token: it is built in the caller's place
}

Token Reader::read_redirection(int fd, bool wide) {
  Token t;
  t.kind = Tok::kRedir;
  t.fd = fd;
  t.fd_wide = wide;
  for (std::string_view op : kRedirectionOps) {
    std::size_t p = pos_;
    bool match = true;
    for (char c : op) {
      while (p + 1 < in_.size() && in_[p] == '\\' && in_[p + 1] == '\n') p += 2;
      if (p >= in_.size() || in_[p] != c) {
        match = false;
        break;
      }
      ++p;
    }
    if (!match) continue;
    pos_ = p;
    t.op = op;
    break;
  }
  if (t.op == "<<<") {  // bash here-string
    inexact();
    t.op = "<";
    t.herestring = true;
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
    w.word.unseen_by(Unseen::kCommand);
    w.word.quoted = true;
    return w;
  }
  if (t.fd < 0) t.fd = t.op[0] == '<' ? 0 : 1;
  return t;
}

Word Reader::read_word() {
  Word w;
  WordScan scan;
  for (;;) {
    skip_continuations();
    if (at_end()) break;
    char c = in_[pos_];
    if (ends_word(c)) break;
    if (c == '\'' || c == '"' || c == '\\' || c == '$' || c == '`') {
      scan.plain = false;
      scan.previous = 0;
    }
    if (c == '\'') {
      read_single_quoted(w);
    } else if (c == '"') {
      w.quoted = true;
      ++pos_;
      read_double_quoted(w);
    } else if (c == '\\') {
      read_escaped(w);
    } else if (c == '$') {
      if (!read_plain_dollar(w, false) && !read_status(w)) {
        w.unseen_by(dollar_kind());
        read_dollar(w);
      }
    } else if (c == '`') {
      w.unseen_by(Unseen::kCommand);
      read_backquoted(w);
    } else if (is_plain_char(c)) {
      // A run of characters that mean nothing to the shell inside a word.
      std::size_t end = pos_ + 1;
      while (end < in_.size() && is_plain_char(in_[end])) ++end;
      w.value.append(in_.substr(pos_, end - pos_));
      scan.previous = in_[end - 1];
      pos_ = end;
    } else {
      read_unquoted(c, w, scan);
      scan.previous = c;
    }
    scan.started = true;
  }
  // A bracket expression needs its closing "]", quoted or not.
  if (scan.bracket != std::string::npos && w.value.find(']', scan.bracket + 1) != std::string::npos)
    w.unseen_by(Unseen::kPattern);
  if (scan.brace && (w.value == "{" || w.value == "}") && w.quoted) w.unseen_by(Unseen::kOther);
  return w;
}

// One unquoted character of a word, with the expansions dash or bash give it: a tilde at the
// word's start (and in bash after "=" or ":" of an assignment-shaped word), bash's brace
// expansion of a list or a sequence, and the pattern characters.
void Reader::read_unquoted(char c, Word& w, WordScan& scan) {
  switch (c) {
    case '~':
      if (!scan.started || (w.assignment && (scan.previous == '=' || scan.previous == ':')))
        w.unseen_by(Unseen::kTilde);
      break;
    case '*':
    case '?':
      w.glob = true;
      break;
    case '[':
      if (scan.bracket == std::string::npos) scan.bracket = w.value.size();
      break;
    case '{':
      scan.brace = scan.brace_open = true;
      break;
    case ',':
      if (scan.brace_open) scan.brace_list = true;
      break;
    case '.':
      if (scan.brace_open && scan.previous == '.') scan.brace_list = true;
      break;
    case '}':
      scan.brace = true;
      if (scan.brace_list) w.unseen_by(Unseen::kBraces);
      break;
    case '=':
      if (scan.plain && !scan.seen_equals && is_assignment_name(w.value)) w.assignment = true;
      scan.seen_equals = true;
      break;
    default:
      break;
  }
  w.value.push_back(c);
  ++pos_;
}

void Reader::read_single_quoted(Word& w) {
  w.quoted = true;
  std::size_t close = in_.find('\'', pos_ + 1);
  if (close == std::string_view::npos) {
    inexact();  // unclosed quote
    w.unseen_by(Unseen::kOther);
    append_quoted(w, in_.substr(pos_ + 1));
    pos_ = in_.size();
  } else {
    append_quoted(w, in_.substr(pos_ + 1, close - pos_ - 1));
    pos_ = close + 1;
  }
}

void Reader::read_escaped(Word& w) {
  w.quoted = true;
  if (pos_ + 1 >= in_.size()) {  // a backslash at the very end
    inexact();
    w.unseen_by(Unseen::kOther);
    w.value.push_back('\\');
    ++pos_;
  } else {
    append_quoted(w, in_.substr(pos_ + 1, 1));
    pos_ += 2;
  }
}

void Reader::read_double_quoted(Word& w) {
  for (;;) {
    skip_continuations();
    if (at_end()) {
      inexact();
      w.unseen_by(Unseen::kOther);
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
        append_quoted(w, in_.substr(pos_ + 1, 1));
        pos_ += 2;
      } else {
        append_quoted(w, "\\");
        ++pos_;
      }
    } else if (c == '$') {
      if (!read_plain_dollar(w, true) && !read_status(w)) {
        w.unseen_by(dollar_kind());
        read_dollar(w);
      }
    } else if (c == '`') {
      w.unseen_by(Unseen::kCommand);
      read_backquoted(w);
    } else {
      append_quoted(w, in_.substr(pos_, 1));
      ++pos_;
    }
  }
}

// A "$" that starts no expansion in either shell: before a blank, the end of the word or of
// the line, or (inside double quotes) the closing quote. Unquoted before a quote it is
// bash's $'...' or $"...", which dash reads otherwise.
bool Reader::read_plain_dollar(Word& w, bool double_quoted) {
  std::size_t after = pos_ + 1;
  while (after + 1 < in_.size() && in_[after] == '\\' && in_[after + 1] == '\n') after += 2;
  const char n = after < in_.size() ? in_[after] : '\0';
  const bool plain = double_quoted ? (n == '"' || is_blank(n) || n == '\n')
                                   : (n == '\0' || is_blank(n) || n == '\n' || n == ';' ||
                                      n == '&' || n == '|' || n == ')' || n == '<' || n == '>');
  if (!plain) return false;
  if (double_quoted) {
    append_quoted(w, "$");
  } else {
    w.value.push_back('$');
  }
  pos_ = after;
  return true;
}

// "$?": the status of the command before, a number from 0 to 255 that neither field
// splitting nor pattern matching changes.
bool Reader::read_status(Word& w) {
  if (pos_ + 1 >= in_.size() || in_[pos_ + 1] != '?') return false;
  w.value.append("$?");
  w.status = true;
  pos_ += 2;
  return true;
}

// What the "$" at the reading position starts: a substitution, an arithmetic expansion, a
// quoting form of bash's, or a parameter.
Unseen Reader::dollar_kind() const {
  std::size_t at = pos_ + 1;
  while (at + 1 < in_.size() && in_[at] == '\\' && in_[at + 1] == '\n') at += 2;
  const char n = at < in_.size() ? in_[at] : '\0';
  if (n == '\'' || n == '"') return Unseen::kOther;
  if (n != '(') return Unseen::kVariable;
  std::size_t second = at + 1;
  while (second + 1 < in_.size() && in_[second] == '\\' && in_[second + 1] == '\n') second += 2;
  return second < in_.size() && in_[second] == '(' ? Unseen::kArithmetic : Unseen::kCommand;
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
  parse_substitution(*this);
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
  // What it writes becomes words, not anyone's input.
  const std::size_t outputs = shared_.on_line_outputs;
  ++shared_.nesting;
  split_line(inner, script_depth_, shared_, true, false, shared_input(input()));
  --shared_.nesting;
  shared_.on_line_outputs = outputs;
}

// Where the body of a here-document ends (its delimiter line, or the end of the text), and
// in `next` where the text after its delimiter line starts.
std::size_t Reader::find_heredoc_end(const Heredoc& doc, std::size_t& next) const {
  next = in_.size();
  std::size_t line = pos_;
  while (line < in_.size()) {
    std::size_t nl = in_.find('\n', line);
    std::size_t end = nl == std::string_view::npos ? in_.size() : nl;
    std::string_view text = in_.substr(line, end - line);
    if (doc.strip_tabs) {
      while (!text.empty() && text.front() == '\t') text.remove_prefix(1);
    }
    if (text == doc.delimiter) {
      next = nl == std::string_view::npos ? in_.size() : nl + 1;
      return line;
    }
    line = nl == std::string_view::npos ? in_.size() : nl + 1;
  }
  return in_.size();
}

// An unquoted body up to `end`: its substitutions run, so their commands are parsed.
void Reader::scan_heredoc_body(std::size_t end) {
  Word scratch;
  while (pos_ < end) {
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

// The bodies of the here-documents started on the line just ended. A quoted delimiter makes
// the body exact input; an unquoted one lets its expansions run, so its substitutions are
// parsed and the input is unknown, unless the body holds nothing the shell expands. A body read by
// a shell is split as its script.
void Reader::read_heredocs() {
  std::vector<std::size_t> ids = std::move(pending_);
  pending_.clear();
  for (std::size_t id : ids) {
    std::size_t next = in_.size();
    std::size_t body_end = find_heredoc_end(docs_[id], next);
    if (next == in_.size() && body_end == in_.size()) inexact();  // no delimiter line
    Heredoc& doc = docs_[id];
    doc.read = true;
    doc.body = in_.substr(pos_, body_end - pos_);
    if (doc.script) {
      split_heredoc_script(doc);
    } else if (!doc.quoted && doc.body.find_first_of("$`\\") != std::string_view::npos) {
      // An unquoted body without "$", a backquote or a backslash is passed as written, as a
      // quoted one is.
      inexact();
      scan_heredoc_body(body_end);
    }
    pos_ = std::max(std::min(pos_, in_.size()), next);
  }
}

void Reader::heredoc_is_script(std::size_t id) {
  inexact();
  Heredoc& doc = docs_[id];
  if (doc.script) return;
  doc.script = true;
  if (doc.read) split_heredoc_script(doc);
}

// A here-document a shell runs: its pieces, inexact, so that deny rules see them. They are
// found after the line that started the document, so when they run is not known.
void Reader::split_heredoc_script(const Heredoc& doc) {
  const std::string_view body = doc.body;
  // An unquoted delimiter: the shell expands the body before the script is read.
  if (!doc.quoted && body.find_first_of("$`\\") != std::string_view::npos)
    shared_.unreadable_script("a here-document fed to a shell holds an expansion");
  if (script_depth_ > kMaxScriptDepth || shared_.nesting >= kMaxNesting) return;
  const std::size_t first = shared_.out.size();
  // The script's commands read the rest of the body, text on the line.
  Input rest;
  rest.kind = Input::Kind::kOnLine;
  rest.origin = "a here-document";
  ++shared_.nesting;
  split_line(body, script_depth_ + 1, shared_, true, false, rest);
  --shared_.nesting;
  for (std::size_t i = first; i < shared_.out.size(); ++i) {
    shared_.out[i].step = 0;
    shared_.out[i].last_step = kNeverEnds;
  }
}

Input shared_input(const Input& in) {
  Input out;
  out.kind = in.on_line() ? Input::Kind::kOnLine : in.kind;
  out.from_outside = in.from_outside;
  out.origin = in.origin;
  out.program_text = in.program_text;
  return out;
}

void share_span(Shared& shared, std::size_t first) {
  std::vector<ShellPiece>& out = shared.out;
  if (first >= out.size()) return;
  std::size_t low = kNeverEnds;
  std::size_t high = shared.step;
  for (std::size_t i = first; i < out.size(); ++i) {
    low = std::min(low, out[i].step);
    high = std::max(high, out[i].last_step);
  }
  for (std::size_t i = first; i < out.size(); ++i) {
    out[i].step = low;
    out[i].last_step = high;
  }
}

}  // namespace velmora::perm::shell_detail
