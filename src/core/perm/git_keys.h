// The configuration keys that a workspace's git repository may set for a git command the
// rules allow: a built-in list of keys known to run nothing and reach nothing (layout,
// identity, branch tracking, colours, formats, ...). Every other key makes the gate ask:
// git learns new keys that name programs or reach elsewhere with each release, so a list
// of the dangerous ones is always one key short, while a key missing here only costs a
// question.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::perm {

// How a key is met: whether a git command of the line may contact a remote (anything but
// the commands known to work on local state only), and whether the key comes from the
// command line or environment rather than from a configuration file.
struct GitKeyUse {
  bool fetches = true;
  bool on_line = false;
};

enum class GitKeyVerdict {
  kHarmless,  // on the list
  kInclude,   // a file's include: harmless when the file it names is judged in its turn
  kAsk,       // anything else
};

// `key` as git compares it (see canonical_git_key); `value` none for a variable written
// without "=".
GitKeyVerdict judge_git_key(std::string_view key, const std::optional<std::string>& value,
                            GitKeyUse use);

// One key for each entry of the list, as a repository would write it (a wildcard filled in
// with a key git reads): what the list lets through, for its tests.
std::vector<std::string> git_listed_keys();

// Whether a git subcommand works on the repository's local state only: it never contacts
// a remote, so the remote's URL and refspecs are names to it and nothing more.
bool git_subcommand_stays_local(std::string_view subcommand);

// Whether a remote URL is a plain one (https, http, ssh, git or file URL, "user@host:path"
// or a path), which names no helper program ("ext::...", "fd::...", "x::...").
bool plain_git_url(std::string_view url);

}  // namespace velmora::perm
