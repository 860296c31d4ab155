#include "core/perm/git_keys.h"

#include <array>
#include <string>
#include <vector>

namespace velmora::perm {
namespace {

enum class Value {
  kAny,    // no value of it names a program or a place
  kFalse,  // harmless only when git reads it as false
  kUrl,    // harmless only as a plain URL
};

enum class Use {
  kAlways,
  kLocal,     // only for commands that never contact a remote
  kFileOnly,  // only from a configuration file
  kInclude,
};

// One key of the list. A subsection of "*" matches any subsection, "" none; a variable of
// "*" any variable. The first row that matches decides; `harmless` false carves a key out
// of a wider row below it.
struct KeyRow {
  std::string_view section, subsection, variable;
  bool harmless;
  Value value;
  Use use;
  std::string_view example;  // a key git reads that a wildcard row covers
};

constexpr KeyRow row(std::string_view section, std::string_view subsection,
                     std::string_view variable, Value value = Value::kAny,
                     Use use = Use::kAlways) {
  return KeyRow{section, subsection, variable, true, value, use, {}};
}
constexpr KeyRow any(std::string_view section, std::string_view subsection,
                     std::string_view example) {
  return KeyRow{section, subsection, "*", true, Value::kAny, Use::kAlways, example};
}
constexpr KeyRow off(std::string_view section, std::string_view variable) {
  return KeyRow{section, "", variable, false, Value::kAny, Use::kAlways, {}};
}

constexpr auto kRows = std::to_array<KeyRow>({
    // The repository's layout and how its files are compared with the work tree.
    row("core", "", "repositoryformatversion"),
    row("core", "", "filemode"),
    // A bare repository is the form a repository planted inside the workspace takes.
    row("core", "", "bare", Value::kFalse),
    row("core", "", "logallrefupdates"),
    row("core", "", "ignorecase"),
    row("core", "", "precomposeunicode"),
    row("core", "", "symlinks"),
    row("core", "", "autocrlf"),
    row("core", "", "eol"),
    row("core", "", "safecrlf"),
    row("core", "", "quotepath"),
    row("core", "", "checkstat"),
    row("core", "", "trustctime"),
    row("core", "", "abbrev"),
    row("core", "", "sparsecheckout"),
    row("core", "", "sparsecheckoutcone"),
    row("core", "", "untrackedcache"),
    row("index", "", "version"),
    // Every absorbed submodule names its work tree so; where it leads is judged with the
    // repository's other places. From the command line it would move the work tree
    // beyond what the check looked at.
    row("core", "", "worktree", Value::kAny, Use::kFileOnly),
    // The hash and the per-worktree file; every other extension changes how git reaches
    // objects or refs (a partial clone's promisor remote among them). Without such a key
    // or remote.<name>.promisor, a pack marked ".promisor" makes git fetch nothing.
    row("extensions", "", "objectformat"),
    row("extensions", "", "worktreeconfig"),
    row("user", "", "name"),
    row("user", "", "email"),
    row("branch", "*", "remote"),
    row("branch", "*", "merge"),
    row("branch", "*", "rebase"),
    row("branch", "*", "description"),
    row("branch", "*", "pushremote", Value::kAny, Use::kLocal),
    // A remote's address is used only by commands that fetch or push; to the others it is
    // a name. A fetching command may reach it, through a helper program for some forms.
    row("remote", "*", "url", Value::kUrl, Use::kLocal),
    row("remote", "*", "pushurl", Value::kUrl, Use::kLocal),
    row("remote", "*", "fetch", Value::kAny, Use::kLocal),
    row("remote", "*", "tagopt", Value::kAny, Use::kLocal),
    row("remote", "*", "prune", Value::kAny, Use::kLocal),
    row("remote", "", "pushdefault", Value::kAny, Use::kLocal),
    // How pull and push combine branches; read by nothing else.
    row("pull", "", "rebase"),
    row("pull", "", "ff"),
    row("push", "", "default"),
    row("submodule", "*", "url", Value::kUrl, Use::kLocal),
    row("submodule", "*", "active"),
    // Colours and the shapes of output.
    any("color", "", "color.ui"),
    any("color", "*", "color.diff.meta"),
    off("format", "signaturefile"),    // reads a file
    off("format", "outputdirectory"),  // where format-patch writes
    any("format", "", "format.pretty"),
    any("pretty", "", "pretty.mine"),
    off("log", "showsignature"),  // runs the signature program to verify
    any("log", "", "log.date"),
    any("status", "", "status.short"),
    row("diff", "", "renames"),
    row("diff", "", "renamelimit"),
    row("diff", "", "algorithm"),
    row("diff", "", "context"),
    row("diff", "", "interhunkcontext"),
    row("diff", "", "noprefix"),
    row("diff", "", "mnemonicprefix"),
    row("diff", "", "srcprefix"),
    row("diff", "", "dstprefix"),
    row("diff", "", "relative"),
    row("diff", "", "statgraphwidth"),
    row("diff", "", "submodule"),
    row("diff", "", "ignoresubmodules"),
    row("diff", "", "suppressblankempty"),
    row("diff", "", "colormoved"),
    row("diff", "", "colormovedws"),
    row("diff", "", "indentheuristic"),
    row("diff", "", "dirstat"),
    row("diff", "", "wordregex"),
    row("diff", "", "autorefreshindex"),
    row("init", "", "defaultbranch"),
    row("i18n", "", "commitencoding"),
    row("i18n", "", "logoutputencoding"),
    // Read only by the large-file extension, which the repository cannot start by itself
    // (its filter keys are off the list).
    row("lfs", "", "repositoryformatversion"),
    // An included file is read in its turn, and must lie in the workspace.
    row("include", "", "path", Value::kAny, Use::kInclude),
    row("includeif", "*", "path", Value::kAny, Use::kInclude),
});

bool matches(std::string_view pattern, std::string_view text) {
  return pattern == "*" ? !text.empty() : pattern == text;
}

bool lower_is(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// How git reads a boolean false (an empty value included; no value at all is true).
bool is_false(const std::optional<std::string>& value) {
  if (!value) return false;
  for (std::string_view word : {"", "false", "no", "off", "0"})
    if (lower_is(*value, word)) return true;
  return false;
}

bool host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '.' || c == '-' || c == '_';
}

}  // namespace

bool plain_git_url(std::string_view url) {
  if (url.empty() || url.front() == '-') return false;
  for (char c : url)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  // "transport::address" runs git-remote-<transport>, a program of any name.
  if (url.find("::") != std::string_view::npos) return false;
  for (std::string_view scheme : {"https://", "http://", "ssh://", "git://", "file://"}) {
    if (url.starts_with(scheme)) return url.size() > scheme.size() && url[scheme.size()] != '-';
  }
  if (url.starts_with('/') || url.starts_with("./") || url.starts_with("../")) return true;
  // Any other "scheme://" runs git-remote-<scheme>.
  if (url.find("://") != std::string_view::npos) return false;
  // "[user@]host:path", the short form of ssh.
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view host = url.substr(0, colon);
  if (const std::size_t at = host.find('@'); at != std::string_view::npos) {
    std::string_view user = host.substr(0, at);
    host.remove_prefix(at + 1);
    if (user.empty()) return false;
    for (char c : user)
      if (!host_char(c)) return false;
  }
  if (host.empty() || host.front() == '-') return false;
  for (char c : host)
    if (!host_char(c)) return false;
  return true;
}

bool git_subcommand_stays_local(std::string_view subcommand) {
  static constexpr std::string_view kLocal[] = {
      "status",   "diff",     "log",     "show",     "blame",      "shortlog",    "grep",
      "ls-files", "ls-tree",  "cat-file", "rev-parse", "rev-list", "describe",   "show-ref",
      "whatchanged", "reflog", "branch", "tag",      "commit",     "add",         "rm",
      "mv",       "reset",    "restore", "switch",   "checkout",   "stash",       "merge",
      "rebase",   "cherry-pick", "revert", "apply",  "format-patch"};
  for (std::string_view local : kLocal)
    if (subcommand == local) return true;
  return false;
}

std::vector<std::string> git_listed_keys() {
  std::vector<std::string> keys;
  for (const KeyRow& r : kRows) {
    if (!r.harmless) continue;
    if (!r.example.empty()) {
      keys.emplace_back(r.example);
      continue;
    }
    std::string key(r.section);
    if (r.subsection == "*") key += r.section == "includeif" ? ".gitdir:x/" : ".x";
    key += "." + std::string(r.variable);
    keys.push_back(std::move(key));
  }
  return keys;
}

GitKeyVerdict judge_git_key(std::string_view key, const std::optional<std::string>& value,
                            GitKeyUse use) {
  const std::size_t first_dot = key.find('.');
  const std::size_t last_dot = key.rfind('.');
  if (first_dot == std::string_view::npos || last_dot + 1 >= key.size())
    return GitKeyVerdict::kAsk;
  const std::string_view section = key.substr(0, first_dot);
  const std::string_view subsection =
      last_dot == first_dot ? std::string_view() : key.substr(first_dot + 1, last_dot - first_dot - 1);
  const std::string_view variable = key.substr(last_dot + 1);
  for (const KeyRow& r : kRows) {
    if (r.section != section || r.subsection.empty() != subsection.empty()) continue;
    if (!r.subsection.empty() && !matches(r.subsection, subsection)) continue;
    if (!matches(r.variable, variable)) continue;
    if (!r.harmless) return GitKeyVerdict::kAsk;
    switch (r.use) {
      case Use::kAlways: break;
      case Use::kLocal:
        if (use.fetches) return GitKeyVerdict::kAsk;
        break;
      case Use::kFileOnly:
        if (use.on_line) return GitKeyVerdict::kAsk;
        break;
      case Use::kInclude:
        return use.on_line ? GitKeyVerdict::kAsk : GitKeyVerdict::kInclude;
    }
    switch (r.value) {
      case Value::kAny: return GitKeyVerdict::kHarmless;
      case Value::kFalse: return is_false(value) ? GitKeyVerdict::kHarmless : GitKeyVerdict::kAsk;
      case Value::kUrl:
        return value && plain_git_url(*value) ? GitKeyVerdict::kHarmless : GitKeyVerdict::kAsk;
    }
  }
  return GitKeyVerdict::kAsk;
}

}  // namespace velmora::perm
