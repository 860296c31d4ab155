// The confinement profile a shell line runs in (see confinement_profile.h for the
// profiles and what each may reach), as the gate's judgement carries it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/perm/git/git_folders.h"

namespace velmora::perm {

enum class ProfileKind : std::uint8_t { kUnconfined, kReadOnly, kProgram };

// A file or folder in the person's home, below the home itself or below its configuration
// folder (XDG_CONFIG_HOME, else the home's .config), unless a variable of the line's
// environment moves it: the first of `moved` (variable, path below the folder it names)
// set to an absolute path. A "*" part stands for every entry of its folder; an empty `path`
// is only where a variable names it.
struct HomePath {
  enum class Base : std::uint8_t { kHome, kConfigHome };
  Base base = Base::kHome;
  std::string path;  // relative to the base
  std::vector<std::pair<std::string, std::string>> moved = {};
  bool operator==(const HomePath&) const = default;
};

// A profile left unset is the narrowest, read-only one: running unconfined is never what a
// line gets by default, only by name (unconfined_profile) where a person's answer, --yes or
// auto-approval consents to the line as it stands.
struct LineProfile {
  ProfileKind kind = ProfileKind::kReadOnly;
  bool network = false;           // a piece's job is the network
  bool writes_git_state = false;  // a git piece's job is writing its configuration or hooks
  // A git piece may check signatures (log and show when log.showSignature is set, a "%G?"
  // format, verify-commit, ...): gpg reads a copy of the person's public keyring.
  bool checks_signatures = false;
  // A git piece may make a signature (commit, tag, merge, ...; git_table.h's signing group),
  // and whether its own options ask for one (commit -S, tag -s, push --signed, ...).
  bool may_sign = false;
  bool signs_by_option = false;
  // The git check's reading of the person's signing configuration.
  GitSigning git_signing;
  // The files outside the workspace that git said it reads for the line (the git check's
  // listing: configuration files and includes), and those the person's own configuration
  // names for git to read (an excludes or attributes file, a commit template, the signing
  // program's public side), readable besides the usual ones.
  std::vector<std::string> git_config_files;
  // What the programs the line runs read and keep in the home, from their records
  // (program_record.h): their own configuration, readable, and the caches they expect,
  // writable and made before the line where they do not exist yet. The credentials of
  // the programs whose network pieces the line holds are among the reads, and nobody
  // else's.
  std::vector<HomePath> home_reads;
  std::vector<HomePath> home_caches;
  // A network piece of the line logs in over ssh (ssh, scp, sftp, rsync, git's remote
  // subcommands): the line reaches the ssh agent of SSH_AUTH_SOCK. No other line is told
  // where it listens.
  bool ssh_agent = false;
  // The programs the pieces name by a bare name, which a line may run from ~/.local/bin
  // (where scripts people write may hold a key: nothing else there is readable).
  std::vector<std::string> named_programs;
  // The git folders outside the workspace that git keeps for the work trees the line's git
  // commands use (the git check's finding).
  std::vector<GitFolders> git_folders;
};

// The profile of a line a person answered yes to, or one --yes or auto-approval let through:
// it runs as it stands, unconfined.
inline LineProfile unconfined_profile() {
  LineProfile profile;
  profile.kind = ProfileKind::kUnconfined;
  return profile;
}

}  // namespace velmora::perm
