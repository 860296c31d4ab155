// Whether a git command may look into the populated submodules of the repository it runs
// in: read their configuration and index, run their hooks or the programs their
// configuration names. The commands that compare the work tree (status, diff, commit, ...),
// that recurse by option or configuration, or that manage submodules do; the commands that
// only show history, refs or objects do not, unless an option or key of theirs asks for a
// submodule's own diff. A command not known to keep out, an alias included, counts as
// looking into them, so that the git check (repository_check.h) then checks each one. Pure:
// nothing here runs git.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmora::perm {

struct SubmoduleReach {
  // Looks into them whatever the configuration says.
  bool always = true;
  // Else the configuration keys (lower case, as git lists them) any entry of which, whatever
  // its value, may make the command look into them.
  std::vector<std::string_view> keys = {};

  // The reach of a line running this command and `other`.
  void add(const SubmoduleReach& other);
  // Whether an entry of `key` (any case) may make the command look into them where it does
  // not always.
  bool taken_in_by(std::string_view key) const;
};

// The reach of a git command's words as git_subcommand_words gives them ("git", the
// subcommand, its arguments); words without a subcommand always reach.
SubmoduleReach git_submodule_reach(const std::vector<std::string>& words);

}  // namespace velmora::perm
