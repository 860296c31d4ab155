// The word rules of the shell-command reader: which characters end a word, what is a name,
// an assignment, a reserved word, a wrapper, a shell and a shell's options. Internal to
// core/perm.
#pragma once

#include <string_view>

namespace velmora::perm::shell_detail {

inline bool is_blank(char c) { return c == ' ' || c == '\t'; }

inline bool ends_word(char c) {
  return is_blank(c) || c == '\n' || c == ';' || c == '&' || c == '|' || c == '(' || c == ')' ||
         c == '<' || c == '>';
}

inline bool is_name_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

inline bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

// NAME or NAME+ (the text in front of an assignment's "=").
bool is_assignment_name(std::string_view s);

// NAME=... or NAME+=...
bool is_assignment_text(std::string_view s);

// Reserved words of dash or bash: structure at the start of a command.
bool is_reserved(std::string_view v);

// A word that only starts the program after it, with what its options look like.
struct Wrapper {
  std::string_view name;
  std::string_view short_values;  // single-letter options that take a value
  std::string_view long_values;   // long options that take a value, each followed by a blank
  bool operand = false;           // one word (timeout's duration) comes before the program
  bool hides = false;  // changes how the program runs in a way no rule sees: always prefixed
  // Its options only bound or report how the program runs (timeout's): those it knows,
  // these flags and the options that take a value, leave the program judged as itself.
  bool plain_options = false;
  std::string_view short_flags = {};
  std::string_view long_flags = {};  // each followed by a blank
};

// The wrapper named `v`, or nothing.
const Wrapper* find_wrapper(std::string_view v);

// Whether a long option ("--signal") takes the next word as its value.
bool long_option_takes_value(const Wrapper& wrapper, std::string_view option);

// Whether an option of a wrapper with plain options is one it knows ("-k", "-vs",
// "--signal=KILL", "--foreground"): it leaves the program judged as itself.
bool is_plain_wrapper_option(const Wrapper& wrapper, std::string_view option);

// NAME=value naming a variable that changes no program's choice of code or files: a rule
// may match the command after it. The value must be exact (the caller's check).
bool is_harmless_assignment(std::string_view word);

bool is_shell_name(std::string_view base);

// A shell found on the search path or in the system's own folders: a shell word naming a
// file of the workspace ("./sh") could be any program.
bool is_system_shell(std::string_view v);

// "-c", "-lc", "-ec": a single-dash option group ending in the script flag.
bool is_script_flag(std::string_view v);

// Options that dash and bash both take and that change nothing about what the script runs.
// Not -l: a login shell first runs the profile files, which set PATH and may run anything.
bool is_plain_shell_option(std::string_view v);

}  // namespace velmora::perm::shell_detail
