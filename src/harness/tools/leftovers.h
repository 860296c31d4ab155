// What a killed worker leaves in a workspace: the temporary sibling of a file it was
// replacing (base/file_io.h names them). The worker's writes in a workspace note each
// temporary's exact path in the worker's own state folder, outside every workspace, for as
// long as it exists; when the worker next opens a workspace it removes the noted
// temporaries of writers that are gone, and nothing else: not a person's file that merely
// looks like a temporary, and no folder a file inside the workspace names.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/file_io.h"
#include "base/result.h"

namespace velmora::harness {

// The notes' folder: $XDG_STATE_HOME/kelmharness/temporaries when XDG_STATE_HOME is an
// absolute path, else $HOME/.local/state/kelmharness/temporaries; "" without either.
std::string temporaries_folder();

// write_file_atomic and write_file_atomic_keep_open with the temporary noted while it
// exists (`then` is told the temporary after the note is written). A note that cannot be
// written costs only a leftover that stays.
Status write_workspace_file(const std::string& path, std::string_view data,
                            const AtomicWriteOptions& options, const TemporaryHook& then = {});
Result<int> write_workspace_file_keep_open(const std::string& path, std::string_view data,
                                           const AtomicWriteOptions& options,
                                           const TemporaryHook& then = {});

// Removes the noted temporaries below `root` whose writer is gone, each only while it is a
// plain file with exactly the name its writer gave it, reached from the root without
// following a link; their notes go with them. Notes of other workspaces stay. Returns how
// many files went.
std::size_t remove_workspace_leftovers(const std::string& root);

}  // namespace velmora::harness
