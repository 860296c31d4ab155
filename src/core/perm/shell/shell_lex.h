// The lexer of the shell-command reader: one text cut into words (after quote removal),
// operators and redirections by the shell's own lexical rules, with here-document bodies
// passed over at the end of their line. Internal to core/perm.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/perm/shell/shell_piece.h"

namespace velmora::perm::shell_detail {

constexpr int kMaxScriptDepth = 2;  // -c scripts are opened at depths 0 to 2
constexpr int kMaxNesting = 64;     // compound commands, substitutions and scripts, all told

// A word after quote removal. Expansions stay in the value as written (for the deny rules)
// and make the word inexact.
struct Word {
  std::string value;
  Unseen unseen = Unseen::kNone;  // the first part the shell works out, if any
  bool quoted = false;            // some part was quoted or escaped: never a reserved word
  bool assignment = false;        // NAME=... or NAME+=... with an unquoted name, before any quote
  bool glob = false;              // an unquoted "*" or "?": the shell matches it against files
  // It holds "$?", the status of the command before: digits, which only echo and printf
  // may be given unseen (see Parser::finish_command).
  bool status = false;
  std::vector<std::size_t> literal;  // where `value` holds a quoted "*", "?", "[" or "\\"

  // The shell passes exactly `value` (unless `glob`): it works out no part of it.
  bool exact() const { return unseen == Unseen::kNone; }
  bool plain() const { return exact() && !glob && !status; }
  // The shell works out `kind` in the word (the first such part counts).
  void unseen_by(Unseen kind) {
    if (unseen == Unseen::kNone) unseen = kind;
  }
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
  Word word;                // kWord
  std::string op;           // kRedir: the operator
  int fd = -1;              // kRedir: the IO number written before it, -1 for none
  bool fd_wide = false;     // kRedir: that number had more than one digit
  bool doubled = false;     // kLParen: directly followed by a second "(" (bash arithmetic)
  bool herestring = false;  // kRedir: bash's "<<<", kept as "<" with its word as target
  std::size_t begin = 0;    // where the token stands in the reader's text
  std::size_t end = 0;
};

// What a command's standard input carries, as far as the line shows it.
struct Input {
  enum class Kind : std::uint8_t {
    kOutside,  // whatever encloses the command gives it: the line's own input, a group's
    kProgram,  // a program's output or a file, which the line does not show
    kText,     // text on the line, known exactly (`readings`)
    kOnLine,   // made from text on the line in a way the gate cannot follow
  };
  Kind kind = Kind::kOutside;
  bool from_outside = false;          // kProgram: made from what encloses the command gives it
  std::vector<std::string> readings;  // kText: as dash and as bash write it (one when alike)
  std::string origin;                 // kText, kOnLine: the line's text that writes it
  // kProgram: the line's text of the pipeline that writes it, shown (shown()) only when a
  // refusal names it. It lies in the text of the reader that made the input, which outlives
  // it: an input passes only into scripts read inside that text.
  std::string_view program_text;
  std::vector<std::size_t> script_docs;  // here-documents that cat passes on unchanged

  bool on_line() const { return kind == Kind::kText || kind == Kind::kOnLine; }
};

// One input read by several commands (a group's, a script's): text on the line no longer
// reaches any one of them whole.
Input shared_input(const Input& in);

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
  // Commands read so far whose output is made from text on the line (outside substitutions):
  // a compound command that read one writes such text too.
  std::size_t on_line_outputs = 0;
  // Shells read so far that read what encloses them gives them, directly or through another
  // program: a group's or subshell's input redirection reaches them.
  std::size_t outside_shells = 0;
  std::size_t outside_filtered = 0;
  // Bytes of the line's commands inside commands (eval's words, -c scripts, here-documents a
  // shell reads, backquoted commands, what echo writes into a shell, the commands find runs)
  // still to be read again. Each level of such a command reads its text once more, and one
  // inside another is read again for each way down to it: without a bound, a line of nested
  // evals costs far more than its length.
  std::size_t reread_left = 0;

  // The bound on re-reading for a line of `bytes`: a few times its length, as commands nested
  // to the depth the reader opens scripts take.
  void bound_rereading(std::size_t bytes) { reread_left = 4 * bytes + 65536; }

  // Whether `bytes` more may be read again; past the bound, what they run is not read, and
  // no deny rule can be checked on it.
  bool may_reread(std::size_t bytes) {
    if (bytes > reread_left) {
      unreadable_script("the line holds commands inside commands more often than the gate reads");
      return false;
    }
    reread_left -= bytes;
    return true;
  }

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
  // The text between two positions, as written.
  std::string_view text(std::size_t begin, std::size_t end) const {
    begin = std::min(begin, in_.size());
    end = std::clamp(end, begin, in_.size());
    return in_.substr(begin, end - begin);
  }
  // The input of the command whose words are being read: a substitution's commands share it.
  const Input& input() const { return input_ ? *input_ : no_input_; }
  const Input* swap_input(const Input* in) { return std::exchange(input_, in); }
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
  Token lex_token();
  Token read_operator();
  Token read_word_or_number();
  Token read_redirection(int fd, bool wide);
  Word read_word();
  void read_unquoted(char c, Word& w, WordScan& scan);
  void read_single_quoted(Word& w);
  void read_escaped(Word& w);
  void read_double_quoted(Word& w);
  bool read_plain_dollar(Word& w, bool double_quoted);
  bool read_status(Word& w);
  void read_dollar(Word& w);
  Unseen dollar_kind() const;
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
  const Input* input_ = nullptr;
  static inline const Input no_input_{};
};

// Both made by the parser (shell_parse.cc), which the lexer calls back for what it finds
// nested in a word.

// A command line (or a script, or a backquoted command) read to its end; `inexact` marks
// every piece found (a script the gate cannot trust).
// `top`: the command line itself, whose cds of the form `cd DIR &&` are followed exactly.
// `input`: what the text's commands read (a script's shell gives them its own input).
void split_line(std::string_view text, int script_depth, Shared& shared, bool inexact,
                bool top = false, const Input& input = {});

// The commands of a command substitution, read from the reader up to its closing ")".
void parse_substitution(Reader& reader);

}  // namespace velmora::perm::shell_detail
