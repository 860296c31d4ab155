// The lexer of the shell-command reader: one text cut into words (after quote removal),
// operators and redirections by the shell's own lexical rules, with here-document bodies
// passed over at the end of their line. Internal to core/perm.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/perm/shell_piece.h"

namespace velmora::perm::shell_detail {

constexpr int kMaxScriptDepth = 2;  // -c scripts are opened at depths 0 to 2
constexpr int kMaxNesting = 64;     // compound commands, substitutions and scripts, all told

// A word after quote removal. Expansions stay in the value as written (for the deny rules)
// and make the word inexact.
struct Word {
  std::string value;
  bool exact = true;        // the shell passes exactly `value`, unless `glob`
  bool quoted = false;      // some part was quoted or escaped: never a reserved word
  bool assignment = false;  // NAME=... or NAME+=... with an unquoted name, before any quote
  bool glob = false;        // an unquoted "*" or "?": the shell matches it against files
  std::vector<std::size_t> literal;  // where `value` holds a quoted "*", "?", "[" or "\\"

  bool plain() const { return exact && !glob; }
  // The word as a pattern: quoted pattern characters escaped with a backslash.
  std::string pattern() const;
};

// What read_word has seen so far of the unquoted characters that tilde, brace and bracket
// expansion look at.
struct WordScan {
  bool plain = true;  // nothing quoted or expanded yet: an "=" may make an assignment
  bool seen_equals = false;
  bool started = false;     // some character of the word was read
  char previous = 0;        // the previous unquoted character, 0 after a quoted part
  bool brace = false;       // an unquoted "{" or "}"
  bool brace_open = false;  // an unquoted "{"
  bool brace_list = false;  // and after it an unquoted "," or ".."
  std::size_t bracket = std::string::npos;  // where an unquoted "[" stands in the value
};

enum class Tok {
  kWord,
  kRedir,
  kNewline,
  kSemi,
  kAmp,
  kPipe,
  kAndIf,
  kOrIf,
  kLParen,
  kRParen,
  kEnd
};

struct Token {
  Tok kind = Tok::kEnd;
  Word word;             // kWord
  std::string op;        // kRedir: the operator
  int fd = -1;           // kRedir: the IO number written before it, -1 for none
  bool fd_wide = false;  // kRedir: that number had more than one digit
  bool doubled = false;  // kLParen: directly followed by a second "(" (bash arithmetic)
};

struct Heredoc {
  std::string delimiter;
  bool strip_tabs = false;
  bool quoted = false;
  bool read = false;      // its body has been passed
  bool script = false;    // a shell reads the body as its script
  std::string_view body;  // once read
};

// What every reader of one command line shares: the output, the line's exactness and the
// nesting budget.
struct Shared {
  std::vector<ShellPiece>& out;
  bool exact = true;
  int nesting = 0;
  std::size_t step = 0;  // the line's step counter (see ShellPiece::step)
  // Why a script the line feeds a shell cannot be read exactly (the first such reason).
  std::optional<std::string> unreadable = std::nullopt;

  void unreadable_script(std::string why) {
    exact = false;
    if (!unreadable) unreadable = std::move(why);
  }
};

// The pieces from `first` on share one span of steps: they may run at the same time or in
// any order (a pipeline, a loop).
void share_span(Shared& shared, std::size_t first);

// The lexer over one text; parsers of nested command substitutions read from the same one.
class Reader {
 public:
  Reader(std::string_view in, int script_depth, Shared& shared)
      : in_(in), script_depth_(script_depth), shared_(shared) {}

  Token lex();
  // A here-document whose body follows the current line; returns its number.
  std::size_t add_heredoc(Heredoc h) {
    docs_.push_back(std::move(h));
    pending_.push_back(docs_.size() - 1);
    return docs_.size() - 1;
  }
  // The here-document read by a shell as its script: its pieces are found for deny rules.
  void heredoc_is_script(std::size_t id);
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
  void skip_blanks_and_comment();
  bool read_operator(Token& t);
  Token read_word_or_number();
  Token read_redirection(int fd, bool wide);
  Word read_word();
  void read_unquoted(char c, Word& w, WordScan& scan);
  void read_single_quoted(Word& w);
  void read_escaped(Word& w);
  void read_double_quoted(Word& w);
  bool read_plain_dollar(Word& w, bool double_quoted);
  void read_dollar(Word& w);
  void read_backquoted(Word& w);
  void read_substitution();
  void step_inside_expansion(char c, Word& scratch);
  void scan_arithmetic();
  void scan_braces();
  void skip_parens();
  void read_heredocs();
  std::size_t find_heredoc_end(const Heredoc& doc, std::size_t& next) const;
  void scan_heredoc_body(std::size_t end);
  void split_heredoc_script(const Heredoc& doc);

  std::string_view in_;
  std::size_t pos_ = 0;
  int script_depth_;
  Shared& shared_;
  std::vector<Heredoc> docs_;         // every here-document of the text
  std::vector<std::size_t> pending_;  // those whose bodies follow the current line
};

// Both made by the parser (shell_parse.cc), which the lexer calls back for what it finds
// nested in a word.

// A command line (or a script, or a backquoted command) read to its end; `inexact` marks
// every piece found (a script the gate cannot trust).
// `top`: the command line itself, whose cds of the form `cd DIR &&` are followed exactly.
void split_line(std::string_view text, int script_depth, Shared& shared, bool inexact,
                bool top = false);

// The commands of a command substitution, read from the reader up to its closing ")".
void parse_substitution(Reader& reader);

}  // namespace velmora::perm::shell_detail
