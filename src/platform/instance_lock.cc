#include "platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/file_io.h"

namespace velmora::platform {

namespace {

// Whether the descriptor and the path name one file. A lock file is never reached through
// a link; a folder may be (a home its owner placed elsewhere), and then its target counts.
bool same_file(int fd, const std::string& path) {
  struct stat held;
  struct stat named;
  if (::fstat(fd, &held) != 0) return false;
  const int rc =
      S_ISDIR(held.st_mode) ? ::stat(path.c_str(), &named) : ::lstat(path.c_str(), &named);
  return rc == 0 && held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// Takes the lock on `fd` (opened on `path`) without waiting; the descriptor is closed when
// it is not taken. Nothing when the path names another file by the time the lock is held.
std::optional<Result<InstanceLock>> lock_opened(int fd, const std::string& path,
                                                InstanceLock (*make)(int)) {
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int error_number = errno;
    ::close(fd);
    if (error_number == EWOULDBLOCK) return fail(path + " is held by another process");
    return fail(path + ": " + system_error_text(error_number));
  }
  if (!same_file(fd, path)) {
    ::close(fd);
    return std::nullopt;
  }
  return make(fd);
}

// A bound on the opens of a path that keeps being replaced under the lock.
constexpr int kLockTries = 16;

}  // namespace

Result<InstanceLock> InstanceLock::acquire(const std::string& path) {
  for (int attempt = 0; attempt < kLockTries; ++attempt) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail(path + ": " + system_error_text(errno));
    if (auto taken = lock_opened(fd, path, [](int held) { return InstanceLock(held); }))
      return std::move(*taken);
  }
  return fail(path + ": the file was replaced every time it was locked");
}

Result<InstanceLock> InstanceLock::acquire_folder(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(path + ": " + system_error_text(errno));
  if (auto taken = lock_opened(fd, path, [](int held) { return InstanceLock(held); }))
    return std::move(*taken);
  return fail(path + ": the folder was replaced while it was locked");
}

bool InstanceLock::holds_path(const std::string& path) const {
  return fd_ >= 0 && same_file(fd_, path);
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

bool instance_lock_held(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  // A second open file description conflicts with the holder's, even in the same process.
  int rc;
  do {
    rc = ::flock(fd, LOCK_SH | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  bool held = rc != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

}  // namespace velmora::platform
