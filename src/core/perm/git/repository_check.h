// Whether the git repository of a workspace can make a git command that the rules allow run
// a program the workspace planted, or read files outside the workspace.
//
// What git would read is read from the files themselves where that can be done exactly
// (git_config_read.h, git_places.h: no git starts); wherever the reader cannot tell, git
// itself says what it will read: in each folder a git command of the line runs in,
// with the command's own options before its subcommand ("-c", "--config-env", "--git-dir",
// "--work-tree", ...) and exactly the environment the command will run with, the check runs
// "git rev-parse" (the git folder, common folder, hooks folder, object store, index and top
// level) and "git config --list --show-origin --show-scope -z" (every key with the file
// and scope it comes from, includes and conditions evaluated by git). Neither reads the
// index or starts any program the repository names. Each key of the repository's own
// files, of the command line and the environment, and of a person's global or system file
// that lies in the workspace is judged (git_keys.h); a person's own files outside it are
// theirs. The sentence names the key and where git says it is set.
//
// Hooks: git runs "post-index-change" whenever a command that only reads rewrites the
// index, and any hook on the commands that commit, merge, check out or update refs. A hook
// is an executable file of that name in the hooks folder git reports (core.hooksPath
// included); a ".sample" file or one without execute permission is never run.
//
// Outside files: a repository whose top level, git folder, common folder, index or object
// store lies outside the workspace, whose alternates borrow objects from outside, or whose
// git folder holds a link leading outside, lets a read-only command print files that are
// not the workspace's. Real paths are compared. Links inside a git folder are looked for
// where git reads through them before anything confines it: the configuration files the
// check has git list and the alternates file. Everything else git reads through a link
// (loose objects, packs, refs, logs) the confined line reads, and the kernel refuses it
// every read leading outside the folders its confinement grants; only on a machine that
// confines nothing is the whole git folder walked for links instead, at a cost that grows
// with every object it keeps. A git folder outside is the work tree's own
// where git keeps a record tying the two on both sides (a folder of a larger repository, a
// linked worktree, a submodule checked out alone): its configuration is judged as the
// repository's own, and its hooks as any hooks folder's.
//
// What is still read by the check itself: the index's submodule entries (git_index.h), the
// alternates files and the links at the places above (git_folder_reads.h). Where a command
// of the line may look into the populated submodules (git_submodule_reach.h: status, diff,
// a recursing option or key, any command not known to keep out), each is checked in turn
// the way git looks into it (in its folder, with GIT_DIR=.git, the repository variables
// dropped and the command line's configuration kept), up to a few levels and a few dozen
// submodules; a line whose commands keep out of them leaves them unread. The submodules of
// a level are listed together where one git run gives each the answer a run of its own
// would (git_listing.h). The repositories' git runs go on side by side; anything git cannot
// answer (an answer longer than anything judged, a git stuck past the hang guard of
// git_run.h), or answers with an error other than "not a git repository", counts as "may
// run a program": the gate fails closed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/perm/git/git_folders.h"
#include "core/perm/paths.h"
#include "core/perm/shell/environment.h"
#include "core/perm/shell/shell.h"
#include "platform/deadline.h"

namespace velmora::perm {

// Nothing when every git command of the shell command line, split into `pieces`, would use
// no repository or one that runs no program the workspace names and reads nothing outside
// `root`; else one sentence saying why it may. `piece_folders[i]` are the folders piece i
// may run in (the root first), as the gate worked out the line's cds; each git command is
// checked there (after its "-C" options) for the hooks it can trigger, and a git piece
// without folders counts as "may". Options that point git at another repository or program
// folder, or set a program on the command line, count as "may". A line without git gives
// nothing. Git runs with exactly `environment` when given (the environment the command
// itself will get), else with ours, as children within `deadline` (nothing: the hang guard
// of git_run.h, which no honest repository comes near).
// `config_files`, when given, gets the configuration files outside the root that git said
// it reads for the line (a confined line must be able to read them). `consented`: a
// person's rule allows every git command of the line, which then runs in its program's
// confinement: the repository's hooks are the person's own (that confinement keeps the
// line from planting one), and a remote on another host is the person's to reach.
// `git_folders`, when given, gets the git folders outside the root that git keeps for the
// work trees the line uses (a linked worktree's, a submodule's checked out alone, a larger
// repository's), which the confined line must reach.
// `config_files` also gets the files outside the root that the configuration names for git
// to read: include targets, the person's excludes and attributes files, commit template,
// allowed-signers file and the like, and for ssh signing user.signingKey's public key.
// Signing: under `consented`, the keys that make git sign are the person's to set anywhere,
// and `signing`, when given, gets what the configuration says of it; without that consent, a
// person's own file asking git to sign on a command of the line counts as "may" too (the
// signing agent is reached only under a person's rule).
std::optional<std::string> find_git_command_risk(
    const std::string& root, const std::vector<ShellPiece>& pieces,
    const std::vector<std::vector<std::string>>& piece_folders,
    const std::optional<Environment>& environment,
    std::optional<platform::SteadyTime> deadline = std::nullopt,
    std::vector<std::string>* config_files = nullptr, bool consented = false,
    std::vector<GitFolders>* git_folders = nullptr, GitSigning* signing = nullptr);

// The same for a git command the check knows nothing about, run in `root`: every hook
// counts.
std::optional<std::string> find_repository_config_program(
    const std::string& root, const std::optional<Environment>& environment = std::nullopt,
    std::optional<platform::SteadyTime> deadline = std::nullopt);

}  // namespace velmora::perm
