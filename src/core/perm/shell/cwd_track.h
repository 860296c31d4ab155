// The folders the pieces of one command line may run in. The shell starts in the workspace
// root, and a `cd` moves it for what follows, but not out of a subshell, a pipeline's
// side or a -c script, not when the folder is missing, and again and again in a loop; the
// pieces do not say which. So the set holds the root and every folder that any `cd` of the
// line reaches from any folder of the set, and a path is safe only when it is safe from
// each of them.
//
// A cd whose own folder is known (it runs after `cd a &&`) reaches one folder only, where
// ".." may lead back up as long as it stays in the root.
//
// A `cd` the gate cannot follow makes the line ask, whatever the rules allow: no operand
// (HOME), "-" (OLDPWD), an option or more than one operand, a relative operand that CDPATH
// would look up (CDPATH set in our environment, which the commands inherit, or named on
// the line), pushd and popd (the folder stack), and a target that leaves the root.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/perm/paths.h"
#include "core/perm/shell/shell.h"

namespace velmora::perm {

// The folder a piece runs in when its cds are known (ShellPiece::folder_cds): the root
// after each, taken as cd takes them (".." takes away the part before it).
std::string known_folder(const Workspace& ws, const std::vector<std::string>& cds);

// The root first, then the folders that cd pieces reach, each lexically below the root;
// nothing when a cd of the line must be asked about. `cdpath` is the CDPATH the commands
// get; nothing: the one of this process, which they inherit.
std::optional<std::vector<std::string>> reachable_folders(
    const std::vector<ShellPiece>& pieces, const Workspace& ws,
    const std::optional<std::string>& cdpath = std::nullopt);

}  // namespace velmora::perm
