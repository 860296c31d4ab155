// What each configuration key git reads can make a git command do: every key git 2.39
// documents ("git help --config") is classified by whether the commands that only read the
// repository (status, diff, log, show, branch listing, remote -v, config --get,
// submodule status, stash list, ...) can run a program, write outside the repository or
// reach another host through it, and whether the other commands can. A key git does not
// read (an editor's or a hosting tool's own key under "remote.origin", "branch.<b>" or
// "lfs.<url>") changes nothing git does. Where a section holds keys that name programs,
// every key of it that is not known to be inert is treated as naming one, so that a key a
// later git learns costs a question rather than a program run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/perm/git/git_table.h"

namespace velmora::perm {

// One git command of a line as the key judge meets it: the word git looks its subcommand up
// by, and the groups of keys its form consults (git_table.h).
struct GitKeyCommand {
  // A command known by its word alone ("*": any command) consults every group.
  GitKeyCommand(const char* word) : GitKeyCommand(std::string(word)) {}
  GitKeyCommand(std::string word, std::uint16_t groups = kGitAllKeys)
      : word(std::move(word)), groups(groups) {}
  std::string word;
  std::uint16_t groups;
};

// How the line's git commands meet a key.
struct GitKeyUse {
  // Some command of the line may contact a remote (fetch, push, clone, ls-remote, ...).
  bool fetches = true;
  // Every git command of the line only reads the repository (see git_command_only_reads).
  bool only_reads = false;
  // The repository is a partial clone: any command may fetch missing objects from its
  // promisor remote.
  bool partial_clone = false;
  // Some command shows commit signatures (log --show-signature, or log.showSignature set).
  bool shows_signatures = false;
  // The line's git commands ("*" for one the check knows nothing about): an alias key asks
  // when a command's word is no built-in one and names it; a key of a group (an editor, a
  // merge driver, ...) asks when a command consults the group. A line that does not only
  // read and names no command is taken to consult every group.
  std::vector<GitKeyCommand> commands = {};
  // A person's rule allows every git command of the line: a remote on another host is
  // theirs to reach (the line's confinement gives it the network), while one that names a
  // path or a program still asks.
  bool network_consented = false;
};

enum class GitKeyVerdict {
  kHarmless,  // changes nothing the line's commands run or reach
  kPath,      // names a file git reads: harmless when it lies in the workspace
  kAsk,       // may make one of the line's commands run a program or reach elsewhere
};

// `key` as git compares it (see canonical_git_key); `value` none for a variable written
// without "=".
GitKeyVerdict judge_git_key(std::string_view key, const std::optional<std::string>& value,
                            const GitKeyUse& use);

// What a key that asks does, for the sentence that names it ("which makes git run ...");
// with its value as the repository sets it (none: written without "="), the value first
// ("to \"./watch\", which makes git run ...").
std::string git_key_danger(std::string_view key);
std::string git_key_danger(std::string_view key, const std::optional<std::string>& value);
// The same for the line's commands: a remote's address is said as what they do with it (a
// push writes there, a fetch reads from it).
std::string git_key_danger(std::string_view key, const std::optional<std::string>& value,
                           const GitKeyUse& use);

// One key for each class of keys that the commands that only read let through, as a
// repository would write it: what the list lets through, for its tests.
std::vector<std::string> git_listed_keys();

// The three questions below read git_table.h's rows.
//
// Whether a git command (its words after the subcommand included) works on the
// repository's local state only: it never contacts a remote, so the remote's URL and
// refspecs are names to it and nothing more. "remote -v", "config --get", "submodule
// status" and "stash list" stay local; "remote update" and "submodule update" do not.
bool git_subcommand_stays_local(std::string_view subcommand,
                                const std::vector<std::string>& arguments = {});

// Whether a git command only reads the repository: it writes no configuration, hook, ref
// or object, edits nothing and signs nothing (status, diff, log, show, listing branches,
// tags, remotes and stashes, config --get/--list, submodule status, ...).
bool git_command_only_reads(std::string_view subcommand, const std::vector<std::string>& arguments);

// Whether `subcommand` is one of git's own commands, which no alias can replace.
bool git_builtin_command(std::string_view subcommand);

// Whether a remote URL is a plain one (https, http, ssh, git or file URL, "user@host:path"
// or a path), which names no helper program ("ext::...", "fd::...", "x::...").
bool plain_git_url(std::string_view url);

// Whether a URL is one a lazy fetch of a partial clone may reach without running anything
// but git and ssh: https://, ssh:// or the short "user@host:path" form of ssh.
bool plain_network_git_url(std::string_view url);

// `text` with its ASCII capitals made small: how git compares section and key names and
// reads a boolean's words.
std::string lower_ascii(std::string_view text);

}  // namespace velmora::perm
