// A run folder is written only through descriptors: the folder is opened without following
// a link and every file in it is created relative to that descriptor, so nothing planted in
// the runs folder (a link named after a run, a link in place of one of the run's files) can
// redirect what the node writes or where it changes permissions.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace velmora::node {

// "{prefix}-{seconds}-{vvvv}{nn}": v from the clock's nanoseconds and the process id,
// n a process-wide counter (unique for 256 calls in one clock instant). Names request files.
std::string new_unique_id(std::string_view prefix);

// The rule of provider and node ids: 1 to 48 bytes of a-z 0-9 _ -, not starting with "-",
// so that a run id is usable as its folder's name.
bool is_valid_run_id(std::string_view id);

// An open run folder (or one of its subfolders); closes its descriptor.
class FolderFd {
 public:
  FolderFd() = default;
  explicit FolderFd(int fd) : fd_(fd) {}
  FolderFd(FolderFd&& other) noexcept : fd_(other.release()) {}
  FolderFd& operator=(FolderFd&& other) noexcept;
  FolderFd(const FolderFd&) = delete;
  FolderFd& operator=(const FolderFd&) = delete;
  ~FolderFd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();

 private:
  int fd_ = -1;
};

// Opens `name` inside `parent` (a path) as a folder of this user, creating it (mode 0700)
// when `create` is set and it is missing, and setting its mode to 0700 through the
// descriptor. A link, a file or a folder of another user under that name is refused.
Result<FolderFd> open_own_folder(const std::string& parent, const std::string& name, bool create);
// The same for a subfolder of an open folder.
Result<FolderFd> open_own_subfolder(int parent_fd, const std::string& parent_path,
                                    const std::string& name, bool create);

// Creates or replaces the file `name` in the folder with `data` (mode 0600). Whatever was
// at that name, a link included, is removed first and never written through. The error
// reads "{path}: {system error}".
Status write_file_in(int folder_fd, const std::string& folder, const std::string& name,
                     std::string_view data);
// The same, replaced in one step (a temporary sibling renamed over the name), flushed to
// disk unless `durable` is false.
Status write_file_in_atomic(int folder_fd, const std::string& folder, const std::string& name,
                            std::string_view data, bool durable = true);
// Opens the file for appending, creating it (0600) when missing; -1 when it cannot be opened
// or is a link.
int open_append_in(int folder_fd, const std::string& name);
// The whole file, read without following a link at its name.
Result<std::string> read_file_in(int folder_fd, const std::string& name);

// Removes the temporary files that a killed atomic write left in the folder: the names
// write_file_in_atomic gives them, and those of write_file_atomic whose writing process is
// gone (or is this one: a folder is swept before this process writes in it). Only plain
// files with those names go, never a link or a folder. Returns how many were removed.
std::size_t remove_leftover_temps(int folder_fd);

// Removes `name` in `parent` with everything in it, never following a link: a link found
// inside is removed itself. Missing is not an error.
Status remove_tree(const std::string& parent, const std::string& name);

}  // namespace velmora::node
