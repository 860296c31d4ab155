#include "core/perm/git/git_keys.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "core/perm/git/git_table.h"

namespace velmora::perm {
namespace {

// What a key can make git do.
enum class Kind {
  kInert,      // nothing a command runs, writes elsewhere or reaches
  kWriters,    // read by commands that change the repository, to an effect the table does not
               // know to be harmless; nothing for the commands that only read
  kRuns,       // a program any command may run (a diff driver, ...)
  kFilter,     // a filter any command that reads or writes files of the work tree may run
  kLfsFilter,  // the large-file filter: harmless with the values its own installer writes
  kTrace,      // where git writes a trace of every command
  // git starts the pager only when its output is a terminal. A line's output never is: the
  // worker's shell tool and the node both start the line in a session of its own (no
  // controlling terminal, so /dev/tty cannot be opened) with its output into a pipe, and a
  // git piece's output goes into that pipe, a file or another piece; a program that would
  // give git a terminal (script, unbuffer) is no git piece, so no check of git's keys
  // covers it anyway.
  kPager,
  kFsmonitor,        // a program whenever git reads the index, unless false
  kEditor,           // the editor: run by the commands that consult the editor group
  kPullRebase,       // how git pull integrates: only "interactive" starts the editor
  kSigns,            // signs with the person's key (commit.gpgSign, ...), unless false
  kMerge,            // a merge driver, strategy or options: the commands that merge files
  kTool,             // the diff and merge tools
  kPatchFilter,      // a program the interactive patch mode runs
  kSubmoduleUpdate,  // "!command" runs on submodule update; the other values run nothing
  kTemplates,        // the folder git init and git clone copy hooks from
  kOwn,              // a section one command reads for itself (mail, serving, help, archive)
  kNetwork,          // how a fetch reaches a host: a helper, a proxy, a rewritten URL
  kUrl,              // a remote's address
  kRemoteName,       // a branch's remote: a remote's name, or an address git then fetches from
  kPath,             // a file git reads
  kAlias,            // the command an alias stands for
  kSignature,        // the program that makes or checks signatures
  kCommitFormat,     // a format for showing commits: its "%G" placeholders check signatures
};

// One row of the table. A subsection of "*" matches any subsection, "" none; a variable
// of "*" any variable. The first row that matches decides.
struct KeyRow {
  std::string_view section, subsection, variable;
  Kind kind;
};

constexpr auto kRows = std::to_array<KeyRow>({
    {"core", "", "fsmonitor", Kind::kFsmonitor},
    {"core", "", "pager", Kind::kPager},
    {"core", "", "editor", Kind::kEditor},
    {"core", "", "askpass", Kind::kNetwork},
    {"core", "", "sshcommand", Kind::kNetwork},
    {"core", "", "gitproxy", Kind::kNetwork},
    {"core", "", "alternaterefscommand", Kind::kNetwork},
    {"core", "", "alternaterefsprefixes", Kind::kNetwork},
    {"core", "", "attributesfile", Kind::kPath},
    {"core", "", "excludesfile", Kind::kPath},
    // The hooks folder is judged by what it holds; the work tree by where git says it is.
    {"core", "", "*", Kind::kInert},
    {"pager", "*", "*", Kind::kPager},
    {"pager", "", "*", Kind::kPager},
    {"filter", "lfs", "*", Kind::kLfsFilter},
    {"filter", "*", "*", Kind::kFilter},
    {"filter", "", "*", Kind::kFilter},
    {"hook", "*", "*", Kind::kRuns},
    {"trace2", "", "*", Kind::kTrace},
    {"alias", "", "*", Kind::kAlias},
    {"diff", "", "external", Kind::kRuns},
    {"diff", "", "orderfile", Kind::kPath},
    {"diff", "", "tool", Kind::kTool},
    {"diff", "", "guitool", Kind::kTool},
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
    {"submodule", "*", "update", Kind::kSubmoduleUpdate},
    {"submodule", "*", "active", Kind::kInert},
    {"submodule", "*", "branch", Kind::kInert},
    {"submodule", "*", "fetchrecursesubmodules", Kind::kInert},
    {"submodule", "*", "ignore", Kind::kInert},
    {"submodule", "", "active", Kind::kInert},
    {"submodule", "", "recurse", Kind::kInert},
    {"submodule", "*", "*", Kind::kWriters},
    {"submodule", "", "*", Kind::kWriters},
    {"branch", "*", "mergeoptions", Kind::kMerge},
    {"branch", "*", "rebase", Kind::kPullRebase},
    {"branch", "*", "remote", Kind::kRemoteName},
    {"branch", "*", "pushremote", Kind::kRemoteName},
    {"branch", "*", "*", Kind::kInert},
    {"branch", "", "*", Kind::kInert},
    {"blame", "", "ignorerevsfile", Kind::kPath},
    {"mailmap", "", "file", Kind::kPath},
    {"format", "", "signaturefile", Kind::kPath},
    {"format", "", "pretty", Kind::kCommitFormat},
    {"pretty", "", "*", Kind::kCommitFormat},
    {"format", "", "outputdirectory", Kind::kOwn},
    {"fetch", "fsck", "skiplist", Kind::kPath},
    {"fsck", "", "skiplist", Kind::kPath},
    {"receive", "fsck", "skiplist", Kind::kOwn},
    {"commit", "", "template", Kind::kPath},
    {"commit", "", "gpgsign", Kind::kSigns},
    {"commit", "", "cleanup", Kind::kInert},
    {"commit", "", "status", Kind::kInert},
    {"commit", "", "verbose", Kind::kInert},
    {"tag", "", "gpgsign", Kind::kSigns},
    {"tag", "", "forcesignannotated", Kind::kSigns},
    {"tag", "", "sort", Kind::kInert},
    {"push", "", "gpgsign", Kind::kSigns},
    {"merge", "", "verifysignatures", Kind::kSigns},
    {"merge", "", "tool", Kind::kTool},
    {"merge", "", "guitool", Kind::kTool},
    // How merges mark conflicts, stash around them, log and fast-forward: nothing runs.
    {"merge", "", "conflictstyle", Kind::kInert},
    {"merge", "", "autostash", Kind::kInert},
    {"merge", "", "ff", Kind::kInert},
    {"merge", "", "log", Kind::kInert},
    {"merge", "", "stat", Kind::kInert},
    {"merge", "", "renames", Kind::kInert},
    {"merge", "", "renamelimit", Kind::kInert},
    {"merge", "", "directoryrenames", Kind::kInert},
    {"merge", "", "verbosity", Kind::kInert},
    {"merge", "", "branchdesc", Kind::kInert},
    {"merge", "", "defaulttoupstream", Kind::kInert},
    {"merge", "", "suppressdest", Kind::kInert},
    {"merge", "*", "name", Kind::kInert},
    {"merge", "*", "*", Kind::kMerge},  // driver, recursive and what git learns later
    {"init", "", "templatedir", Kind::kTemplates},
    {"init", "", "defaultbranch", Kind::kInert},
    {"sequence", "", "editor", Kind::kEditor},
    {"interactive", "", "difffilter", Kind::kPatchFilter},
    {"pull", "", "rebase", Kind::kPullRebase},
    {"pull", "", "ff", Kind::kInert},
    {"pull", "", "twohead", Kind::kMerge},
    {"pull", "", "octopus", Kind::kMerge},
    // How pushes choose what they push and where: the remote is the push's own.
    {"push", "", "default", Kind::kInert},
    {"push", "", "autosetupremote", Kind::kInert},
    {"push", "", "followtags", Kind::kInert},
    {"push", "", "recursesubmodules", Kind::kInert},
    {"push", "", "useforceifincludes", Kind::kInert},
    {"push", "", "negotiate", Kind::kInert},
    {"rebase", "", "autostash", Kind::kInert},
    {"rebase", "", "autosquash", Kind::kInert},
    {"rebase", "", "stat", Kind::kInert},
    {"rebase", "", "updaterefs", Kind::kInert},
    {"rebase", "", "abbreviatecommands", Kind::kInert},
    {"rebase", "", "missingcommitscheck", Kind::kInert},
    {"rebase", "", "instructionformat", Kind::kInert},
    {"rebase", "", "forkpoint", Kind::kInert},
    {"rebase", "", "backend", Kind::kInert},
    {"am", "", "threeway", Kind::kInert},
    {"am", "", "keepcr", Kind::kInert},
    {"am", "", "messageid", Kind::kInert},
    // Sections read only by commands that change the repository, serve it to others or
    // start a tool of their own.
    {"commit", "*", "*", Kind::kWriters},
    {"commit", "", "*", Kind::kWriters},
    {"tag", "*", "*", Kind::kWriters},
    {"tag", "", "*", Kind::kWriters},
    {"merge", "", "*", Kind::kWriters},
    {"mergetool", "*", "*", Kind::kTool},
    {"mergetool", "", "*", Kind::kTool},
    {"difftool", "*", "*", Kind::kTool},
    {"difftool", "", "*", Kind::kTool},
    {"rebase", "", "*", Kind::kWriters},
    {"pull", "", "*", Kind::kWriters},
    {"push", "", "*", Kind::kWriters},
    {"am", "", "*", Kind::kWriters},
    {"sendemail", "*", "*", Kind::kOwn},
    {"sendemail", "", "*", Kind::kOwn},
    {"imap", "", "*", Kind::kOwn},
    {"gitweb", "", "*", Kind::kOwn},
    {"gitcvs", "*", "*", Kind::kOwn},
    {"gitcvs", "", "*", Kind::kOwn},
    {"gui", "", "*", Kind::kOwn},
    {"guitool", "*", "*", Kind::kOwn},
    {"instaweb", "", "*", Kind::kOwn},
    {"browser", "*", "*", Kind::kOwn},
    {"web", "", "*", Kind::kOwn},
    {"man", "*", "*", Kind::kOwn},
    {"man", "", "*", Kind::kOwn},
    {"help", "", "*", Kind::kOwn},
    {"uploadpack", "", "*", Kind::kOwn},
    {"uploadpackfilter", "*", "*", Kind::kOwn},
    {"uploadpackfilter", "", "*", Kind::kOwn},
    {"uploadarchive", "", "*", Kind::kOwn},
    {"receive", "*", "*", Kind::kOwn},
    {"receive", "", "*", Kind::kOwn},
    {"tar", "*", "*", Kind::kOwn},
    {"tar", "", "*", Kind::kOwn},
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

namespace {

// The values git lfs install writes (with --skip-smudge, the second forms): git-lfs from
// the person's PATH, never a program the workspace names.
constexpr std::pair<std::string_view, std::string_view> kLfsValues[] = {
    {"clean", "git-lfs clean -- %f"},
    {"smudge", "git-lfs smudge -- %f"},
    {"smudge", "git-lfs smudge --skip -- %f"},
    {"process", "git-lfs filter-process"},
    {"process", "git-lfs filter-process --skip"},
};

bool lfs_own_value(std::string_view variable, const std::optional<std::string>& value) {
  // "required" makes a failing filter an error; it names nothing.
  if (variable == "required") return true;
  if (!value) return false;
  return std::any_of(std::begin(kLfsValues), std::end(kLfsValues), [&](const auto& own) {
    return own.first == variable && own.second == *value;
  });
}

// Whether a command of the line consults the group; a line that does not only read and
// names no command consults every group.
bool consulted(const GitKeyUse& use, std::uint16_t group) {
  if (use.commands.empty()) return !use.only_reads;
  return std::any_of(use.commands.begin(), use.commands.end(),
                     [&](const GitKeyCommand& command) { return (command.groups & group) != 0; });
}

GitKeyVerdict ask_if(bool asks) { return asks ? GitKeyVerdict::kAsk : GitKeyVerdict::kHarmless; }

// A value as the person reads it in the note: quoted, its control characters escaped, cut.
std::string shown_value(const std::optional<std::string>& value) {
  if (!value) return "with no value (true)";
  constexpr std::size_t kShownBytes = 160;
  std::string out = "to \"";
  std::size_t taken = 0;
  for (char c : *value) {
    // Never cut inside a character: stop before a lead byte once the limit is reached.
    if (taken >= kShownBytes && (static_cast<unsigned char>(c) & 0xC0) != 0x80) {
      out += "...";
      break;
    }
    ++taken;
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// What a key of each kind does when it asks.
std::string_view kind_danger(Kind kind) {
  switch (kind) {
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
    case Kind::kSigns:
      return "which makes git sign with the person's key through the signing program";
    case Kind::kCommitFormat:
      return "which makes git check the signature of every commit it shows through the signing "
             "program";
    case Kind::kWriters:
      return "which commands that change the repository read, to an effect the gate does not "
             "know to be harmless";
    case Kind::kInert:
      return "which changes nothing the command runs";
    case Kind::kPager:
      return "which names the pager, which git never starts for a line (its output is no "
             "terminal)";
    case Kind::kRuns:
      return "which makes git run a program";
    case Kind::kFilter:
    case Kind::kLfsFilter:
      return "which makes git run a program as a filter of the files the attributes name";
    case Kind::kTrace:
      return "which makes git write a trace of every command to that file or socket";
    case Kind::kFsmonitor:
      return "which makes git run a program whenever it reads the index";
    case Kind::kEditor:
      return "which makes git run that program as the editor";
    case Kind::kPullRebase:
      return "which makes git pull rebase interactively, in the editor";
    case Kind::kMerge:
      return "which makes git run a merge driver, strategy or options of the repository's "
             "choosing when it merges files";
    case Kind::kTool:
      return "which names the program git difftool or git mergetool starts";
    case Kind::kPatchFilter:
      return "which makes git run a program over the hunks of the interactive patch mode";
    case Kind::kSubmoduleUpdate:
      return "which makes git submodule update run a command";
    case Kind::kTemplates:
      return "which makes git init and git clone copy hooks from that folder";
    case Kind::kOwn:
      return "which a command that mails, serves, archives or starts a tool of its own reads, "
             "and which may make it run a program or write elsewhere";
  }
  return "which may make git run a program";
}

}  // namespace

std::string git_key_danger(std::string_view key) {
  const KeyRow* row = find_row(key);
  return std::string(row == nullptr ? "which git does not read" : kind_danger(row->kind));
}

std::string git_key_danger(std::string_view key, const std::optional<std::string>& value) {
  return shown_value(value) + ", " + git_key_danger(key);
}

std::string git_key_danger(std::string_view key, const std::optional<std::string>& value,
                           const GitKeyUse& use) {
  const KeyRow* row = find_row(key);
  if (row == nullptr || row->kind != Kind::kUrl || !use.fetches) return git_key_danger(key, value);
  // A remote's address means what the line's commands do with it: a push writes there.
  const auto pushes = [](const GitKeyCommand& command) { return command.word == "push"; };
  const bool push = std::any_of(use.commands.begin(), use.commands.end(), pushes);
  const bool only_push = push && std::all_of(use.commands.begin(), use.commands.end(), pushes);
  std::string why = shown_value(value) + ", ";
  why += only_push ? "which names the repository a push writes to"
         : push    ? "which names the repository a fetch reads from or a push writes to"
                   : "which names the remote a fetch may reach";
  // Under a person's rule only an address elsewhere than on the network asks.
  if (use.network_consented)
    why += ", somewhere other than a host on the network (all that a rule lets git reach)";
  return why;
}

// One case for each kind of key: the switch reads as the table of when each kind asks, so
// it stays whole rather than spread over a helper per kind.
GitKeyVerdict judge_git_key(std::string_view key, const std::optional<std::string>& value,
                            const GitKeyUse& use) {
  const std::size_t first_dot = key.find('.');
  const std::size_t last_dot = key.rfind('.');
  if (first_dot == std::string_view::npos || last_dot + 1 >= key.size()) return GitKeyVerdict::kAsk;
  const KeyRow* row = find_row(key);
  // A key git does not know: git never reads it.
  if (row == nullptr) return GitKeyVerdict::kHarmless;
  const bool reaches = use.fetches || use.partial_clone;
  const std::string_view variable = key.substr(last_dot + 1);
  switch (row->kind) {
    case Kind::kInert:
    case Kind::kPager:
      return GitKeyVerdict::kHarmless;
    case Kind::kWriters:
      return ask_if(consulted(use, kGitAllKeys));
    case Kind::kRuns:
    case Kind::kFilter:
    case Kind::kTrace:
      return GitKeyVerdict::kAsk;
    case Kind::kLfsFilter:
      return ask_if(!lfs_own_value(variable, value));
    case Kind::kFsmonitor:
      return ask_if(!is_false(value));
    case Kind::kEditor:
      return ask_if(consulted(use, kGitEditorKeys));
    case Kind::kPullRebase:
      return ask_if(value && (lower_is(*value, "interactive") || lower_is(*value, "i")) &&
                    consulted(use, kGitEditorKeys));
    case Kind::kSigns:
      return ask_if(!is_false(value) && consulted(use, kGitSigningKeys));
    case Kind::kMerge:
      return ask_if(consulted(use, kGitMergeKeys));
    case Kind::kTool:
      return ask_if(consulted(use, kGitToolKeys));
    case Kind::kPatchFilter:
      return ask_if(consulted(use, kGitPatchKeys));
    case Kind::kSubmoduleUpdate:
      return ask_if(value && value->starts_with('!') && consulted(use, kGitSubmoduleUpdateKeys));
    case Kind::kTemplates:
      return ask_if(consulted(use, kGitTemplateKeys));
    case Kind::kOwn:
      return ask_if(consulted(use, kGitOwnKeys));
    case Kind::kNetwork:
      return ask_if(reaches);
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
      // git looks an alias up only for a word that names no command of its own, and in
      // any case.
      const std::string name = lower_ascii(variable);
      const auto used = [&](const GitKeyCommand& command) {
        return command.word == "*" ||
               (!git_known_subcommand(command.word) && lower_ascii(command.word) == name);
      };
      return ask_if(std::any_of(use.commands.begin(), use.commands.end(), used));
    }
    case Kind::kCommitFormat: {
      // Only the commands that show commits read a format; the program that checks is not
      // known here, so a format that checks signatures asks where it is used.
      const auto shows = [](const GitKeyCommand& command) {
        for (std::string_view word : {"log", "show", "whatchanged", "rev-list"})
          if (command.word == word) return true;
        return !git_known_subcommand(command.word);
      };
      return ask_if(
          value && value->find("%G") != std::string::npos &&
          (use.commands.empty() || std::any_of(use.commands.begin(), use.commands.end(), shows)));
    }
    case Kind::kSignature:
      return ask_if(use.shows_signatures || consulted(use, kGitSigningKeys | kGitVerifyingKeys));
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
