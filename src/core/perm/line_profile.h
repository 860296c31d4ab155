// The confinement profile a shell line runs in (see confinement_profile.h for the
// profiles and what each may reach), as the gate's judgement carries it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velmora::perm {

// A work tree's git folder and common git folder (real paths) outside the workspace, where
// git keeps them for a linked worktree, a submodule checked out alone or a workspace inside
// a larger repository (the same folder twice when there is no separate common one); for the
// last, also the larger repository's top level, whose whole work tree git status and diff
// look at from any folder of it ("" otherwise).
struct GitFolders {
  std::string git_dir, common_dir, work_tree = {};
  bool operator==(const GitFolders&) const = default;
};

enum class ProfileKind : std::uint8_t { kUnconfined, kReadOnly, kProgram };

struct LineProfile {
  ProfileKind kind = ProfileKind::kUnconfined;
  bool network = false;           // a piece's job is the network
  bool writes_git_state = false;  // a git piece's job is writing its configuration or hooks
  // A git piece may check signatures (log and show when log.showSignature is set, a "%G?"
  // format, verify-commit, ...): gpg reads a copy of the person's public keyring.
  bool checks_signatures = false;
  // The git configuration files outside the workspace that git said it reads for the line
  // (the git check's listing: includes too), readable besides the usual ones.
  std::vector<std::string> git_config_files;
  // The git folders outside the workspace that git keeps for the work trees the line's git
  // commands use (the git check's finding).
  std::vector<GitFolders> git_folders;
};

}  // namespace velmora::perm
