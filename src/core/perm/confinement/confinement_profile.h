// The confinement a shell line runs in, chosen by what consented to it: the policy that the
// sandbox (platform/confinement.h) applies. One table a reader can audit, beside the gate
// that decides which profile a line gets:
// - read-only: a line the built-in rules alone allowed, which nobody consented to. It may
//   read the workspace, the system and the git configuration git reads for it, and write
//   only a private temporary folder and, where git-lfs keeps one, the git folder's lfs
//   store (git-lfs's filter writes the objects it cleans there even for a diff or a status;
//   a linked worktree's is in its common git folder).
// - both: a line whose git may check signatures gets a copy of the person's public keyring
//   (GNUPGHOME, else ~/.gnupg: its public keys, trust database and options) in its private
//   folder as its GNUPGHOME, so that gpg says what it says unconfined while the keyring
//   itself is never writable and the secret keys and the agent's socket stay out of reach.
// - program: a line a person's rule allowed. The rule consents to the program doing its
//   work in the workspace, not to anything it is told to reach beyond: the workspace is
//   writable and executable (a build runs what it built) but for its git folder's control
//   state (git_control.h: hooks, configuration, the links to other git folders, the git
//   folders of submodules and worktrees, the folder's own place), which a later git command
//   would run or obey; so is its private temporary
//   folder (go test and go run build and run there); the toolchains people install in their
//   home are readable and executable; their caches, which the person's other projects run
//   from, are written through a layer of the line's own (what it writes there it sees, and
//   nothing else ever does: the layer goes with the line), or, where the machine offers no
//   layer, only read; each program's own
//   configuration in the home readable (its record names it: ~/.cargo/config.toml,
//   ~/.config/go/env, ...), and the caches the line's programs expect made before the line
//   where they do not exist yet; the network only for a program or subcommand whose job is
//   the network (git's remote subcommands, package installers, curl, wget, ssh), and with
//   it only that program's own credential stores and configuration (git's credential
//   stores and ~/.ssh, npm's .npmrc, pip's pip.conf, curl's .netrc and .curlrc, ...: its
//   record names them), and the ssh agent only where that program logs in over ssh. Of the
//   machine's own unix sockets such a line reaches by path only those (the agent, where
//   granted), the ones inside what it may read or write, and the name services a lookup
//   asks: the kernel holds the rest out of its view (the container engine's socket, the
//   message bus, an agent it is not granted, any other socket under /run or /tmp), as for
//   a line without the network, whose network is only a loopback of its own. What
//   toolchains keep in the home beside their programs (nvm's global npmrc, pyenv's
//   pip.conf, scripts in ~/.local/bin) is no line's to read but its owner's. Each place
//   follows the variable that moves it (CARGO_HOME, GOPATH, XDG_CACHE_HOME, ...) as the
//   line's environment sets it. A git command that signs (its options or the person's
//   configuration ask it to) reaches the signing agent, gpg-agent or the ssh agent, through
//   the socket it listens on, never the secret keys: gpg runs with the copy of the public
//   keyring described above, which leads it to the person's agent.
// Every profile reads the files the person's git configuration names for git to read
// (excludes and attributes files, includes, a commit template, the signing program's
// public side), as the git check lists them.
// - unconfined: a line the person answered for (yes or always), or one run under
//   auto-approval: their answer consents to the line as it stands.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/perm/confinement/confinement_refusal.h"
#include "core/perm/confinement/git_control.h"
#include "core/perm/confinement/line_profile.h"
#include "core/perm/shell/environment.h"
#include "core/perm/shell/shell_piece.h"
#include "platform/confinement.h"
#include "platform/process.h"

namespace velmora::perm {

// The profile of a line a person's rule allowed, from what its pieces are (one piece: what
// that piece's own consent gives).
LineProfile program_profile(std::span<const ShellPiece> pieces);

// The profile of a line the built-in rules alone allowed.
LineProfile read_only_profile(const std::vector<ShellPiece>& pieces);

// Whether the line's git signs under the rule that allows it, and so reaches the signing
// agent: a git piece of a program profile that may sign, asked to by its options or by the
// person's configuration (the git check's reading).
bool line_signs(const LineProfile& profile);

// Where a line runs: the facts its profile's folders are taken from.
struct LinePlace {
  std::string workspace;    // canonical root
  std::string home;         // the home the line runs with ("" none)
  std::string config_home;  // its XDG_CONFIG_HOME ("": the home's .config)
  std::string private_tmp;  // the line's own temporary folder
  // The folder (outside every workspace, on disk) the line's layers of the shared caches are
  // made in, each line's removed after it; "": the shared caches are only readable.
  std::string layers = {};
  // The line's values of the variables that move a program's places in the home
  // (CARGO_HOME, GOPATH, NPM_CONFIG_USERCONFIG, XDG_CACHE_HOME, ...): confine_line reads
  // them from the line's environment; none set, every place is where it is by default.
  Environment environment = {};
};

// What the sandbox is handed for a confined profile.
platform::Confinement confinement_of(const LineProfile& profile, const LinePlace& place);

// The confined start of one line: its private temporary folder, dropped with this object
// once the line's tree has ended, and what its run is read against for the note its result
// ends with and what the confinement refused it (confinement_refusal.h).
struct ConfinedLine {
  std::optional<platform::PrivateTempFolder> scratch;
  // The upper folders of the line's layers of the shared caches: what it wrote there, which
  // no later run sees.
  std::optional<platform::PrivateTempFolder> layers;
  ConfinedReading reading;  // of kind kUnconfined when the line runs unconfined
  // Git's control state as it was before the line (git_control.h), for a line under a
  // person's rule whose job is not to write it: put back after the line's tree has ended.
  std::optional<GitControlSnapshot> git_control;
};

// Sets `spec` to run the line in `profile` where this machine can confine it (its
// confinement, and TMPDIR in its environment); `place` without its private folder, which
// this makes. The caches the profile names are made in the home where missing; for a line
// that signs with gpg, the person's agent is started where it is not running yet, as gpg
// would start it unconfined. Unconfined profiles, and a machine without confinement, change
// nothing.
Result<ConfinedLine> confine_line(const LineProfile& profile, LinePlace place,
                                  platform::ProcessSpec& spec);

}  // namespace velmora::perm
