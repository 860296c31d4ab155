// Programs that follow symbolic links while they walk folders: `ls -LR`, `find -L` or
// `-follow`, `grep -R`, `du -L`, `cp -RL`, `tree -l`, `rg -L`, `diff -r`, `zip -r` and the
// like; and find handing what it matched to a program (`-exec cat {} +`): find lists a link
// without following it, but the program opens it. The gate checks the paths a command names, but
// such a program also reads whatever a link met on the way points at: a link planted in the
// workspace (a cloned repository can carry one) leads it out of the root. For such a piece the gate
// walks what the program would reach, inside the root and within a bound, and asks when a link
// there resolves outside the root, cannot be resolved, or the walk does not end within the bound.
//
// Where the program starts: the folders a piece may run in (see cwd_track.h) and its
// operands. For the programs whose options are known well enough here, the operands are
// told apart from option values and patterns, and the current folder is walked only when
// no operand is given; for any other form the current folder is walked as well.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/perm/paths.h"
#include "core/perm/shell/shell.h"

namespace velmora::perm {

// Whether the piece is one of the programs above, run with options that make it follow
// links while it walks folders, or find handing what it matches to a program. For find,
// only the links its -name, -iname, -type and -maxdepth let through to the program count.
bool follows_links_while_walking(const ShellPiece& piece);

// The walks of one decision: a folder already walked is not walked again, whichever piece
// of the line starts there, so a line that repeats a walking piece costs one walk. The
// bound on the entries looked at holds for the decision as a whole.
class LinkWalks {
 public:
  explicit LinkWalks(const Workspace& ws);
  ~LinkWalks();
  LinkWalks(const LinkWalks&) = delete;
  LinkWalks& operator=(const LinkWalks&) = delete;

  // False when the piece follows links while walking and may reach a link that leads out
  // of the workspace (or the walk could not be finished); true otherwise.
  bool stay_inside(const ShellPiece& piece, const std::vector<std::string>& folders);

  // False when a walk below `folder`, following links, meets a link that leads out of the
  // workspace or cannot be resolved (or could not be finished): what an extraction there
  // writes may land outside.
  bool folder_stays_inside(const std::string& folder);

 private:
  class Walk;
  std::unique_ptr<Walk> walk_;
};

}  // namespace velmora::perm
