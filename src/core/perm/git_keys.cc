#include "core/perm/git_keys.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "core/perm/git_table.h"

namespace velmora::perm {
namespace {

// What a key can make git do.
enum class Kind {
  kInert,       // nothing a command runs, writes elsewhere or reaches
  kWriters,     // a program, a signature, an editor or a file written by the commands that
                // change the repository; nothing for the commands that only read
  kRuns,        // a program any command may run (a pager, a diff driver, a filter, ...)
  kFsmonitor,   // a program whenever git reads the index, unless false
  kNetwork,     // how a fetch reaches a host: a helper, a proxy, a rewritten URL
  kUrl,         // a remote's address
  kRemoteName,  // a branch's remote: a remote's name, or an address git then fetches from
  kPath,        // a file git reads
  kAlias,       // the command an alias stands for
  kSignature,   // the program that makes or checks signatures
};

// One row of the table. A subsection of "*" matches any subsection, "" none; a variable
// of "*" any variable. The first row that matches decides.
struct KeyRow {
  std::string_view section, subsection, variable;
  Kind kind;
};

constexpr auto kRows = std::to_array<KeyRow>({
    {"core", "", "fsmonitor", Kind::kFsmonitor},
    {"core", "", "pager", Kind::kRuns},
    {"core", "", "editor", Kind::kWriters},
    {"core", "", "askpass", Kind::kNetwork},
    {"core", "", "sshcommand", Kind::kNetwork},
    {"core", "", "gitproxy", Kind::kNetwork},
    {"core", "", "alternaterefscommand", Kind::kNetwork},
    {"core", "", "alternaterefsprefixes", Kind::kNetwork},
    {"core", "", "attributesfile", Kind::kPath},
    {"core", "", "excludesfile", Kind::kPath},
    // The hooks folder is judged by what it holds; the work tree by where git says it is.
    {"core", "", "*", Kind::kInert},
    {"pager", "*", "*", Kind::kRuns},
    {"pager", "", "*", Kind::kRuns},
    {"filter", "*", "*", Kind::kRuns},
    {"filter", "", "*", Kind::kRuns},
    {"hook", "*", "*", Kind::kRuns},
    {"trace2", "", "*", Kind::kRuns},
    {"alias", "", "*", Kind::kAlias},
    {"diff", "", "external", Kind::kRuns},
    {"diff", "", "orderfile", Kind::kPath},
    {"diff", "", "tool", Kind::kWriters},
    {"diff", "", "guitool", Kind::kWriters},
    {"diff", "*", "binary", Kind::kInert},
    {"diff", "*", "cachetextconv", Kind::kInert},
    {"diff", "*", "wordregex", Kind::kInert},
    {"diff", "*", "xfuncname", Kind::kInert},
    {"diff", "*", "funcname", Kind::kInert},
    {"diff", "*", "*", Kind::kRuns},  // command, textconv and what git learns later
    {"diff", "", "algorithm", Kind::kInert},
    {"diff", "", "autorefreshindex", Kind::kInert},
    {"diff", "", "colormoved", Kind::kInert},
    {"diff", "", "colormovedws", Kind::kInert},
    {"diff", "", "context", Kind::kInert},
    {"diff", "", "dirstat", Kind::kInert},
    {"diff", "", "ignoresubmodules", Kind::kInert},
    {"diff", "", "indentheuristic", Kind::kInert},
    {"diff", "", "interhunkcontext", Kind::kInert},
    {"diff", "", "mnemonicprefix", Kind::kInert},
    {"diff", "", "noprefix", Kind::kInert},
    {"diff", "", "srcprefix", Kind::kInert},
    {"diff", "", "dstprefix", Kind::kInert},
    {"diff", "", "relative", Kind::kInert},
    {"diff", "", "renamelimit", Kind::kInert},
    {"diff", "", "renames", Kind::kInert},
    {"diff", "", "statgraphwidth", Kind::kInert},
    {"diff", "", "statnamewidth", Kind::kInert},
    {"diff", "", "submodule", Kind::kInert},
    {"diff", "", "suppressblankempty", Kind::kInert},
    {"diff", "", "wordregex", Kind::kInert},
    {"diff", "", "wserrorhighlight", Kind::kInert},
    {"diff", "", "*", Kind::kRuns},
    {"gpg", "", "format", Kind::kInert},
    {"gpg", "", "mintrustlevel", Kind::kInert},
    {"gpg", "ssh", "allowedsignersfile", Kind::kPath},
    {"gpg", "ssh", "revocationfile", Kind::kPath},
    {"gpg", "*", "*", Kind::kSignature},
    {"gpg", "", "*", Kind::kSignature},
    {"credentialcache", "", "*", Kind::kInert},
    {"credentialstore", "", "*", Kind::kInert},
    {"credential", "*", "*", Kind::kNetwork},
    {"credential", "", "*", Kind::kNetwork},
    {"http", "*", "*", Kind::kNetwork},
    {"http", "", "*", Kind::kNetwork},
    {"url", "*", "*", Kind::kNetwork},
    {"protocol", "", "version", Kind::kInert},
    {"protocol", "*", "*", Kind::kNetwork},
    {"protocol", "", "*", Kind::kNetwork},
    {"ssh", "", "*", Kind::kNetwork},
    {"bundle", "*", "*", Kind::kNetwork},
    {"bundle", "", "*", Kind::kNetwork},
    {"remote", "*", "url", Kind::kUrl},
    {"remote", "*", "pushurl", Kind::kUrl},
    {"remote", "*", "proxy", Kind::kNetwork},
    {"remote", "*", "proxyauthmethod", Kind::kNetwork},
    {"remote", "*", "uploadpack", Kind::kNetwork},
    {"remote", "*", "receivepack", Kind::kNetwork},
    {"remote", "*", "vcs", Kind::kNetwork},
    // Refspecs, pruning, the promisor mark and the filter shape what a fetch asks for;
    // any other variable of a remote (a hosting tool's mark) git never reads.
    {"remote", "*", "*", Kind::kInert},
    {"remote", "", "*", Kind::kInert},
    {"remotes", "", "*", Kind::kInert},
    {"submodule", "*", "url", Kind::kUrl},
    {"submodule", "*", "update", Kind::kWriters},  // "!command" runs on update
    {"submodule", "*", "active", Kind::kInert},
    {"submodule", "*", "branch", Kind::kInert},
    {"submodule", "*", "fetchrecursesubmodules", Kind::kInert},
    {"submodule", "*", "ignore", Kind::kInert},
    {"submodule", "", "active", Kind::kInert},
    {"submodule", "", "recurse", Kind::kInert},
    {"submodule", "*", "*", Kind::kWriters},
    {"submodule", "", "*", Kind::kWriters},
    {"branch", "*", "mergeoptions", Kind::kWriters},
    {"branch", "*", "remote", Kind::kRemoteName},
    {"branch", "*", "pushremote", Kind::kRemoteName},
    {"branch", "*", "*", Kind::kInert},
    {"branch", "", "*", Kind::kInert},
    {"blame", "", "ignorerevsfile", Kind::kPath},
    {"mailmap", "", "file", Kind::kPath},
    {"format", "", "signaturefile", Kind::kPath},
    {"format", "", "outputdirectory", Kind::kWriters},
    {"fetch", "fsck", "skiplist", Kind::kPath},
    {"fsck", "", "skiplist", Kind::kPath},
    {"receive", "fsck", "skiplist", Kind::kWriters},
    {"commit", "", "template", Kind::kPath},
    {"init", "", "templatedir", Kind::kWriters},
    {"sequence", "", "editor", Kind::kWriters},
    {"interactive", "", "difffilter", Kind::kWriters},
    // Sections read only by commands that change the repository, serve it to others or
    // start a tool of their own.
    {"commit", "*", "*", Kind::kWriters},
    {"commit", "", "*", Kind::kWriters},
    {"tag", "*", "*", Kind::kWriters},
    {"tag", "", "*", Kind::kWriters},
    {"merge", "*", "*", Kind::kWriters},
    {"merge", "", "*", Kind::kWriters},
    {"mergetool", "*", "*", Kind::kWriters},
    {"mergetool", "", "*", Kind::kWriters},
    {"difftool", "*", "*", Kind::kWriters},
    {"difftool", "", "*", Kind::kWriters},
    {"rebase", "", "*", Kind::kWriters},
    {"pull", "", "*", Kind::kWriters},
    {"push", "", "*", Kind::kWriters},
    {"am", "", "*", Kind::kWriters},
    {"sendemail", "*", "*", Kind::kWriters},
    {"sendemail", "", "*", Kind::kWriters},
    {"imap", "", "*", Kind::kWriters},
    {"gitweb", "", "*", Kind::kWriters},
    {"gitcvs", "*", "*", Kind::kWriters},
    {"gitcvs", "", "*", Kind::kWriters},
    {"gui", "", "*", Kind::kWriters},
    {"guitool", "*", "*", Kind::kWriters},
    {"instaweb", "", "*", Kind::kWriters},
    {"browser", "*", "*", Kind::kWriters},
    {"web", "", "*", Kind::kWriters},
    {"man", "*", "*", Kind::kWriters},
    {"man", "", "*", Kind::kWriters},
    {"help", "", "*", Kind::kWriters},
    {"uploadpack", "", "*", Kind::kWriters},
    {"uploadpackfilter", "*", "*", Kind::kWriters},
    {"uploadpackfilter", "", "*", Kind::kWriters},
    {"uploadarchive", "", "*", Kind::kWriters},
    {"receive", "*", "*", Kind::kWriters},
    {"receive", "", "*", Kind::kWriters},
    {"tar", "*", "*", Kind::kWriters},
    {"tar", "", "*", Kind::kWriters},
});

// The keys each inert class lets through, as a repository writes them.
constexpr std::string_view kListedExamples[] = {
    "core.repositoryformatversion",
    "core.filemode",
    "core.bare",
    "core.logallrefupdates",
    "core.ignorecase",
    "core.autocrlf",
    "core.hookspath",
    "core.worktree",
    "user.name",
    "user.email",
    "user.signingkey",
    "commit.gpgsign",
    "tag.gpgsign",
    "merge.tool",
    "merge.conflictstyle",
    "rerere.enabled",
    "fetch.prune",
    "rebase.autostash",
    "pull.rebase",
    "push.default",
    "maintenance.auto",
    "gc.auto",
    "color.ui",
    "format.pretty",
    "log.date",
    "status.short",
    "diff.renames",
    "diff.algorithm",
    "diff.x.xfuncname",
    "branch.main.remote",
    "branch.main.merge",
    "branch.main.vscode-merge-base",
    "remote.origin.fetch",
    "remote.origin.gh-resolved",
    "remote.origin.promisor",
    "remote.origin.partialclonefilter",
    "lfs.https://h/r.locksverify",
    "extensions.objectformat",
    "extensions.partialclone",
    "submodule.x.active",
    "include.path",
    "includeif.gitdir:x/.path",
    "init.defaultbranch",
    "index.version",
    "sequence.editor",
    "core.editor",
    "difftool.x.cmd",
    "mergetool.x.cmd",
    "merge.x.driver",
    "submodule.x.update",
    "interactive.difffilter",
};

// Whether a branch's remote is an address rather than a remote's name: git reads a value
// that no remote's name can be (one holding "/" or ":", "..", "~...") as a URL, a path
// to another repository included. "." is the repository itself.
bool remote_is_address(std::string_view value) {
  return value != "." && (value.find_first_of("/:") != std::string_view::npos || value == ".." ||
                          value.starts_with('~'));
}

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
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

// "[user@]host:path", the short form of ssh.
bool short_ssh_url(std::string_view url) {
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::size_t slash = url.find('/');
  if (slash != std::string_view::npos && slash < colon) return false;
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

bool control_free(std::string_view url) {
  for (char c : url)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  return true;
}

const KeyRow* find_row(std::string_view key) {
  const std::size_t first_dot = key.find('.');
  const std::size_t last_dot = key.rfind('.');
  if (first_dot == std::string_view::npos || last_dot + 1 >= key.size()) return nullptr;
  const std::string_view section = key.substr(0, first_dot);
  const std::string_view subsection = last_dot == first_dot
                                          ? std::string_view()
                                          : key.substr(first_dot + 1, last_dot - first_dot - 1);
  const std::string_view variable = key.substr(last_dot + 1);
  for (const KeyRow& r : kRows) {
    if (r.section != section || r.subsection.empty() != subsection.empty()) continue;
    if (!r.subsection.empty() && !matches(r.subsection, subsection)) continue;
    if (!matches(r.variable, variable)) continue;
    return &r;
  }
  return nullptr;
}

}  // namespace

bool plain_git_url(std::string_view url) {
  if (url.empty() || url.front() == '-' || !control_free(url)) return false;
  // "transport::address" runs git-remote-<transport>, a program of any name.
  if (url.find("::") != std::string_view::npos) return false;
  for (std::string_view scheme : {"https://", "http://", "ssh://", "git://", "file://"}) {
    if (url.starts_with(scheme)) return url.size() > scheme.size() && url[scheme.size()] != '-';
  }
  if (url.starts_with('/') || url.starts_with("./") || url.starts_with("../")) return true;
  // Any other "scheme://" runs git-remote-<scheme>.
  if (url.find("://") != std::string_view::npos) return false;
  return short_ssh_url(url);
}

bool plain_network_git_url(std::string_view url) {
  if (!plain_git_url(url)) return false;
  for (std::string_view scheme : {"https://", "ssh://"})
    if (url.starts_with(scheme)) return true;
  return url.find("://") == std::string_view::npos && !url.starts_with('/') &&
         !url.starts_with('.') && short_ssh_url(url);
}

namespace {

// A remote reached over the network by git's own transports (no program of the
// repository's choosing, no path on this machine): what a person's rule for a command that
// fetches consents to.
bool network_remote(std::string_view url) {
  if (plain_network_git_url(url)) return true;
  if (!plain_git_url(url)) return false;
  for (std::string_view scheme : {"http://", "git://"})
    if (url.starts_with(scheme) && url.size() > scheme.size() && url[scheme.size()] != '/')
      return true;
  return false;
}

// The command's words as the table takes them.
std::vector<std::string> table_words(std::string_view subcommand,
                                     const std::vector<std::string>& arguments) {
  std::vector<std::string> words = {"git", std::string(subcommand)};
  words.insert(words.end(), arguments.begin(), arguments.end());
  return words;
}

}  // namespace

bool git_builtin_command(std::string_view subcommand) { return git_known_subcommand(subcommand); }

bool git_command_only_reads(std::string_view subcommand,
                            const std::vector<std::string>& arguments) {
  return git_only_reads(table_words(subcommand, arguments));
}

bool git_subcommand_stays_local(std::string_view subcommand,
                                const std::vector<std::string>& arguments) {
  return !git_reaches_network(table_words(subcommand, arguments));
}

std::vector<std::string> git_listed_keys() {
  return {std::begin(kListedExamples), std::end(kListedExamples)};
}

std::string git_key_danger(std::string_view key) {
  const KeyRow* row = find_row(key);
  if (row == nullptr) return "which git does not read";
  switch (row->kind) {
    case Kind::kUrl:
      return "which names the remote a fetch may reach";
    case Kind::kRemoteName:
      return "which names another repository, as a remote's URL would, that a fetch reads or a "
             "push writes";
    case Kind::kNetwork:
      return "which changes how git reaches another host, possibly through a program";
    case Kind::kPath:
      return "which makes git read a file outside the workspace";
    case Kind::kAlias:
      return "which makes the command an alias that may run anything";
    case Kind::kSignature:
      return "which names the program git runs to sign or check signatures";
    case Kind::kWriters:
      return "which may make the command run a program or write elsewhere";
    case Kind::kInert:
      return "which changes nothing the command runs";
    case Kind::kRuns:
    case Kind::kFsmonitor:
      break;
  }
  return "which may make git run a program";
}

GitKeyVerdict judge_git_key(std::string_view key, const std::optional<std::string>& value,
                            const GitKeyUse& use) {
  const std::size_t first_dot = key.find('.');
  const std::size_t last_dot = key.rfind('.');
  if (first_dot == std::string_view::npos || last_dot + 1 >= key.size()) return GitKeyVerdict::kAsk;
  const KeyRow* row = find_row(key);
  // A key git does not know: git never reads it.
  if (row == nullptr) return GitKeyVerdict::kHarmless;
  const bool reaches = use.fetches || use.partial_clone;
  switch (row->kind) {
    case Kind::kInert:
      return GitKeyVerdict::kHarmless;
    case Kind::kWriters:
      return use.only_reads ? GitKeyVerdict::kHarmless : GitKeyVerdict::kAsk;
    case Kind::kRuns:
      return GitKeyVerdict::kAsk;
    case Kind::kFsmonitor:
      return is_false(value) ? GitKeyVerdict::kHarmless : GitKeyVerdict::kAsk;
    case Kind::kNetwork:
      return reaches ? GitKeyVerdict::kAsk : GitKeyVerdict::kHarmless;
    case Kind::kUrl:
      if (use.fetches)
        return use.network_consented && value && network_remote(*value) ? GitKeyVerdict::kHarmless
                                                                        : GitKeyVerdict::kAsk;
      if (!use.partial_clone) return GitKeyVerdict::kHarmless;
      return value && plain_network_git_url(*value) ? GitKeyVerdict::kHarmless
                                                    : GitKeyVerdict::kAsk;
    case Kind::kRemoteName:
      // An address asks as a remote's URL does for a command that fetches.
      if (!use.fetches || !value || !remote_is_address(*value)) return GitKeyVerdict::kHarmless;
      return use.network_consented && network_remote(*value) ? GitKeyVerdict::kHarmless
                                                             : GitKeyVerdict::kAsk;
    case Kind::kPath:
      return value && !value->empty() ? GitKeyVerdict::kPath : GitKeyVerdict::kHarmless;
    case Kind::kAlias: {
      const std::string name = lower_ascii(key.substr(last_dot + 1));
      const auto used = [&](const std::string& alias) { return alias == name || alias == "*"; };
      return std::any_of(use.aliases.begin(), use.aliases.end(), used) ? GitKeyVerdict::kAsk
                                                                       : GitKeyVerdict::kHarmless;
    }
    case Kind::kSignature:
      return use.only_reads && !use.shows_signatures ? GitKeyVerdict::kHarmless
                                                     : GitKeyVerdict::kAsk;
  }
  return GitKeyVerdict::kAsk;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace velmora::perm
