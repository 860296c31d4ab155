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
  // "{path}: {error}" when the file cannot be opened.
  static Result<InstanceLock> acquire(const std::string& path);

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
