#include "core/perm/programs/piece_settings.h"

#include "core/perm/programs/program_record.h"

namespace velmora::perm {
namespace {

// The settings that choose which program runs, what it loads or where git and the shells
// read their configuration whatever their value (by name; see setting_changes_what_runs for
// the patterns). The settings that name a program (CC, RUSTC_WRAPPER), a search path
// (PYTHONPATH, MAKEFILES) or an output folder (CARGO_TARGET_DIR) are judged by the paths
// their values name instead: "CC=clang" runs the machine's clang, "CC=/elsewhere/cc" asks.
constexpr std::string_view kWhatRunsNames[] = {"PATH",
                                               "IFS",
                                               "ENV",
                                               "BASH_ENV",
                                               "SHELLOPTS",
                                               "BASHOPTS",
                                               "PS4",
                                               "CDPATH",
                                               "HOME",
                                               "SHELL",
                                               "PAGER",
                                               "EDITOR",
                                               "VISUAL",
                                               "BROWSER",
                                               "PERL5OPT",
                                               "PERL5LIB",
                                               "PERLLIB",
                                               "RUBYOPT",
                                               "RUBYLIB",
                                               "NODE_OPTIONS",
                                               "NODE_PATH",
                                               "PYTHONSTARTUP",
                                               "PYTHONHOME",
                                               "PYTHONINSPECT",
                                               "PYTHONEXECUTABLE",
                                               "JAVA_TOOL_OPTIONS",
                                               "_JAVA_OPTIONS",
                                               "JDK_JAVA_OPTIONS",
                                               "GCONV_PATH",
                                               "LOCPATH",
                                               "NLSPATH",
                                               "HOSTALIASES",
                                               "GLIBC_TUNABLES",
                                               "TMPDIR",
                                               "SSH_ASKPASS",
                                               "SUDO_ASKPASS",
                                               "TERMINFO",
                                               "TERMINFO_DIRS",
                                               "MAKEFLAGS",
                                               "MFLAGS",
                                               "npm_config_script_shell",
                                               "PROMPT_COMMAND",
                                               "ZDOTDIR"};

}  // namespace

bool setting_changes_what_runs(std::string_view setting) {
  const std::string_view name = setting.substr(0, setting.find('='));
  for (std::string_view n : kWhatRunsNames)
    if (name == n) return true;
  static constexpr std::string_view kPrefixes[] = {
      "LD_",   "DYLD_", "GIT_",   "XDG_",  "LESS",           "SSH_",        "BASH_FUNC_",
      "GREP_", "TAR_",  "ZIPOPT", "UNZIP", "PYTEST_ADDOPTS", "NPM_CONFIG_", "npm_config_"};
  for (std::string_view prefix : kPrefixes)
    if (name.starts_with(prefix)) return true;
  // *_OPTIONS and *OPTS pass options to a program, *PAGER and *EDITOR name one.
  for (std::string_view suffix : {"OPTIONS", "OPTS", "PAGER", "EDITOR", "_COMMAND", "_CMD"})
    if (name.ends_with(suffix)) return true;
  return false;
}

std::vector<std::string_view> setting_paths(std::string_view setting) {
  std::vector<std::string_view> paths;
  const std::size_t eq = setting.find('=');
  if (eq == std::string_view::npos) return paths;
  const std::string_view name = setting.substr(0, eq);
  const std::string_view value = setting.substr(eq + 1);
  // A setting read as the URL of a server names no path (DATABASE_URL=postgres://db/test,
  // http_proxy=http://proxy:3128); a file URL does. Any other setting's "//x" is a path.
  const std::size_t scheme = value.find("://");
  const bool url_setting = name.ends_with("_URL") || name.ends_with("_URI") ||
                           name.ends_with("_PROXY") || name.ends_with("_proxy");
  if (url_setting && scheme != std::string_view::npos && scheme > 0 &&
      !value.starts_with("file:") &&
      value.substr(0, scheme).find_first_of("/ \t:") == std::string_view::npos)
    return paths;
  // A list of folders (":"), flags for a compiler or linker (blanks, "-Wl,a,b"), each a
  // path, an option with its value glued, or KEY=PATH (RUSTFLAGS="-C linker=PATH").
  std::size_t from = 0;
  while (from <= value.size()) {
    const std::size_t cut = value.find_first_of(" \t\n:,", from);
    const std::string_view part =
        value.substr(from, cut == std::string_view::npos ? cut : cut - from);
    paths.push_back(part);
    const std::size_t inner = part.find('=');
    if (inner != std::string_view::npos) paths.push_back(part.substr(inner + 1));
    if (cut == std::string_view::npos) break;
    from = cut + 1;
  }
  return paths;
}

std::vector<std::string> piece_settings(const ShellPiece& piece) {
  std::vector<std::string> settings = piece.settings;
  const ProgramRecord* rec = record_of(piece);
  if (rec != nullptr && rec->operand_settings) {
    for (std::size_t i = 1; i < piece.words.size(); ++i) {
      const std::string& word = piece.words[i];
      const std::size_t eq = word.find('=');
      if (eq != std::string::npos && eq > 0 && !word.starts_with('-')) settings.push_back(word);
    }
  }
  return settings;
}

}  // namespace velmora::perm
