#include "core/perm/shell_parse.h"

#include <algorithm>
#include <string>
#include <utility>

#include "core/perm/shell_words.h"

namespace velmora::perm::shell_detail {
namespace {

bool is_keyword(const Token& t, std::string_view word) {
  return t.kind == Tok::kWord && !t.word.quoted && t.word.value == word;
}

// A command that runs text as shell commands: a shell (reading its input when it has no -c
// script) or eval.
bool runs_text(std::string_view command) {
  return command == "eval" || is_shell_name(after_last_slash(command));
}

// The index of the first word after a wrapper's options (and timeout's duration).
std::size_t skip_wrapper_options(const std::vector<Word>& words, std::size_t j,
                                 const Wrapper& wrapper, bool& prefixed) {
  for (; j < words.size(); ++j) {
    const std::string& v = words[j].value;
    if (is_assignment_text(v)) {
      // Only env sets it; after any other wrapper it is the name of a program.
      if (wrapper.name != "env" || !is_harmless_assignment(v)) prefixed = true;
      continue;
    }
    if (v.empty() || v[0] != '-') break;
    prefixed = true;
    if (v == "--") {
      ++j;
      break;
    }
    if (v.size() > 1 && v[1] == '-') {
      if (long_option_takes_value(wrapper, v)) ++j;
      continue;
    }
    // A group of single-letter options: one that takes a value takes the rest of the group,
    // or the next word when it ends the group.
    for (std::size_t c = 1; c < v.size(); ++c) {
      if (wrapper.short_values.find(v[c]) == std::string_view::npos) continue;
      if (c + 1 == v.size()) ++j;
      break;
    }
  }
  if (wrapper.operand && j < words.size()) ++j;
  return std::min(j, words.size());  // an option's value may be missing at the end
}

}  // namespace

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
  Token& t = peek();
  if (t.kind == Tok::kLParen) {
    parse_subshell();
  } else if (t.kind == Tok::kWord && !t.word.quoted && is_reserved(t.word.value)) {
    parse_reserved();
  } else if (t.kind == Tok::kWord || t.kind == Tok::kRedir) {
    parse_simple_command();
  } else {
    fail();
  }
  --shared.nesting;
}

void Parser::parse_subshell() {
  const std::size_t first = r_.shared().out.size();
  bool doubled = take().doubled;
  if (doubled) return fail();  // bash arithmetic, dash nested subshells
  ++open_parens_;
  parse_compound_list({}, true);
  if (failed_ || peek().kind != Tok::kRParen) return fail();
  take();
  --open_parens_;
  compound_redirections(first);
}

void Parser::parse_if() {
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
}

// A compound command opened by a reserved word: a group, if, while or until.
void Parser::parse_reserved() {
  const std::size_t first = r_.shared().out.size();
  std::string word = take().word.value;
  if (word == "{") {
    parse_compound_list({"}"}, false);
    expect_keyword("}");
  } else if (word == "if") {
    parse_if();
  } else if (word == "while" || word == "until") {
    parse_compound_list({"do"}, false);
    expect_keyword("do");
    parse_compound_list({"done"}, false);
    expect_keyword("done");
  } else {
    return fail();  // case, for, bash keywords, or a word out of place
  }
  if (!failed_) compound_redirections(first);
}

void Parser::compound_redirections(std::size_t first_piece) {
  std::vector<ShellRedirection> redirections;
  bool exact = true;
  heredocs_.clear();
  while (!failed_ && peek().kind == Tok::kRedir) {
    Token op = take();
    if (!read_redirection(op, redirections, exact)) return fail();
  }
  if (redirections.empty() && exact) return;
  std::vector<ShellPiece>& out = r_.shared().out;
  bool reader = false;
  for (std::size_t i = first_piece; i < out.size(); ++i) {
    reader = reader || (!out[i].words.empty() && runs_text(out[i].words[0]));
    out[i].redirections.insert(out[i].redirections.begin(), redirections.begin(),
                               redirections.end());
    if (!exact) out[i].exact = false;
  }
  mark_heredoc_scripts(reader);
}

bool Parser::read_redirection(const Token& op, std::vector<ShellRedirection>& redirections,
                              bool& exact) {
  if (peek().kind != Tok::kWord) return false;
  Token target = take();
  if (op.fd_wide || !target.word.plain()) exact = false;
  if (op.op == "<<" || op.op == "<<-") {
    // A quoted delimiter: the body is the program's input as written; an unquoted one
    // expands it.
    if (!target.word.quoted) r_.inexact();
    Heredoc doc;
    doc.delimiter = target.word.value;
    doc.strip_tabs = op.op == "<<-";
    doc.quoted = target.word.quoted;
    std::size_t id = r_.add_heredoc(std::move(doc));
    if (op.fd == 0) heredocs_.push_back(id);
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
  heredocs_.clear();
  for (;;) {
    Token& t = peek();
    if (t.kind == Tok::kWord) {
      Word w = std::move(take().word);
      if (words.empty() && w.assignment) {
        if (!w.plain() || !is_harmless_assignment(w.value)) prefixed = true;
        if (!w.plain()) exact = false;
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

void Parser::recover_word(Token& t, std::vector<Word>& words, bool& prefixed) {
  if (words.empty() && !t.word.quoted && is_reserved(t.word.value)) return;
  if (words.empty() && t.word.assignment) {
    prefixed = true;
    return;
  }
  words.push_back(std::move(t.word));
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
    if (t.kind == Tok::kEnd) return flush();
    if (t.kind == Tok::kWord) {
      recover_word(t, words, prefixed);
    } else if (t.kind == Tok::kRedir) {
      bool exact = false;
      if (peek().kind == Tok::kWord) read_redirection(t, redirections, exact);
    } else {
      flush();
      if (t.kind == Tok::kRParen && depth == 0 && in_substitution_) return;
      if (t.kind == Tok::kRParen && depth > 0) --depth;
      if (t.kind == Tok::kLParen) ++depth;
    }
  }
}

// The index of the command word after the wrappers in front of it and their options.
std::size_t Parser::skip_wrappers(const std::vector<Word>& words, bool& prefixed,
                                  bool& exact) const {
  std::size_t k = 0;
  while (k < words.size()) {
    const Wrapper* wrapper = find_wrapper(words[k].value);
    if (!wrapper) break;
    // xargs takes its arguments from input; builtin is a bash builtin and a program name in
    // dash.
    if (wrapper->name == "xargs" || wrapper->name == "builtin") exact = false;
    if (wrapper->hides) prefixed = true;
    std::size_t next = skip_wrapper_options(words, k + 1, *wrapper, prefixed);
    // bash's exec -a changes the program's own name; dash's exec takes no options.
    if (wrapper->name == "exec" && next > k + 1) exact = false;
    k = next;
  }
  return k;
}

// The here-documents of the command just read, when a shell or eval reads them as script.
void Parser::mark_heredoc_scripts(bool reader) {
  if (reader)
    for (std::size_t id : heredocs_) r_.heredoc_is_script(id);
  heredocs_.clear();
}

// eval runs its arguments, joined by blanks, as a command line: its pieces, inexact, so that
// deny rules see them.
void Parser::split_eval(const std::vector<Word>& words, std::size_t k) {
  Shared& shared = r_.shared();
  if (r_.script_depth() > kMaxScriptDepth || shared.nesting >= kMaxNesting) return;
  std::string script;
  for (std::size_t i = k + 1; i < words.size(); ++i) {
    if (i > k + 1) script.push_back(' ');
    script += words[i].value;
  }
  ++shared.nesting;
  split_line(script, r_.script_depth() + 1, shared, true);
  --shared.nesting;
}

// When words[k] is a shell given a -c script, the script's pieces in place of the shell's.
bool Parser::split_script(std::vector<Word>& words, std::size_t k,
                          const std::vector<ShellRedirection>& redirections, bool prefixed,
                          bool& exact) {
  const Word& command = words[k];
  std::string_view base = after_last_slash(command.value);
  if (!is_shell_name(base)) return false;
  Shared& shared = r_.shared();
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
  for (const Word& w : words)
    if (w.glob) exact = false;
  if (flag + 1 < words.size() && r_.script_depth() < kMaxScriptDepth + 1 &&
      shared.nesting < kMaxNesting) {
    const std::size_t first = shared.out.size();
    ++shared.nesting;
    split_line(words[flag + 1].value, r_.script_depth() + 1, shared, inexact_ || !exact || !plain);
    --shared.nesting;
    for (std::size_t i = first; i < shared.out.size(); ++i) {
      ShellPiece& p = shared.out[i];
      p.prefixed = p.prefixed || prefixed;
      p.redirections.insert(p.redirections.begin(), redirections.begin(), redirections.end());
    }
    return true;
  }
  if (flag < words.size()) exact = false;  // too deep, or a flag without its script
  return false;
}

// Turns the words of one simple command into its piece: wrappers and their options
// skipped, a shell's -c script split in its turn.
void Parser::finish(std::vector<Word>& words, std::vector<ShellRedirection>& redirections,
                    bool prefixed, bool exact) {
  for (const Word& w : words)
    if (!w.exact) exact = false;
  std::size_t k = skip_wrappers(words, prefixed, exact);
  if (k == words.size()) {
    k = 0;  // nothing but wrappers: they are the piece, and it asks
    exact = false;
  }
  const Word& command = words[k];
  if (!command.quoted && is_reserved(command.value)) exact = false;
  if (command.value.find_first_of(" \t\n") != std::string::npos || command.glob) exact = false;
  if (split_script(words, k, redirections, prefixed, exact)) return mark_heredoc_scripts(false);
  mark_heredoc_scripts(runs_text(command.value));
  if (command.value == "eval") {
    exact = false;
    split_eval(words, k);
  }

  ShellPiece piece;
  for (std::size_t i = k; i < words.size(); ++i) {
    if (i > k) piece.text.push_back(' ');
    if (i > k && words[i].glob) piece.globs.push_back({i - k, words[i].pattern()});
    piece.text += words[i].value;
    piece.words.push_back(std::move(words[i].value));
  }
  piece.redirections = std::move(redirections);
  piece.prefixed = prefixed;
  piece.exact = exact && !inexact_ && piece.globs.empty();
  if (!exact || inexact_) piece.globs.clear();
  r_.shared().out.push_back(std::move(piece));
}

void split_line(std::string_view text, int script_depth, Shared& shared, bool inexact) {
  Reader reader(text, script_depth, shared);
  Parser parser(reader, false, inexact);
  parser.run();
}

void parse_substitution(Reader& reader) {
  Parser inner(reader, true, true);
  inner.run();
}

}  // namespace velmora::perm::shell_detail
