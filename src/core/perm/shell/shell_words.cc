/*
 * Tests the shell-command reader makes on single words: whether a word is an assignment, a
 * reserved word, a wrapper program that runs another command (and which of its options take a
 * value), a harmless setting, a shell's name or path, or one of a shell's flags. The wrappers live
 * in one static table, and find_wrapper returns the address of an entry, which stays valid for the
 * program's life. A wrapper's option lists are single strings of names, each followed by a blank,
 * and a name is found in them only as a whole name.
 */
#include "core/perm/shell/shell_words.h"

#include <array>

namespace velmora::perm::shell_detail {
namespace {

template <std::size_t N>
bool one_of(std::string_view v, const std::array<std::string_view, N>& words) {
  for (std::string_view w : words)
    if (v == w) return true;
  return false;
}

}  // namespace

bool is_assignment_name(std::string_view s) {
  // A trailing "+" is dropped, so bash's "NAME+=value" counts too: "PATH+" is checked as "PATH".
  if (!s.empty() && s.back() == '+') s.remove_suffix(1);
  if (s.empty() || !is_name_start(s[0])) return false;
  for (char c : s)
    if (!is_name_char(c)) return false;
  return true;
}

bool is_assignment_text(std::string_view s) {
  // The name is what stands before the first "=": "A=b=c" gives "A". "=x" gives an empty name,
  // which is never an assignment.
  std::size_t eq = s.find('=');
  return eq != std::string_view::npos && is_assignment_name(s.substr(0, eq));
}

bool is_reserved(std::string_view v) {
  static constexpr std::array<std::string_view, 21> words = {
      "!",    "{",    "}",    "if",  "then",   "else",     "elif",   "fi", "while", "until", "do",
      "done", "case", "esac", "for", "select", "function", "coproc", "[[", "]]",    "in"};
  // Most command words start with a letter no reserved word starts with: a quick no.
  static constexpr std::array<bool, 256> first_letters = [] {
    std::array<bool, 256> first{};
    for (std::string_view w : words) first[static_cast<unsigned char>(w[0])] = true;
    return first;
  }();
  // The table is filled at compile time from the first byte of each reserved word. An empty word
  // is never reserved.
  if (v.empty() || !first_letters[static_cast<unsigned char>(v[0])]) return false;
  return one_of(v, words);
}

const Wrapper* find_wrapper(std::string_view v) {
  // setsid starts the program in a session of its own, where a terminal's signals do not
  // reach it; stdbuf loads a library into it. timeout only bounds its time (its process
  // group is still found through its parent by the stop that ends a command's tree).
  static constexpr std::array<Wrapper, 11> wrappers = {{
      {"env", "uCS", "--unset --chdir --split-string ", false, false},
      {"command", "", "", false, false},
      {"exec", "a", "", false, false},
      {"nohup", "", "", false, false},
      {"time", "of", "--output --format ", false, false},
      {"nice", "n", "--adjustment ", false, false},
      {"builtin", "", "", false, false},
      {"xargs", "aEIdLnPs",
       "--arg-file --delimiter --max-lines --max-args --max-procs --max-chars "
       "--process-slot-var ",
       false, false},
      {"timeout", "ks", "--kill-after --signal ", true, false, true, "v",
       "--preserve-status --foreground --verbose "},
      {"setsid", "", "", false, true},
      {"stdbuf", "ioe", "--input --output --error ", false, true},
  }};
  // Names are matched exactly, so a path such as "/usr/bin/env" matches no entry.
  for (const Wrapper& w : wrappers)
    if (v == w.name) return &w;
  return nullptr;
}

bool long_option_takes_value(const Wrapper& wrapper, std::string_view option) {
  // An option written with "=" already holds its value, so the next word is not taken as one.
  if (option.find('=') != std::string_view::npos) return false;
  std::size_t at = wrapper.long_values.find(option);
  while (at != std::string_view::npos) {
    std::size_t end = at + option.size();
    // A match counts only as a whole name, starting the list or after a blank and followed by a
    // blank. "--chdir" matches in env's list, but "--ch" does not, since the byte after it is "d".
    if ((at == 0 || wrapper.long_values[at - 1] == ' ') && end < wrapper.long_values.size() &&
        wrapper.long_values[end] == ' ')
      return true;
    // After a partial match the search goes on past it, so a later whole match is still found.
    at = wrapper.long_values.find(option, at + 1);
  }
  return false;
}

namespace {

// Whether `name` is one of the blank-ended names of `list`.
bool in_list(std::string_view list, std::string_view name) {
  for (std::size_t at = list.find(name); at != std::string_view::npos;
       at = list.find(name, at + 1)) {
    const std::size_t end = at + name.size();
    if ((at == 0 || list[at - 1] == ' ') && end < list.size() && list[end] == ' ') return true;
  }
  return false;
}

}  // namespace

bool is_plain_wrapper_option(const Wrapper& wrapper, std::string_view option) {
  // Only wrappers marked plain_options have plain options. A word shorter than two bytes, or one
  // not starting with "-", is never one.
  if (!wrapper.plain_options || option.size() < 2 || option[0] != '-') return false;
  if (option[1] == '-') {
    // A long option is looked up by its name before any "=": "--signal=KILL" looks up "--signal".
    const std::string_view name = option.substr(0, option.find('='));
    return in_list(wrapper.long_values, name) || in_list(wrapper.long_flags, name);
  }
  // A short cluster is read letter by letter. A letter that takes a value ends it, since the rest
  // of the word is that value. A letter that is neither a flag nor a value makes the option not
  // plain.
  for (std::size_t c = 1; c < option.size(); ++c) {
    if (wrapper.short_values.find(option[c]) != std::string_view::npos) return true;
    if (wrapper.short_flags.find(option[c]) == std::string_view::npos) return false;
  }
  return true;
}

bool is_harmless_assignment(std::string_view word) {
  // Never PATH, LD_*, GIT_*, BASH_ENV, ENV, IFS, pagers, editors or *_OPTIONS: those choose
  // the code that runs. PYTHONPATH stays out too: it may point the program at code outside
  // the workspace.
  static constexpr std::array<std::string_view, 11> names = {"CI",
                                                             "LANG",
                                                             "LANGUAGE",
                                                             "TZ",
                                                             "NO_COLOR",
                                                             "FORCE_COLOR",
                                                             "TERM",
                                                             "COLUMNS",
                                                             "RUST_BACKTRACE",
                                                             "PYTHONDONTWRITEBYTECODE",
                                                             "PYTHONUNBUFFERED"};
  std::size_t eq = word.find('=');
  if (eq == std::string_view::npos) return false;
  std::string_view name = word.substr(0, eq);
  // An LC_ name with only capitals after the prefix counts, as in "LC_ALL=C". "LC_all" does not,
  // and "LC_" alone falls through to the list, which lacks it.
  if (name.starts_with("LC_") && name.size() > 3) {
    for (char c : name.substr(3))
      if (!(c >= 'A' && c <= 'Z')) return false;
    return true;
  }
  return one_of(name, names);
}

bool is_shell_name(std::string_view base) {
  return base == "sh" || base == "bash" || base == "dash" || base == "zsh" || base == "ash";
}

bool is_system_shell(std::string_view v) {
  // A bare name counts. A path counts only when it is directly inside /bin or /usr/bin: "/bin/sh"
  // does, but "/bin/x/sh" and "/opt/bin/sh" do not.
  if (v.find('/') == std::string_view::npos) return true;
  for (std::string_view dir : {"/bin/", "/usr/bin/"}) {
    if (v.starts_with(dir) && v.substr(dir.size()).find('/') == std::string_view::npos) return true;
  }
  return false;
}

bool is_script_flag(std::string_view v) {
  // A single-dash cluster ending in "c" takes a script: "-c", "-ec" and "-xc" all count, but "--c"
  // does not.
  return v.size() >= 2 && v[0] == '-' && v[1] != '-' && v.back() == 'c';
}

bool is_plain_shell_option(std::string_view v) {
  if (v.size() < 2 || v[0] != '-') return false;
  // Only the letters c, e, x and u are accepted: "-ex" passes, while "-i" and "-o" fail.
  for (char c : v.substr(1))
    if (c != 'c' && c != 'e' && c != 'x' && c != 'u') return false;
  return true;
}

}  // namespace velmora::perm::shell_detail
