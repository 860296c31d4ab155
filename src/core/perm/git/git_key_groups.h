// The groups of git's configuration keys that only some of its commands consult, as bits:
// the table says which groups each command consults (git_table.h), the key judge which group
// a key belongs to (git_keys.h).
#pragma once

#include <cstdint>

namespace velmora::perm {

// Groups of configuration keys that only some of git's commands consult. A key of a group
// that no command of a line consults changes nothing the line does, whatever its value.
enum GitKeyGroup : std::uint16_t {
  kGitEditorKeys = 1 << 0,           // the editor (commit, rebase, tag -a, patch mode's edit)
  kGitSigningKeys = 1 << 1,          // making signatures (commit, tag, merge, push --signed)
  kGitMergeKeys = 1 << 2,            // three-way merges of files: drivers, strategies, options
  kGitToolKeys = 1 << 3,             // the tools difftool and mergetool start
  kGitPatchKeys = 1 << 4,            // the interactive patch mode's filter
  kGitSubmoduleUpdateKeys = 1 << 5,  // how "submodule update" updates a submodule
  kGitTemplateKeys = 1 << 6,         // the templates a new repository is made from
  kGitOwnKeys = 1 << 7,  // sections one command reads for itself (mail, serving, help, archive)
  kGitVerifyingKeys = 1 << 8,  // checking signatures (log --show-signature, verify-commit)
  kGitAllKeys = 0x1ff,
};

}  // namespace velmora::perm
