// The parser of the shell-command reader: recursive descent over the commands dash and bash
// read alike, turning each simple command into a piece (shell_parse.cc), and reading what a
// piece's words carry or start: eval's arguments, a shell's script given with -c or fed on
// its input, the scripts of trap and script -c, the commands xargs builds and find runs
// (shell_carried.cc). Internal to core/perm.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/perm/shell/shell_lex.h"

namespace velmora::perm::shell_detail {

struct Wrapper;

// The index of the first word after a wrapper's options (and timeout's duration), from
// words[j]; sets `prefixed` when an option or setting changes what the program is.
std::size_t skip_wrapper_options(const std::vector<Word>& words, std::size_t j,
                                 const Wrapper& wrapper, bool& prefixed);

// A text of the line shown in a sentence: on one line, and cut when long.
std::string shown(std::string_view text);

// Lists, and-or lists, pipelines, simple commands, subshells, groups, if, while and until.
// Anything else, or a syntax error, makes the line inexact and the rest is read flat (every
// run of words between operators a piece) so that deny rules still see it.
class Parser {
 public:
  Parser(Reader& r, bool in_substitution, bool inexact, bool top = false, Input input = {})
      : r_(r),
        in_substitution_(in_substitution),
        inexact_(inexact),
        top_(top),
        input_(std::move(input)) {
    if (top_) current_folder_.emplace();
  }

  void run() {
    const Input* outer = r_.swap_input(&input_);
    parse_list();
    if (failed_) recover();
    r_.swap_input(outer);
  }

 private:
  Token& peek() {
    if (!ahead_) ahead_ = r_.lex();
    return *ahead_;
  }
  // Passes over the token ahead, without moving it out.
  void skip_token() {
    peek();
    last_end_ = ahead_->end;
    ahead_.reset();
  }
  Token take() {
    Token t = std::move(peek());
    ahead_.reset();
    last_end_ = t.end;
    return t;
  }
  void fail() {
    failed_ = true;
    r_.inexact();
  }
  void skip_newlines() {
    while (!failed_ && peek().kind == Tok::kNewline) skip_token();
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
  // Where a compound command starts: its first piece, its text, and the shells read so far
  // that read what encloses them gives them.
  struct CompoundStart {
    std::size_t piece = 0;
    std::size_t text = 0;
    std::size_t outside_shells = 0;
    std::size_t outside_filtered = 0;
  };

  void parse_command();
  void parse_compound();
  void parse_subshell(const CompoundStart& start);
  void parse_reserved(const CompoundStart& start);
  void parse_if();
  void parse_simple_command();
  bool read_redirection(const Token& op, std::vector<ShellRedirection>& redirections, bool& exact);
  void compound_redirections(const CompoundStart& start);
  void check_compound_input(const CompoundStart& start, std::size_t body_end);
  void recover();
  void recover_word(Token& t, std::vector<Word>& words, bool& prefixed);
  void finish(std::vector<Word>& words, std::vector<ShellRedirection>& redirections, bool prefixed,
              bool exact);
  std::optional<std::size_t> finish_command(std::vector<Word>& words,
                                            std::vector<ShellRedirection>& redirections,
                                            bool prefixed, bool exact);
  Input command_input() const;
  Input simple_output(std::optional<std::size_t> piece, const Input& in, std::size_t outputs) const;
  void make_piece(ShellPiece& piece, std::vector<Word>& words, std::size_t k,
                  std::vector<ShellRedirection>& redirections, bool prefixed,
                  std::vector<std::string>& settings, bool exact) const;
  std::size_t skip_wrappers(const std::vector<Word>& words, bool& prefixed, bool& exact) const;
  void mark_heredoc_scripts(bool reader);
  void split_eval(const std::vector<Word>& words, std::size_t k);
  void check_unread_commands(const std::vector<Word>& words, std::size_t k, bool& exact);
  void split_inner_script(const Word& script, std::string_view what);
  void split_nested_script(std::string_view text, const std::vector<ShellRedirection>& redirections,
                           bool prefixed, bool inexact, const Input& input);
  bool split_script(std::vector<Word>& words, std::size_t k,
                    const std::vector<ShellRedirection>& redirections, bool prefixed, bool& exact);
  void check_xargs_script(const std::vector<Word>& words, std::size_t k, std::size_t flag);
  void check_xargs_command(const std::vector<Word>& words, std::size_t k);
  void check_xargs_arguments(const std::vector<Word>& words, std::size_t k, std::size_t flag,
                             std::size_t first);
  bool split_piped_script(const std::vector<Word>& words, std::size_t k,
                          const std::vector<ShellRedirection>& redirections, bool prefixed,
                          bool& exact);
  bool reads_script_input(const std::vector<Word>& words, std::size_t k, bool& plain) const;
  void split_find_commands(const std::vector<Word>& words, std::size_t k, const ShellPiece& find);

  // The standard input a redirection of the command being read gives it.
  struct StdinRedirection {
    enum class Kind : std::uint8_t { kFile, kHereDocument, kHereString };
    Kind kind = Kind::kFile;
    Word word;  // kHereString: the word it feeds, with a newline added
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
  std::size_t last_end_ = 0;  // where the last token taken ends
  Input input_;               // what the command being read gets from its context
  // What the command just read writes: kind kProgram unless it writes text of the line.
  Input output_;
  std::optional<StdinRedirection> stdin_redirection_;  // of the command being read
  bool in_exec_ = false;                               // reading a command that find runs
  std::optional<std::size_t> direct_cd_;               // a cd read as a simple command of the line
};

}  // namespace velmora::perm::shell_detail
