// What a killed worker leaves in a workspace: the temporary sibling of a file it was
// replacing (base/file_io.h names them). The worker removes its own leftovers when it next
// opens the workspace, without walking the workspace's tree: in the workspace's top folder,
// its own state folders (.kelmharness and its sessions), and the folders its file tools
// wrote to, which it records in the workspace before it first writes in each.
#pragma once

#include <cstddef>
#include <string>

namespace velmora::harness {

// The record: one JSON string a line, each a folder's path below the workspace root.
inline constexpr const char* kWrittenFoldersFile = ".kelmharness/written-folders.jsonl";

// Records the folder of `target` (a full path the workspace confinement gave, below
// `root`) unless this process recorded it already or it is always swept. A failure to
// record is ignored: it costs only a leftover that stays.
void note_written_folder(const std::string& root, const std::string& target);

// Removes the leftovers of writers that are gone from the top folder, the state folders
// and the recorded folders, opening each folder without following a link. Returns how many
// files went.
std::size_t remove_workspace_leftovers(const std::string& root);

}  // namespace velmora::harness
