// File helpers shared by every program. All descriptors are opened close-on-exec.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace velmora {

// The system's text for an errno value ("No such file or directory").
std::string system_error_text(int error_number);

// The whole file as bytes; the error is the system's error text.
Result<std::string> read_file(const std::string& path);

// Creates the folder and its missing ancestors; new folders get `mode`.
// The error is the system's error text.
Status create_directories(const std::string& path, mode_t mode = 0700);

struct AtomicWriteOptions {
  mode_t mode = 0600;         // exact mode of the written file (umask does not apply)
  mode_t folder_mode = 0700;  // mode of parent folders that have to be created
  bool create_parents = true;
  // Flush the file and the rename to disk. Files that live only while a child process
  // reads them (and are deleted after) skip the flushes: they cost milliseconds each.
  bool durable = true;
};

// Told a write's temporary's exact path as soon as it exists (before any byte is in it),
// for a writer that keeps a note of what it may leave behind when it is killed.
using TemporaryHook = std::function<void(const std::string&)>;

// Replaces `path` with `data` so that readers see the old or the new content, never a mix:
// the bytes go to a unique temporary sibling (opened O_CREAT|O_EXCL|O_NOFOLLOW, so nothing
// planted at that name can redirect the write), which is flushed to disk and renamed over
// the target. On failure the temporary file is removed and the target is untouched.
// The error is the system's error text.
Status write_file_atomic(const std::string& path, std::string_view data,
                         const AtomicWriteOptions& options = {});

// The same, but the new file stays open for appending and its descriptor is returned, so
// that later appends reach the file now at `path` (not one a concurrent rename replaced).
Result<int> write_file_atomic_keep_open(const std::string& path, std::string_view data,
                                        const AtomicWriteOptions& options = {});

// The two with the temporary's path told to `on_temporary`.
Status write_file_atomic(const std::string& path, std::string_view data,
                         const AtomicWriteOptions& options, const TemporaryHook& on_temporary);
Result<int> write_file_atomic_keep_open(const std::string& path, std::string_view data,
                                        const AtomicWriteOptions& options,
                                        const TemporaryHook& on_temporary);

// Whether a file name is one that write_file_atomic gives its temporary sibling
// ("{name}.{process id}.{counter}.tmp"), and the id of the process that made it. Such a file
// outlives only a writer that was killed mid-write.
bool is_atomic_write_temp(std::string_view file_name, pid_t* writer = nullptr);

// The name of the file whose temporary `file_name` is ("notes.txt" for
// "notes.txt.12.0.tmp"), and the id of the process that made it; "" when it is no such
// temporary.
std::string_view atomic_write_target(std::string_view file_name, pid_t* writer = nullptr);

// Whether no process with this id can write any more: none has the id, or the one that has
// it has ended and waits only to be reaped. /proc that cannot be read counts as running.
bool process_gone(pid_t pid);

// Whether the name is a temporary of an atomic write whose writer is gone (process_gone).
// One whose id names a running process is not, whoever that is now: it may be a writer at
// work.
bool written_by_a_gone_writer(std::string_view file_name);

// Removes from the open folder the plain files whose names `pick` chooses: never a link or
// a folder, never followed, nothing below the folder. Returns how many were removed.
std::size_t remove_files_if(int folder_fd, const std::function<bool(std::string_view)>& pick);

// The temporaries of atomic writes whose writer is gone, removed from the open folder.
inline std::size_t remove_atomic_write_leftovers(int folder_fd) {
  return remove_files_if(folder_fd, written_by_a_gone_writer);
}

// Writes all of `data` to the descriptor, retrying interrupted and short writes.
bool write_all(int fd, std::string_view data);

// The parent folder of a path ("" when it has none), the last component, and the path
// with its extension (the part after the last '.' of the last component) replaced.
std::string parent_path(std::string_view path);
std::string file_name(std::string_view path);
std::string replace_extension(std::string_view path, std::string_view extension);

}  // namespace velmora
