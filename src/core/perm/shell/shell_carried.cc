#include "core/perm/shell/shell_parse.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "core/perm/shell/shell_words.h"

namespace velmora::perm::shell_detail {
namespace {

// The text of the line that writes `in`, as a sentence shows it.
std::string written_by(const Input& in) {
  return in.kind == Input::Kind::kProgram ? shown(in.program_text) : in.origin;
}

// Why the script a shell reads from `in`, text of the line it cannot follow, is refused.
std::string fed_script_reason(const Input& in, std::string_view shell) {
  // A here-string or here-document names itself; anything else is the pipeline writing it.
  if (in.origin.starts_with("a "))
    return "the script that " + in.origin + " feeds " + std::string(shell) +
           " cannot be read exactly";
  return "the script that `" + written_by(in) + "` pipes into " + std::string(shell) +
         " cannot be read exactly";
}

// When an xargs stands among the wrappers in front of words[k]: the string it replaces by
// each item of its input, "" when it appends the items instead.
std::optional<std::string> xargs_replace(const std::vector<Word>& words, std::size_t k) {
  std::size_t x = 0;
  while (x < k && words[x].value != "xargs") ++x;
  if (x == k) return std::nullopt;
  std::optional<std::string> replace = "";
  // Only xargs's own options: those of the wrappers it runs are theirs (env -i).
  bool ignored = false;
  const std::size_t end =
      std::min(k, skip_wrapper_options(words, x + 1, *find_wrapper("xargs"), ignored));
  for (std::size_t i = x + 1; i < end; ++i) {
    const std::string& v = words[i].value;
    if (v == "--replace") *replace = "{}";
    if (v.starts_with("--replace=")) *replace = v.substr(10);
    if (v.starts_with("--") && long_option_takes_value(*find_wrapper("xargs"), v)) ++i;
    if (v.size() < 2 || v[0] != '-' || v[1] == '-') continue;
    // A group of single-letter options: -i takes the rest of the group as its string, -I
    // the rest or the next word; any other option with a value ends the group, and takes
    // the next word when it ends the group.
    for (std::size_t c = 1; c < v.size(); ++c) {
      if (v[c] == 'i') *replace = c + 1 < v.size() ? v.substr(c + 1) : "{}";
      if (v[c] == 'I')
        *replace = c + 1 < v.size() ? v.substr(c + 1) : (i + 1 < k ? words[i + 1].value : "");
      if (std::string_view("iIaEdLnPs").find(v[c]) == std::string_view::npos) continue;
      if (v[c] != 'i' && c + 1 == v.size()) ++i;
      break;
    }
  }
  return replace;
}

// Programs that run their arguments as a command (beyond the wrappers skipped in front of a
// command word): given words it did not choose, any of them runs whatever those words name.
bool runs_arguments(std::string_view command) {
  static constexpr std::array<std::string_view, 27> runners = {
      "chroot",  "sudo",     "doas",     "su",       "pkexec",      "runuser", "setpriv",
      "unshare", "nsenter",  "ionice",   "taskset",  "chrt",        "flock",   "watch",
      "strace",  "ltrace",   "valgrind", "fakeroot", "sg",          "setarch", "numactl",
      "busybox", "parallel", "script",   "unbuffer", "systemd-run", "xvfb-run"};
  const std::string_view name = program_name(command);
  return std::find(runners.begin(), runners.end(), name) != runners.end() || is_shell_name(name) ||
         find_wrapper(name) != nullptr;
}

// A command word the shell works out when it runs ("$@", "$1", "$x"), or a program that runs
// such words as its command: what the script runs is named by its arguments.
bool runs_expanded_command(const ShellPiece& piece) {
  auto expanded = [](const std::string& w) { return w.find_first_of("$`") != std::string::npos; };
  if (piece.words.empty()) return false;
  if (expanded(piece.words.front())) return true;
  return runs_arguments(piece.words.front()) &&
         std::any_of(piece.words.begin() + 1, piece.words.end(), expanded);
}

// What the reason of a refusal calls an input of the line.
std::string shown_origin(const Input& in) {
  return in.origin.starts_with("a ") ? in.origin : "`" + written_by(in) + "`";
}

// What a command word leaves for the shell to work out in the program's name itself (the
// part after its last "/"): a variable, a command's output, a pattern, a home folder. A word
// that works out only the folder (`$HOME/bin/tool`) still names its program.
bool names_worked_out_program(const Word& word) {
  if (word.exact() && !word.glob) return false;
  const std::size_t slash = word.value.rfind('/');
  const std::string_view name = slash == std::string::npos
                                    ? std::string_view(word.value)
                                    : std::string_view(word.value).substr(slash + 1);
  return name.find_first_of("$`*?[{~()") != std::string_view::npos;
}

// A file a shell or "." reads its script from that is no file of the workspace: its own input
// or another descriptor, whatever a pipe or another command writes there.
bool is_descriptor_file(std::string_view path) {
  if (path == "/dev/stdin" || path.starts_with("/dev/fd/")) return true;
  return path.starts_with("/proc/") && path.find("/fd/") != std::string_view::npos;
}

// The command script -c (--command) runs, as written: none when the piece gives none.
std::optional<std::size_t> script_command_word(const std::vector<Word>& words, std::size_t k,
                                               std::string& glued) {
  for (std::size_t i = k + 1; i < words.size(); ++i) {
    const std::string& v = words[i].value;
    if (v == "--") return std::nullopt;
    if (v == "--command") return i + 1 < words.size() ? std::optional(i + 1) : std::nullopt;
    if (v.starts_with("--command=")) {
      glued = v.substr(10);
      return i;
    }
    if (v.size() < 2 || v[0] != '-' || v[1] == '-') continue;
    for (std::size_t c = 1; c < v.size(); ++c) {
      if (v[c] == 'c') {
        if (c + 1 < v.size()) {
          glued = v.substr(c + 1);
          return i;
        }
        return i + 1 < words.size() ? std::optional(i + 1) : std::nullopt;
      }
      // Letters that take a value end the group.
      if (std::string_view("EIOBTm").find(v[c]) != std::string_view::npos) {
        if (c + 1 == v.size()) ++i;
        break;
      }
    }
  }
  return std::nullopt;
}
}  // namespace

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
  for (std::size_t i = k + 1; i < words.size(); ++i)
    if (!words[i].plain())
      shared.unreadable_script("eval runs words the shell works out only when it runs");
  std::string script;
  for (std::size_t i = k + 1; i < words.size(); ++i) {
    if (i > k + 1) script.push_back(' ');
    script += words[i].value;
  }
  ++shared.nesting;
  split_line(script, r_.script_depth() + 1, shared, true, false, shared_input(command_input()));
  --shared.nesting;
}

// Commands of the line that the shell or a program runs in a form the gate cannot read as
// pieces: a command word the shell works out, a script read from a descriptor or a
// process substitution, and the scripts of trap and of script -c, split for the deny rules
// (inexact, as eval's words are) where they can be read.
void Parser::check_unread_commands(const std::vector<Word>& words, std::size_t k, bool& exact) {
  if (k >= words.size()) return;
  Shared& shared = r_.shared();
  const Word& command = words[k];
  if (names_worked_out_program(command))
    shared.unreadable_script("the command word " + shown(command.value) +
                             " names a program the shell works out only when it runs");
  const std::string_view name = program_name(command.value);
  const bool sources = command.value == "." || command.value == "source";
  if (sources || is_shell_name(name)) {
    std::size_t operand = k + 1;
    while (operand < words.size() && !sources &&
           (words[operand].value.starts_with('-') || words[operand].value.starts_with('+')))
      ++operand;
    if (operand < words.size()) {
      const Word& file = words[operand];
      const std::string shown_piece = shown(command.value + " " + file.value);
      if (is_descriptor_file(file.value))
        shared.unreadable_script("the script that `" + shown_piece +
                                 "` reads from a descriptor cannot be read exactly");
      else if (file.unseen == Unseen::kCommand && file.value.find("<(") != std::string::npos)
        shared.unreadable_script("the script that `" + shown_piece +
                                 "` reads is another command's output, which cannot be read "
                                 "exactly");
    }
  }
  if (command.value == "trap") {
    exact = false;
    std::size_t action = k + 1;
    if (action < words.size() && words[action].value == "--") ++action;
    // trap ACTION CONDITION...: the action is a script the shell runs later.
    if (action + 1 < words.size() && !words[action].value.starts_with('-'))
      split_inner_script(words[action], "trap's action");
  }
  if (name == "script") {
    std::string glued;
    if (std::optional<std::size_t> at = script_command_word(words, k, glued)) {
      exact = false;
      if (glued.empty()) {
        split_inner_script(words[*at], "the command given to script -c");
      } else {
        Word word = words[*at];
        word.value = glued;
        split_inner_script(word, "the command given to script -c");
      }
    }
  }
}

// A script a command of the line runs later (trap's action, script's command): its pieces,
// inexact, so that deny rules see them; refused when the shell works out part of it.
void Parser::split_inner_script(const Word& script, std::string_view what) {
  Shared& shared = r_.shared();
  if (!script.plain())
    shared.unreadable_script(std::string(what) +
                             " holds something the shell works out only when it runs");
  if (r_.script_depth() > kMaxScriptDepth || shared.nesting >= kMaxNesting) return;
  ++shared.nesting;
  split_line(script.value, r_.script_depth() + 1, shared, true, false, Input{});
  --shared.nesting;
}

// The pieces of a script a shell runs, one level deeper, each carrying what stands in front
// of that shell: its redirections first, and whether anything was skipped before it. Its
// commands read `input`, the shell's.
void Parser::split_nested_script(std::string_view text,
                                 const std::vector<ShellRedirection>& redirections, bool prefixed,
                                 bool inexact, const Input& input) {
  Shared& shared = r_.shared();
  const std::size_t first = shared.out.size();
  ++shared.nesting;
  split_line(text, r_.script_depth() + 1, shared, inexact, false, input);
  --shared.nesting;
  for (std::size_t i = first; i < shared.out.size(); ++i) {
    ShellPiece& p = shared.out[i];
    p.prefixed = p.prefixed || prefixed;
    p.redirections.insert(p.redirections.begin(), redirections.begin(), redirections.end());
  }
}

// When words[k] is a shell given a -c script, the script's pieces in place of the shell's.
bool Parser::split_script(std::vector<Word>& words, std::size_t k,
                          const std::vector<ShellRedirection>& redirections, bool prefixed,
                          bool& exact) {
  const Word& command = words[k];
  std::string_view base = program_name(command.value);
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
  if (flag + 1 < words.size() && !words[flag + 1].plain())
    shared.unreadable_script("the script given to " + command.value +
                             " -c holds something the shell works out only when it runs");
  const bool by_xargs = xargs_replace(words, k).has_value();
  if (by_xargs && flag < words.size()) check_xargs_script(words, k, flag);
  if (flag + 1 < words.size() && r_.script_depth() < kMaxScriptDepth + 1 &&
      shared.nesting < kMaxNesting) {
    // xargs starts its commands with no input of the line's.
    Input input = by_xargs ? Input{} : shared_input(command_input());
    if (by_xargs) input.kind = Input::Kind::kProgram;
    const std::size_t first = shared.out.size();
    split_nested_script(words[flag + 1].value, redirections, prefixed, inexact_ || !exact || !plain,
                        input);
    if (by_xargs) check_xargs_arguments(words, k, flag, first);
    return true;
  }
  if (flag < words.size()) exact = false;  // too deep, or a flag without its script
  return false;
}

// xargs running `SHELL -c` with the script taken from its input (no script word, or one that
// holds the replace string): when that input is text of the line, the script is refused.
void Parser::check_xargs_script(const std::vector<Word>& words, std::size_t k, std::size_t flag) {
  const std::string replace = xargs_replace(words, k).value_or("");
  const bool from_input =
      flag + 1 >= words.size() ||
      (!replace.empty() && words[flag + 1].value.find(replace) != std::string::npos);
  const Input in = command_input();
  const bool program_output = in.kind == Input::Kind::kProgram && !in.program_text.empty();
  if (!from_input || (!in.on_line() && !program_output)) return;
  r_.shared().unreadable_script("the script that xargs gives " + words[k].value + " -c from " +
                                shown_origin(in) + " cannot be read exactly");
}

// xargs builds the command it runs from the words of its input. When that input is text of
// the line, and those words can name the program (xargs is given nothing but wrappers, the
// replace string stands in a wrapper or the command word, or the program runs its arguments
// as a command), the line runs a program the gate cannot name: refused. With no command
// xargs runs echo; given any other program, the words are only its arguments.
void Parser::check_xargs_command(const std::vector<Word>& words, std::size_t k) {
  const std::optional<std::string> replace = xargs_replace(words, k);
  if (!replace) return;
  const Input in = command_input();
  if (!in.on_line()) return;
  std::size_t x = 0;
  while (x < k && words[x].value != "xargs") ++x;
  bool ignored = false;
  const std::size_t start = skip_wrapper_options(words, x + 1, *find_wrapper("xargs"), ignored);
  if (start >= words.size()) return;
  std::string runner = "xargs";
  for (std::size_t i = start; i < k; ++i)
    if (find_wrapper(words[i].value)) runner = words[i].value;
  bool named = false;
  if (replace->empty()) {
    // The words are appended: after the wrappers, or as the arguments of a runner.
    named = k == words.size() ||
            (!is_shell_name(program_name(words[k].value)) && runs_arguments(words[k].value));
    if (k < words.size()) runner = words[k].value;
    // A shell given only options takes a word as its script file, unless a word is an option
    // of its own ("-c sudo" makes the next word its script). With -n, -L or a long input any
    // word may lead a command, and xargs removes quotes: any word that starts with one counts.
    auto option_like = [](const std::string& text) {
      for (std::size_t i = 0; i < text.size(); ++i)
        if ((i == 0 || std::string_view(" \t\n").find(text[i - 1]) != std::string_view::npos) &&
            std::string_view("-+\"'\\").find(text[i]) != std::string_view::npos)
          return true;
      return false;
    };
    if (!named && is_shell_name(program_name(words[k].value)) &&
        std::all_of(
            words.begin() + static_cast<std::ptrdiff_t>(k) + 1, words.end(),
            [](const Word& w) { return w.value.starts_with('-') || w.value.starts_with('+'); }))
      named = in.kind == Input::Kind::kOnLine ||
              std::any_of(in.readings.begin(), in.readings.end(), option_like);
  } else {
    // Each word replaces the string where it stands: in front of the program, in the command
    // word, or among the arguments of a runner.
    for (std::size_t i = start; i <= k && i < words.size(); ++i)
      if (words[i].value.find(*replace) != std::string::npos) named = true;
    if (!named && k < words.size() && !is_shell_name(program_name(words[k].value)) &&
        runs_arguments(words[k].value)) {
      for (std::size_t i = k + 1; i < words.size(); ++i)
        if (words[i].value.find(*replace) != std::string::npos) named = true;
      if (named) runner = words[k].value;
    }
  }
  if (!named) return;
  r_.shared().unreadable_script("the words " + shown_origin(in) + " gives xargs become a command " +
                                runner + " runs");
}

// xargs running `SHELL -c SCRIPT` hands the words of its input to the script as its
// arguments: when that input is text of the line and the script runs its arguments (or
// anything it works out) as a command, the line runs a program the gate cannot name.
void Parser::check_xargs_arguments(const std::vector<Word>& words, std::size_t k, std::size_t flag,
                                   std::size_t first) {
  const std::string replace = xargs_replace(words, k).value_or("");
  bool given = replace.empty();
  for (std::size_t i = flag + 2; i < words.size() && !given; ++i)
    given = words[i].value.find(replace) != std::string::npos;
  const Input in = command_input();
  if (!given || !in.on_line()) return;
  const std::vector<ShellPiece>& out = r_.shared().out;
  if (std::none_of(out.begin() + static_cast<std::ptrdiff_t>(first), out.end(),
                   runs_expanded_command))
    return;
  r_.shared().unreadable_script("the words " + shown_origin(in) +
                                " gives xargs become a command the script of " + words[k].value +
                                " -c runs");
}

// Whether the shell words[k] reads its script from its input: no -c and no script file, or
// -s before the operands. Options that change what it runs clear `plain`.
bool Parser::reads_script_input(const std::vector<Word>& words, std::size_t k, bool& plain) const {
  bool stdin_flag = false;
  for (std::size_t j = k + 1; j < words.size(); ++j) {
    const std::string& v = words[j].value;
    if (v == "--" || v == "-") {
      plain = false;
      return stdin_flag || j + 1 == words.size();
    }
    if (v.size() < 2 || (v[0] != '-' && v[0] != '+')) return stdin_flag;  // the script file
    if (v.find('s') != std::string::npos && v[0] == '-' && v[1] != '-') stdin_flag = true;
    if (!is_plain_shell_option(v)) plain = false;
  }
  return true;
}

// A shell that reads its script from its input. Text of the line the gate knows exactly (what
// echo and printf write, a plain here-string) is split in the shell's place, each reading dash
// and bash would make of it; any other text of the line is refused; a file named on the line
// or a program's output leaves the shell's piece as it is (a here-document passed on by cat
// is split for the deny rules).
bool Parser::split_piped_script(const std::vector<Word>& words, std::size_t k,
                                const std::vector<ShellRedirection>& redirections, bool prefixed,
                                bool& exact) {
  const Word& command = words[k];
  std::string_view base = program_name(command.value);
  if (!is_shell_name(base)) return false;
  bool plain = base != "zsh" && base != "ash" && is_system_shell(command.value);
  if (!reads_script_input(words, k, plain)) return false;
  // xargs gives the shell script files, not its input.
  if (xargs_replace(words, k)) return false;
  using Kind = StdinRedirection::Kind;
  if (stdin_redirection_ && stdin_redirection_->kind != Kind::kHereString) return false;
  Shared& shared = r_.shared();
  const Input in = command_input();
  // A program's output is a script the gate never sees: whatever it names, no deny rule can
  // be checked against it (`awk 'BEGIN{print "sudo id"}' | sh`).
  if (in.kind == Input::Kind::kProgram && !in.program_text.empty()) {
    exact = false;
    shared.unreadable_script(fed_script_reason(in, command.value));
    return false;
  }
  if (!in.on_line()) {
    if (in.kind == Input::Kind::kOutside) ++shared.outside_shells;
    if (in.from_outside) ++shared.outside_filtered;
    if (in.kind != Input::Kind::kOutside || in_exec_) exact = false;
    return false;
  }
  const bool words_exact = exact;
  exact = false;
  if (!in.script_docs.empty()) {
    for (std::size_t id : in.script_docs) r_.heredoc_is_script(id);
    return false;
  }
  // find may start the shell many times, each reading what is left.
  if (in.kind == Input::Kind::kOnLine || in_exec_) {
    shared.unreadable_script(fed_script_reason(in, command.value));
    return false;
  }
  if (r_.script_depth() >= kMaxScriptDepth + 1 || shared.nesting >= kMaxNesting) return false;
  const bool globs = std::any_of(words.begin(), words.end(), [](const Word& w) { return w.glob; });
  // The here-string is the script, not the input of the script's commands.
  std::vector<ShellRedirection> kept;
  for (const ShellRedirection& r : redirections)
    if (!stdin_redirection_ || r.fd != 0) kept.push_back(r);
  // Where dash and bash would write different scripts, each is read and neither is exact.
  const bool differ = in.readings.size() > 1;
  // The script's commands read what is left of it.
  const Input rest = shared_input(in);
  for (const std::string& text : in.readings)
    split_nested_script(text, kept, prefixed, inexact_ || !words_exact || globs || !plain || differ,
                        rest);
  return true;
}

// find runs the commands of -exec, -execdir, -ok and -okdir itself: each is a piece of its
// own, read as a simple command (a shell's -c script is split in its turn). The name find
// puts in place of "{}" is not on the line, nor is the folder -execdir and -okdir run in:
// such a command is inexact. Its descriptors are find's.
void Parser::split_find_commands(const std::vector<Word>& words, std::size_t k,
                                 const ShellPiece& find) {
  Shared& shared = r_.shared();
  for (std::size_t i = k + 1; i < words.size(); ++i) {
    const std::string& action = words[i].value;
    if (action != "-exec" && action != "-execdir" && action != "-ok" && action != "-okdir")
      continue;
    const bool elsewhere = action == "-execdir" || action == "-okdir";
    std::vector<Word> command;
    bool ended = false;
    bool exact = find.exact && !elsewhere;
    std::size_t j = i + 1;
    for (; j < words.size(); ++j) {
      const std::string& v = words[j].value;
      if (v == ";" || (v == "+" && !command.empty() && command.back().value == "{}")) {
        ended = true;
        break;
      }
      // A word that is "{}" alone stands for a name find found below its start points,
      // which the find piece's own checks cover; inside a longer word it is text the
      // program reads in its own way.
      if (v.find("{}") != std::string::npos && (v != "{}" || elsewhere)) exact = false;
      command.push_back(words[j]);
    }
    if (!ended) exact = false;
    std::size_t bytes = 0;
    for (const Word& word : command) bytes += word.value.size() + 1;
    if (!command.empty() && shared.nesting < kMaxNesting && shared.may_reread(bytes)) {
      std::vector<ShellRedirection> redirections = find.redirections;
      const bool outer = in_exec_;
      in_exec_ = true;
      ++shared.nesting;
      finish(command, redirections, find.prefixed, exact);
      --shared.nesting;
      in_exec_ = outer;
    }
    i = j;
  }
}

}  // namespace velmora::perm::shell_detail
