// The parser of the shell-command reader: recursive descent over the commands dash and bash
// read alike, turning each simple command into a piece. Internal to core/perm.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/perm/shell_lex.h"

namespace velmora::perm::shell_detail {

// Lists, and-or lists, pipelines, simple commands, subshells, groups, if, while and until.
// Anything else, or a syntax error, makes the line inexact and the rest is read flat (every
// run of words between operators a piece) so that deny rules still see it.
class Parser {
 public:
  Parser(Reader& r, bool in_substitution, bool inexact, bool top = false)
      : r_(r), in_substitution_(in_substitution), inexact_(inexact), top_(top) {
    if (top_) current_folder_.emplace();
  }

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
  static bool is_separator(Tok k) {
    return k == Tok::kSemi || k == Tok::kAmp || k == Tok::kNewline;
  }

  void parse_list();
  void parse_compound_list(std::initializer_list<std::string_view> ends, bool paren_ends);
  void expect_keyword(std::string_view word);
  void parse_and_or();
  void parse_tracked_and_or();
  void end_and_or(Tok separator, std::size_t first);
  void parse_pipeline();
  void parse_command();
  void parse_subshell();
  void parse_reserved();
  void parse_if();
  void parse_simple_command();
  bool read_redirection(const Token& op, std::vector<ShellRedirection>& redirections, bool& exact);
  void compound_redirections(std::size_t first_piece);
  void recover();
  void recover_word(Token& t, std::vector<Word>& words, bool& prefixed);
  void finish(std::vector<Word>& words, std::vector<ShellRedirection>& redirections, bool prefixed,
              bool exact);
  ShellPiece make_piece(std::vector<Word>& words, std::size_t k,
                        std::vector<ShellRedirection>& redirections, bool prefixed,
                        std::vector<std::string>& settings, bool exact) const;
  std::size_t skip_wrappers(const std::vector<Word>& words, bool& prefixed, bool& exact) const;
  void mark_heredoc_scripts(bool reader);
  void split_eval(const std::vector<Word>& words, std::size_t k);
  void split_nested_script(std::string_view text, const std::vector<ShellRedirection>& redirections,
                           bool prefixed, bool inexact);
  bool split_script(std::vector<Word>& words, std::size_t k,
                    const std::vector<ShellRedirection>& redirections, bool prefixed, bool& exact);
  bool split_piped_script(const std::vector<Word>& words, std::size_t k,
                          const std::vector<ShellRedirection>& redirections, bool prefixed,
                          bool& exact);
  void split_find_commands(const std::vector<Word>& words, std::size_t k, const ShellPiece& find);

  // The simple command a pipeline feeds into the next one.
  struct PipeSource {
    std::size_t piece = 0;              // its index in the output
    std::vector<std::size_t> heredocs;  // here-documents on its standard input
  };

  Reader& r_;
  bool in_substitution_;
  bool inexact_;
  bool failed_ = false;
  int open_parens_ = 0;
  std::optional<Token> ahead_;
  std::vector<Word> words_;
  std::vector<std::string> settings_;  // the assignments in front of the command being read
  std::vector<std::size_t> heredocs_;  // the here-documents on standard input of this command
  bool top_ = false;                   // the reader of the line itself, not of a script
  int compound_depth_ = 0;
  // The cd targets after which the next piece runs, when they are certain (top_ only).
  std::optional<std::vector<std::string>> current_folder_;
  std::optional<PipeSource> last_simple_;  // the last simple command read directly
  bool piped_ = false;                     // standard input is a pipe
  std::optional<PipeSource> pipe_source_;  // and this simple command writes into it
  bool in_exec_ = false;                   // reading a command that find runs
  std::optional<std::size_t> direct_cd_;   // a cd read as a simple command of the line
};

}  // namespace velmora::perm::shell_detail
