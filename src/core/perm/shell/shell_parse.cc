#include "core/perm/shell/shell_parse.h"

#include <algorithm>
#include <string>
#include <tuple>
#include <utility>

#include "core/perm/shell/shell_printf.h"
#include "core/perm/shell/shell_words.h"

namespace velmora::perm::shell_detail {
namespace {

// The cds of one chain whose folder the pieces after them know exactly.
constexpr std::size_t kMaxFollowedCds = 64;

bool is_keyword(const Token& t, std::string_view word) {
  return t.kind == Tok::kWord && !t.word.quoted && t.word.value == word;
}

// A command that runs text as shell commands: a shell (reading its input when it has no -c
// script) or eval.
bool runs_text(std::string_view command) {
  return command == "eval" || is_shell_name(program_name(command));
}
}  // namespace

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
    if (!is_plain_wrapper_option(wrapper, v)) prefixed = true;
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

// A text of the line shown in a sentence: on one line, and cut when long.
// Every command names its output so (for a shell that might read it): one copy, no growth.
std::string shown(std::string_view text) {
  constexpr std::size_t kLongest = 72;
  std::size_t keep = text.size();
  if (keep > kLongest) {
    keep = kLongest;  // and the rest of a character cut there
    while (keep < text.size() && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) ++keep;
  }
  std::string out;
  out.reserve(keep + 3);
  out.assign(text.substr(0, keep));
  for (char& c : out)
    if (c == '\n' || c == '\t') c = ' ';
  if (keep < text.size()) out += "...";
  return out;
}

void Parser::parse_list() {
  skip_newlines();
  while (!failed_) {
    Token& t = peek();
    if (t.kind == Tok::kEnd) {
      if (in_substitution_) fail();  // unclosed "$("
      return;
    }
    if (t.kind == Tok::kRParen && in_substitution_) {
      skip_token();
      return;
    }
    const std::size_t first = r_.shared().out.size();
    if (top_ && compound_depth_ == 0) {
      parse_tracked_and_or();
    } else {
      parse_and_or();
    }
    if (failed_) return;
    Tok k = peek().kind;
    if (is_separator(k)) {
      skip_token();
      end_and_or(k, first);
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
    const std::size_t first = r_.shared().out.size();
    parse_and_or();
    if (failed_) return;
    ++commands;
    Tok k = peek().kind;
    if (!is_separator(k)) break;
    skip_token();
    end_and_or(k, first);
    skip_newlines();
  }
  if (!failed_ && commands == 0) fail();
}

void Parser::expect_keyword(std::string_view word) {
  if (failed_) return;
  if (is_keyword(peek(), word)) {
    skip_token();
  } else {
    fail();
  }
}

// After an and-or list: the next one starts a step later; one sent to the background may
// still run during everything that follows.
void Parser::end_and_or(Tok separator, std::size_t first) {
  Shared& shared = r_.shared();
  if (separator == Tok::kAmp) {
    for (std::size_t i = first; i < shared.out.size(); ++i) shared.out[i].last_step = kNeverEnds;
  }
  ++shared.step;
}

void Parser::parse_and_or() {
  parse_pipeline();
  while (!failed_ && (peek().kind == Tok::kAndIf || peek().kind == Tok::kOrIf)) {
    skip_token();
    ++r_.shared().step;
    skip_newlines();
    parse_pipeline();
  }
}

namespace {

bool changes_folder(const ShellPiece& piece) {
  const std::string_view name = program(piece);
  return name == "cd" || name == "chdir" || name == "pushd" || name == "popd";
}

}  // namespace

// An and-or list of the line itself, outside any compound command: `cd DIR && ...` makes
// the folder of what follows in the list certain (the cd had to succeed). Any other cd,
// an "||", and the end of a list that changed folder make it uncertain from there on; so
// does a chain longer than the gate follows (every piece carries its chain, and the gate
// asks about a line whose cds reach more folders than that anyway).
void Parser::parse_tracked_and_or() {
  std::vector<ShellPiece>& out = r_.shared().out;
  // current_folder_ is the chain itself, grown and cut in place. Until a cd changes it, it is
  // still the folder the list started in: an "||" that cuts it first sets that one aside.
  std::optional<std::vector<std::string>> at_start;
  bool changed = false;
  for (;;) {
    const std::size_t first = out.size();
    direct_cd_.reset();
    parse_pipeline();
    if (failed_) return;
    const Tok next = peek().kind;
    bool any_cd = false;
    for (std::size_t i = first; i < out.size(); ++i) any_cd = any_cd || changes_folder(out[i]);
    const bool direct = direct_cd_ && *direct_cd_ == first && out.size() == first + 1;
    changed = changed || any_cd;
    if (direct && next == Tok::kAndIf && current_folder_ &&
        current_folder_->size() < kMaxFollowedCds) {
      current_folder_->push_back(out[first].words[1]);
    } else if (any_cd || next == Tok::kOrIf) {
      if (!changed && current_folder_) at_start = std::move(current_folder_);
      current_folder_.reset();
      if (any_cd && !direct) {
        for (std::size_t i = first; i < out.size(); ++i) out[i].folder_known = false;
      }
    }
    if (next != Tok::kAndIf && next != Tok::kOrIf) break;
    skip_token();
    ++r_.shared().step;
    skip_newlines();
  }
  if (changed) {
    current_folder_.reset();
  } else if (at_start) {
    current_folder_ = std::move(at_start);
  }
}

void Parser::parse_pipeline() {
  Shared& shared = r_.shared();
  const std::size_t first = shared.out.size();
  // The pipeline's own input, set aside once a pipe gives an element another.
  Input outer;
  if (is_keyword(peek(), "!")) {
    skip_token();
    if (is_keyword(peek(), "!")) return fail();
  }
  const std::size_t begin = peek().begin;
  // Text of the line that an element writes is named by the pipeline up to it (and by the
  // pipeline that fed its first element, when that wrote text of the line too).
  auto name_output = [&](bool first_element) {
    // A program's output is named by the pipeline that writes it, for a refusal of a shell
    // that reads it as its script.
    if (output_.kind == Input::Kind::kProgram) output_.program_text = r_.text(begin, last_end_);
    if (!output_.on_line()) return;
    std::string origin = shown(r_.text(begin, last_end_));
    if (first_element && input_.on_line() && output_.kind == Input::Kind::kOnLine &&
        !input_.origin.starts_with("a "))
      origin = shown(input_.origin + " | " + origin);
    output_.origin = std::move(origin);
  };
  parse_command();
  name_output(true);
  bool several = false;
  while (!failed_ && peek().kind == Tok::kPipe) {
    skip_token();
    // What this element reads is what the one before wrote.
    if (!several) outer = std::move(input_);
    several = true;
    input_ = std::move(output_);
    output_ = {};
    skip_newlines();
    if (is_keyword(peek(), "!")) {
      input_ = std::move(outer);
      return fail();
    }
    parse_command();
    name_output(false);
  }
  if (several) {
    input_ = std::move(outer);
    share_span(shared, first);
  }
}

void Parser::parse_command() {
  if (failed_) return;
  Shared& shared = r_.shared();
  if (shared.nesting >= kMaxNesting) return fail();
  ++shared.nesting;
  Token& t = peek();
  output_ = {};
  output_.kind = Input::Kind::kProgram;
  const bool compound = t.kind == Tok::kLParen ||
                        (t.kind == Tok::kWord && !t.word.quoted && is_reserved(t.word.value));
  if (compound) {
    parse_compound();
  } else if (t.kind == Tok::kWord || t.kind == Tok::kRedir) {
    parse_simple_command();
  } else {
    fail();
  }
  --shared.nesting;
}

// A group, subshell or loop: what it writes is text of the line when any command inside
// wrote such text.
void Parser::parse_compound() {
  Shared& shared = r_.shared();
  const CompoundStart start{shared.out.size(), peek().begin, shared.outside_shells,
                            shared.outside_filtered};
  const std::size_t outputs = shared.on_line_outputs;
  // Commands inside all read the compound's input: none is sure to read it whole, and what
  // they read depends on a redirection of the compound read after them.
  const Input outer = input_;
  input_ = shared_input(outer);
  if (input_.kind == Input::Kind::kProgram) input_.from_outside = true;
  ++compound_depth_;
  if (peek().kind == Tok::kLParen) {
    parse_subshell(start);
  } else {
    parse_reserved(start);
  }
  --compound_depth_;
  input_ = outer;
  output_ = {};
  output_.kind = shared.on_line_outputs > outputs ? Input::Kind::kOnLine : Input::Kind::kProgram;
  output_.from_outside = outer.kind == Input::Kind::kOutside || outer.from_outside;
}

void Parser::parse_subshell(const CompoundStart& start) {
  const bool doubled = peek().doubled;
  skip_token();
  if (doubled) return fail();  // bash arithmetic, dash nested subshells
  ++open_parens_;
  parse_compound_list({}, true);
  if (failed_ || peek().kind != Tok::kRParen) return fail();
  skip_token();
  --open_parens_;
  compound_redirections(start);
}

void Parser::parse_if() {
  parse_compound_list({"then"}, false);
  expect_keyword("then");
  parse_compound_list({"elif", "else", "fi"}, false);
  while (!failed_ && is_keyword(peek(), "elif")) {
    skip_token();
    parse_compound_list({"then"}, false);
    expect_keyword("then");
    parse_compound_list({"elif", "else", "fi"}, false);
  }
  if (!failed_ && is_keyword(peek(), "else")) {
    skip_token();
    parse_compound_list({"fi"}, false);
  }
  expect_keyword("fi");
}

// A compound command opened by a reserved word: a group, if, while or until.
void Parser::parse_reserved(const CompoundStart& start) {
  const std::size_t first = start.piece;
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
    // Each round runs the condition and the body again, after what came before.
    share_span(r_.shared(), first);
  } else {
    return fail();  // case, for, bash keywords, or a word out of place
  }
  if (!failed_) compound_redirections(start);
}

void Parser::compound_redirections(const CompoundStart& start) {
  const std::size_t first_piece = start.piece;
  const std::size_t body_end = last_end_;
  std::vector<ShellRedirection> redirections;
  bool exact = true;
  heredocs_.clear();
  stdin_redirection_.reset();
  while (!failed_ && peek().kind == Tok::kRedir) {
    Token op = take();
    if (!read_redirection(op, redirections, exact)) return fail();
  }
  if (stdin_redirection_) check_compound_input(start, body_end);
  stdin_redirection_.reset();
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

// A here-string or here-document given to a compound command reaches the shells inside that
// read the compound's input: one reading it through another program, or a here-string at
// all, cannot be read exactly. A here-document a shell reads directly is split as its script
// (mark_heredoc_scripts).
void Parser::check_compound_input(const CompoundStart& start, std::size_t body_end) {
  using Kind = StdinRedirection::Kind;
  const Kind kind = stdin_redirection_->kind;
  if (kind == Kind::kFile) return;
  Shared& shared = r_.shared();
  ++shared.on_line_outputs;  // what the compound writes may be made from that text
  const bool direct = shared.outside_shells > start.outside_shells;
  const bool filtered = shared.outside_filtered > start.outside_filtered;
  if (!filtered && !(direct && kind == Kind::kHereString)) return;
  shared.unreadable_script(std::string("the script that ") +
                           (kind == Kind::kHereString ? "a here-string" : "a here-document") +
                           " feeds `" + shown(r_.text(start.text, body_end)) +
                           "` cannot be read exactly");
}

bool Parser::read_redirection(const Token& op, std::vector<ShellRedirection>& redirections,
                              bool& exact) {
  if (peek().kind != Tok::kWord) return false;
  Token target = take();
  if (op.fd_wide || !target.word.plain()) exact = false;
  if (op.fd == 0) {
    // The last redirection of the input decides what the command reads.
    StdinRedirection in;
    if (op.herestring) {
      in.kind = StdinRedirection::Kind::kHereString;
      in.word = target.word;
    } else if (op.op == "<<" || op.op == "<<-") {
      in.kind = StdinRedirection::Kind::kHereDocument;
    }
    stdin_redirection_ = std::move(in);
  }
  if (op.op == "<<" || op.op == "<<-") {
    // A quoted delimiter: the body is the program's input as written; an unquoted one
    // expands it, which is judged when the body has been read.
    Heredoc doc;
    doc.delimiter = target.word.value;
    doc.strip_tabs = op.op == "<<-";
    doc.quoted = target.word.quoted;
    std::size_t id = r_.add_heredoc(std::move(doc));
    if (op.fd == 0) heredocs_.push_back(id);
  }
  if (op.op == "<&" || op.op == ">&") {
    const std::string& v = target.word.value;
    bool dup =
        !target.word.quoted && v.size() == 1 && (v[0] == '-' || (v[0] >= '0' && v[0] <= '9'));
    if (!dup) exact = false;
  }
  redirections.push_back({op.fd, op.op, target.word.value});
  return true;
}

void Parser::parse_simple_command() {
  std::vector<Word>& words = words_;  // reused: one allocation less per command
  words.clear();
  settings_.clear();
  std::vector<ShellRedirection> redirections;
  bool prefixed = false;
  bool exact = true;
  heredocs_.clear();
  stdin_redirection_.reset();
  for (;;) {
    Token& t = peek();
    if (t.kind == Tok::kWord) {
      Word& w = t.word;  // moved out of the token ahead, which is then passed over
      if (words.empty() && w.assignment) {
        if (!w.plain()) {
          prefixed = true;
          exact = false;
        } else if (w.value.find("+=") < w.value.find('=')) {
          prefixed = true;  // bash appends; dash runs a program of that name
        } else if (!is_harmless_assignment(w.value)) {
          settings_.push_back(std::move(w.value));
        }
      } else {
        words.push_back(std::move(w));
      }
      skip_token();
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
    stdin_redirection_.reset();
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

namespace {

// env's -S (--split-string) with its string among the words in front of the command word:
// env cuts the string into a command by rules of its own.
bool env_splits_string(const std::vector<Word>& words, std::size_t k) {
  bool in_env = false;
  for (std::size_t i = 0; i < k && i < words.size(); ++i) {
    const std::string& v = words[i].value;
    if (!v.starts_with('-')) {
      in_env = program_name(v) == "env";
      continue;
    }
    if (!in_env) continue;
    const bool given = i + 1 < words.size();  // the string in the next word
    if (v.starts_with("--s")) return v.find('=') != std::string::npos || given;
    const std::size_t s = v.starts_with("--") ? std::string::npos : v.find('S');
    if (s != std::string::npos) return s + 1 < v.size() || given;
  }
  return false;
}

}  // namespace

namespace {

// The texts a simple command writes to its standard output, one for each way dash and bash
// write it, when it is echo or printf; `unknown` when it is one of them but the gate cannot
// say what it writes.
struct WrittenTexts {
  bool writer = false;                // echo or printf, whose text is on the line
  std::vector<std::string> readings;  // empty: unknown
};

WrittenTexts written_texts(const ShellPiece& writer) {
  WrittenTexts out;
  const std::vector<std::string>& w = writer.words;
  const std::string_view name = w.empty() ? std::string_view() : std::string_view(w[0]);
  if (name != "echo" && name != "printf") return out;
  out.writer = true;
  if (!writer.exact || writer.prefixed || !writer.globs.empty() || !writer.status_words.empty())
    return out;
  for (const ShellRedirection& r : writer.redirections)
    if (r.fd == 1 || r.op == ">&" || r.op == "<>") return out;  // the pipe may not get it
  const std::vector<std::string> args(w.begin() + 1, w.end());
  for (ShellDialect dialect : {ShellDialect::kDash, ShellDialect::kBash}) {
    std::optional<std::string> text =
        name == "echo" ? echo_output(dialect, args) : printf_output(dialect, args);
    if (!text) {
      out.readings.clear();
      return out;
    }
    if (out.readings.empty() || out.readings.front() != *text) out.readings.push_back(*text);
  }
  return out;
}

}  // namespace

// Turns the words of one simple command into its piece, and notes what it writes.
void Parser::finish(std::vector<Word>& words, std::vector<ShellRedirection>& redirections,
                    bool prefixed, bool exact) {
  Shared& shared = r_.shared();
  const std::size_t outputs = shared.on_line_outputs;
  // Most commands read their context's input: referred to, not copied.
  std::optional<Input> redirected;
  const Input& in = stdin_redirection_ ? redirected.emplace(command_input()) : input_;
  std::vector<std::size_t> docs;
  if (!heredocs_.empty()) docs = heredocs_;
  const std::optional<std::size_t> piece = finish_command(words, redirections, prefixed, exact);
  Input out = simple_output(piece, in, outputs);
  // cat gives a here-document on as it is: a shell it pipes into reads the body.
  if (piece && !docs.empty() && shared.out[*piece].words.size() == 1 &&
      shared.out[*piece].words[0] == std::string_view("cat") && stdin_redirection_ &&
      stdin_redirection_->kind == StdinRedirection::Kind::kHereDocument)
    out.script_docs = std::move(docs);
  if (out.on_line()) ++shared.on_line_outputs;
  output_ = std::move(out);
}

// What a simple command writes, read from `in`: what echo or printf write is text of the
// line (known exactly when the decoder is sure of it); so is what any other program makes
// of text of the line, or what a script or command it runs makes of it (more such commands
// read since `outputs`).
Input Parser::simple_output(std::optional<std::size_t> piece, const Input& in,
                            std::size_t outputs) const {
  Input out;
  out.kind = Input::Kind::kProgram;
  out.from_outside = in.kind == Input::Kind::kOutside || in.from_outside;
  if (piece) {
    WrittenTexts texts = written_texts(r_.shared().out[*piece]);
    if (texts.writer) {
      out.kind = texts.readings.empty() ? Input::Kind::kOnLine : Input::Kind::kText;
      out.readings = std::move(texts.readings);
      return out;
    }
  }
  if (in.on_line() || r_.shared().on_line_outputs > outputs) out.kind = Input::Kind::kOnLine;
  return out;
}

// What the command being read gets on its input: its own redirection's, or its context's.
Input Parser::command_input() const {
  if (!stdin_redirection_) return input_;
  Input in;
  in.kind = Input::Kind::kProgram;
  switch (stdin_redirection_->kind) {
    case StdinRedirection::Kind::kFile:
      break;
    case StdinRedirection::Kind::kHereDocument:
      in.kind = Input::Kind::kOnLine;
      in.origin = "a here-document";
      break;
    case StdinRedirection::Kind::kHereString:
      in.origin = "a here-string";
      in.kind = Input::Kind::kOnLine;
      if (stdin_redirection_->word.plain()) {
        in.kind = Input::Kind::kText;
        in.readings = {stdin_redirection_->word.value + "\n"};
      }
      break;
  }
  return in;
}

namespace {

// A word of a command that the shell works out when it runs, and what it does with it.
using UnseenWord = std::optional<std::pair<std::string, Unseen>>;

// Marks the command inexact when a word (`k` the command word) is not exact, and gives the
// first such word, for the reason that names it.
UnseenWord find_unseen(const std::vector<Word>& words, std::size_t k, bool& exact) {
  UnseenWord unseen;
  for (const Word& w : words) {
    if (w.exact()) continue;
    exact = false;
    if (!unseen) unseen.emplace(w.value, w.unseen);
  }
  // "$?" may stand in echo's and printf's words: text they write, no path, no option that
  // could change what they do. Anywhere else it is a word the shell works out.
  const bool writes_text = k < words.size() && !words[k].quoted &&
                           (words[k].value == "echo" || words[k].value == "printf");
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (!words[i].status || (i > k && writes_text)) continue;
    exact = false;
    if (!unseen) unseen.emplace(words[i].value, Unseen::kVariable);
  }
  return unseen;
}

}  // namespace

// The piece of one simple command (its index), wrappers and their options skipped; none when
// a shell's -c script (or the script it reads) is split in its place. The commands find runs
// are pieces of their own.
std::optional<std::size_t> Parser::finish_command(std::vector<Word>& words,
                                                  std::vector<ShellRedirection>& redirections,
                                                  bool prefixed, bool exact) {
  std::size_t k = skip_wrappers(words, prefixed, exact);
  if (env_splits_string(words, k))
    r_.shared().unreadable_script("env -S makes a command of its string by rules of its own");
  UnseenWord unseen = find_unseen(words, k, exact);
  check_xargs_command(words, k);
  if (k == words.size()) {
    k = 0;  // nothing but wrappers: they are the piece, and it asks
    exact = false;
  }
  // Settings reach whatever the command starts: for a shell's script, find's commands or
  // eval they are as unseen as a wrapper's option.
  std::vector<std::string> settings = std::move(settings_);
  settings_.clear();
  const Word& command = words[k];
  if (!settings.empty() &&
      (runs_text(command.value) || program_name(command.value) == "find" || k > 0))
    prefixed = true;
  if (!command.quoted && is_reserved(command.value)) exact = false;
  if (command.value.find_first_of(" \t\n") != std::string::npos) exact = false;
  if (command.glob) {
    exact = false;
    if (!unseen) unseen.emplace(command.value, Unseen::kPattern);
  }
  if (split_script(words, k, redirections, prefixed, exact) ||
      split_piped_script(words, k, redirections, prefixed, exact)) {
    mark_heredoc_scripts(false);
    return std::nullopt;
  }
  mark_heredoc_scripts(runs_text(command.value));
  if (std::string_view(command.value) == "eval") {
    exact = false;
    split_eval(words, k);
  }
  check_unread_commands(words, k, exact);
  std::vector<Word> find_words;
  if (program_name(command.value) == "find") find_words.assign(words.begin(), words.end());

  Shared& shared = r_.shared();
  const std::size_t index = shared.out.size();
  ShellPiece& piece = shared.out.emplace_back();
  make_piece(piece, words, k, redirections, prefixed, settings, exact);
  if (unseen && !piece.exact) std::tie(piece.unseen_word, piece.unseen) = std::move(*unseen);
  if (!in_exec_) {
    if (compound_depth_ == 0 && piece.words.size() == 2 && changes_folder(piece) &&
        (piece.words[0] == "cd" || piece.words[0] == "chdir") && !piece.words[1].starts_with('-'))
      direct_cd_ = index;
  }
  if (!find_words.empty()) {
    ShellPiece find = shared.out[index];
    find.exact = exact && !inexact_;
    split_find_commands(find_words, k, find);
  }
  return index;
}

// Fills `piece`, made in place in the line's pieces, as the piece of a simple command whose
// command word is words[k], at the line's current step and folder; its words are moved out of
// `words`, its settings out of `settings`.
void Parser::make_piece(ShellPiece& piece, std::vector<Word>& words, std::size_t k,
                        std::vector<ShellRedirection>& redirections, bool prefixed,
                        std::vector<std::string>& settings, bool exact) const {
  std::size_t length = words.size() - k;
  for (std::size_t i = k; i < words.size(); ++i) length += words[i].value.size();
  piece.text.reserve(length);
  piece.words.reserve(words.size() - k);
  for (std::size_t i = k; i < words.size(); ++i) {
    if (i > k) piece.text.push_back(' ');
    if (i > k && words[i].glob) piece.globs.push_back({i - k, words[i].pattern()});
    if (i > k && words[i].status) piece.status_words.push_back(i - k);
    piece.text += words[i].value;
    piece.words.push_back(std::move(words[i].value));
  }
  piece.redirections = std::move(redirections);
  piece.prefixed = prefixed;
  if (!prefixed) piece.settings = std::move(settings);
  piece.exact = exact && !inexact_ && piece.globs.empty();
  if (!exact || inexact_) piece.globs.clear();
  piece.step = piece.last_step = r_.shared().step;
  if (current_folder_) {
    piece.folder_known = true;
    if (!current_folder_->empty()) piece.folder_cds = *current_folder_;
  }
}

void split_line(std::string_view text, int script_depth, Shared& shared, bool inexact, bool top,
                const Input& input) {
  // A script inside the line (every call but the line's own is nested) is its text read
  // again.
  if (shared.nesting > 0 && !shared.may_reread(text.size())) return;
  Reader reader(text, script_depth, shared);
  Parser parser(reader, false, inexact, top, input);
  parser.run();
}

// A substitution's commands read the input of the command whose word holds it; what they
// write becomes words, not anyone's input.
void parse_substitution(Reader& reader) {
  Shared& shared = reader.shared();
  const std::size_t outputs = shared.on_line_outputs;
  Parser inner(reader, true, true, false, shared_input(reader.input()));
  inner.run();
  shared.on_line_outputs = outputs;
}

}  // namespace velmora::perm::shell_detail
