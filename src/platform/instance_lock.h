// A lock that lives exactly as long as the process holding it: an flock on a lock file,
// released by the system however the holder ends (also when it is killed). It proves a
// process is alive and is the holder, which a stored process id cannot.
#pragma once

#include <string>

#include "base/result.h"

namespace velmora::platform {

class InstanceLock {
 public:
  // Creates the lock file when missing (owner-only) and takes the lock without waiting.
  // Fails with "{path} is held by another process" when someone holds it, or
  // "{path}: {error}" when the file cannot be opened. The lock taken is on the file the path
  // names once it is held: a file removed or replaced between the open and the lock (by a
  // holder leaving, or by anyone) is not taken, the path is opened again.
  static Result<InstanceLock> acquire(const std::string& path);
  // The same lock on a folder that exists (never created): a folder cannot be removed while
  // it holds files, so its lock stays when a lock file in it is deleted.
  static Result<InstanceLock> acquire_folder(const std::string& path);

  // Whether `path` still names the file or folder this lock is on (the same device and
  // inode): false once someone removed or replaced it, when a new file there would let a
  // second holder in.
  bool holds_path(const std::string& path) const;

  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();  // releases the lock (the file stays)

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// True when some process (this one included) holds the lock at `path` now; false when
// the file is missing or free.
bool instance_lock_held(const std::string& path);

}  // namespace velmora::platform
