// What the git check finds of a repository and hands on to the confinement of the line
// that uses it: the git folders git keeps outside the work tree, and what the person's
// configuration says of signing.
#pragma once

#include <string>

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

// What the person's git configuration says of signing, as the git check reads it for a line
// whose git commands a person's rule allows.
struct GitSigning {
  // commit.gpgSign, tag.gpgSign, tag.forceSignAnnotated or push.gpgSign asks git to sign.
  bool configured = false;
  // gpg.format is ssh: ssh-keygen signs through the person's ssh agent, not gpg's.
  bool ssh = false;
  bool operator==(const GitSigning&) const = default;
};

}  // namespace velmora::perm
