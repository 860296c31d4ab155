/*
 * Predicates on single words that the shell-command reader uses to classify them: assignment names
 * and texts, reserved words, command wrappers, shell program names and paths, and shell option
 * words.
 */
#include "core/perm/shell_words.h"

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
  // A trailing '+' is allowed, as in the name "PATH+" from "PATH+=x".
  if (!s.empty() && s.back() == '+') s.remove_suffix(1);
  if (s.empty() || !is_name_start(s[0])) return false;
  for (char c : s)
    if (!is_name_char(c)) return false;
  return true;
}

bool is_assignment_text(std::string_view s) {
  // Splits at the first '='; for "a=b=c" the name is "a".
  std::size_t eq = s.find('=');
  return eq != std::string_view::npos && is_assignment_name(s.substr(0, eq));
}

bool is_reserved(std::string_view v) {
  static constexpr std::array<std::string_view, 21> words = {
      "!",  "{",    "}",    "if",    "then",   "else",     "elif",   "fi",  "while", "until", "do",
      "done", "case", "esac", "for", "select", "function", "coproc", "[[", "]]",    "in"};
  return one_of(v, words);
}

bool is_wrapper(std::string_view v) {
  static constexpr std::array<std::string_view, 8> words = {
      "env", "command", "exec", "nohup", "time", "nice", "builtin", "xargs"};
  return one_of(v, words);
}

std::string_view after_last_slash(std::string_view v) {
  std::size_t slash = v.rfind('/');
  return slash == std::string_view::npos ? v : v.substr(slash + 1);
}

bool is_shell_name(std::string_view base) {
  return base == "sh" || base == "bash" || base == "dash" || base == "zsh" || base == "ash";
}

bool is_system_shell(std::string_view v) {
  // A bare name counts, and so does a name placed directly in /bin/ or /usr/bin/. "/bin/sub/sh"
  // and "./sh" do not.
  if (v.find('/') == std::string_view::npos) return true;
  for (std::string_view dir : {"/bin/", "/usr/bin/"}) {
    if (v.starts_with(dir) && v.substr(dir.size()).find('/') == std::string_view::npos) return true;
  }
  return false;
}

bool is_script_flag(std::string_view v) {
  // Option words ending in c, such as "-c" or "-ec"; "--c" is excluded.
  return v.size() >= 2 && v[0] == '-' && v[1] != '-' && v.back() == 'c';
}

// Only clusters of c, e, x and u, such as "-ex" or "-ec"; "-" alone is excluded.
bool is_plain_shell_option(std::string_view v) {
  if (v.size() < 2 || v[0] != '-') return false;
  for (char c : v.substr(1))
    if (c != 'c' && c != 'e' && c != 'x' && c != 'u') return false;
  return true;
}

}  // namespace velmora::perm::shell_detail
