// Git's control state: what of a git folder a later git command runs or obeys (its
// configuration files, config.worktree among them, the links that lead git to another git
// folder: commondir, gitdir and the .git file, the hooks, info/, the git folders of
// submodules and of linked worktrees) and the git folder's own place and name. A line whose
// job is not to write it finds it as the person left it, and so does the person's next git
// command:
// - in the line's mount namespace each control file and folder that exists is bound onto
//   itself read-only and the git folder is pinned (a bind onto itself, which cannot be
//   renamed, removed or replaced: the kernel answers EBUSY), so the line can neither change
//   it nor swap the folder for a copy it prepared;
// - what no bind can hold (a control file or folder that does not exist yet, such as a
//   missing hooks/ or commondir, or everything where the kernel gives the line no mount
//   namespace) is compared after the line with a list taken before it, and put back: what the
//   line made is removed, what it changed is restored from the copy taken before, and the
//   model is told what was put back.
// Objects, refs, logs, the index and their locks stay writable to a line whose rule allows
// it (a commit, a fetch, a checkout, a stash, a rebase).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/confinement_rules.h"

namespace velmora::perm {

// A git folder whose control state a line keeps (a real path), and whether it is a common
// git folder: the git folders of its submodules (modules/) and linked worktrees
// (worktrees/) are then its control state too.
struct GitControlRoot {
  std::string git_dir;
  bool common = true;
};

// Adds the binds that keep `root`'s control state to `c`: its control files and folders
// that exist, read-only, and the git folder itself pinned.
void keep_git_control(platform::Confinement& c, const GitControlRoot& root);

// The control state of some git folders as it was before a line, with a copy of what the
// line could change (small files' contents, links' targets), and, for a path that is no
// git folder's yet (a workspace's missing .git), that it was missing.
class GitControlSnapshot {
 public:
  // `roots`: the git folders; `files`: single control files or paths outside any of them
  // (the workspace's .git file, or where its .git folder is missing).
  static GitControlSnapshot take(const std::vector<GitControlRoot>& roots,
                                 const std::vector<std::string>& files);

  // Once the line's tree has ended: puts back what differs from the list (removes what was
  // made, restores what was changed or removed) and returns one sentence naming it for the
  // model, paths below `workspace` shown relative to it; nothing when all is as it was.
  // Nothing is followed through a link: a path whose folders are no longer the folders they
  // were is named as not put back.
  std::optional<std::string> put_back(const std::string& workspace) const;

  bool empty() const { return entries_.empty(); }

  struct Entry {
    enum class Kind : std::uint8_t { kMissing, kFile, kFolder, kLink, kOther };
    std::string path;
    Kind kind = Kind::kMissing;
    // Compared after the line: a write, a chmod or a rename changes the change time, which a
    // program cannot set back.
    std::uint64_t dev = 0, ino = 0, size = 0;
    std::int64_t mtime_ns = 0, ctime_ns = 0;
    std::uint32_t mode = 0;
    bool pinned = false;             // the git folder itself: only its identity counts
    bool has_copy = false;           // content (a file) or target (a link) kept
    std::string copy;                // the file's bytes or the link's target
    std::vector<std::string> names;  // a folder's entries (not for a pinned one)
  };

 private:
  std::vector<Entry> entries_;
};

}  // namespace velmora::perm
