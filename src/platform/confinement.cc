// The confined start (confine_start.h): the policy object handed to the mechanism of the
// kind chosen (confine_landlock.cc, confine_bubblewrap.cc), and the descriptors it holds.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/file_io.h"
#include "platform/confine_mechanism.h"
#include "platform/confine_start.h"

namespace velmora::platform {

Result<OpenedPath> OpenedPath::open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return fail("Cannot open the folder " + path + " to grant it: " + system_error_text(errno) +
                ".");
  return OpenedPath(fd, path);
}

OpenedPath::OpenedPath(OpenedPath&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

OpenedPath& OpenedPath::operator=(OpenedPath&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

OpenedPath::~OpenedPath() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

ConfinedStart::ConfinedStart(ConfinedStart&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      info_read_(std::exchange(other.info_read_, -1)),
      info_write_(std::exchange(other.info_write_, -1)) {}

ConfinedStart& ConfinedStart::operator=(ConfinedStart&& other) noexcept {
  if (this != &other) {
    close_fd(fd_);
    close_fd(info_read_);
    close_fd(info_write_);
    fd_ = std::exchange(other.fd_, -1);
    info_read_ = std::exchange(other.info_read_, -1);
    info_write_ = std::exchange(other.info_write_, -1);
  }
  return *this;
}

ConfinedStart::~ConfinedStart() {
  close_fd(fd_);
  close_fd(info_read_);
  close_fd(info_write_);
}

void ConfinedStart::watch_set_up(int read_end, int write_end) {
  close_fd(info_read_);
  close_fd(info_write_);
  info_read_ = read_end;
  info_write_ = write_end;
}

bool ConfinedStart::set_up_failed() {
  if (info_read_ < 0) return false;
  // Bubblewrap writes once it has its namespaces, then closes its end (the program does not
  // get it); an end with nothing written is its failure before that (namespaces refused).
  // It is read to the end: bubblewrap must not meet a closed pipe.
  close_fd(info_write_);
  bool told = false;
  char buffer[512];
  for (;;) {
    const ssize_t n = ::read(info_read_, buffer, sizeof buffer);
    if (n > 0) {
      told = true;
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close_fd(info_read_);
  return !told;
}

namespace confine_detail {

ChildMounts mounts_for(const Confinement& confinement, bool hide_processes) {
  ChildMounts mounts;
  for (const std::string& path : confinement.kept_read_only) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) mounts.kept_read_only.push_back(path);
  }
  mounts.required = !mounts.kept_read_only.empty();
  mounts.hide_processes = hide_processes;
  if (!mounts.required && !hide_processes) return mounts;
  if (running_as_root()) {
    mounts.mode = MountNamespace::kOwn;
  } else {
    // Only root may mount a /proc for the system's process ids.
    mounts.hide_processes = false;
    if (!mounts.required) return mounts;
    mounts.mode = MountNamespace::kWithOwnUser;
    mounts.uid_map = std::to_string(::geteuid()) + " " + std::to_string(::geteuid()) + " 1";
    mounts.gid_map = std::to_string(::getegid()) + " " + std::to_string(::getegid()) + " 1";
  }
  return mounts;
}

}  // namespace confine_detail

Result<ConfinedStart> prepare_confined_start(const Confinement& confinement, ConfinementKind kind,
                                             PreparedChild& child) {
  switch (kind) {
    case ConfinementKind::kLandlock:
      return confine_detail::landlock_start(confinement, child);
    case ConfinementKind::kBubblewrap:
      return confine_detail::bubblewrap_start(confinement, child);
    case ConfinementKind::kNone:
      break;
  }
  return ConfinedStart();
}

}  // namespace velmora::platform
