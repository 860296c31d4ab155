// A small file system of its own (tmpfs), mounted over a folder for one test and gone with
// it, and a way to fill it to the last byte: how tests meet a full disk for real, write cut
// short included. Mounting needs the right to (root in the test run); without it the test
// says why and skips.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace velmora::testing {

class SmallDisk {
 public:
  explicit SmallDisk(const std::string& at, const char* size = "2m") : at_(at) {
    const std::string options = std::string("size=") + size + ",mode=0700";
    if (::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) == 0) {
      mounted_ = true;
    } else {
      why_ = std::string("a ") + size + " tmpfs cannot be mounted here: " + std::strerror(errno);
    }
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  // Empty when it is mounted; else why not.
  const std::string& why_not() const { return why_; }

 private:
  std::string at_;
  bool mounted_ = false;
  std::string why_;
};

// Fills the file system of `folder` to the last byte with the file `folder`/filler; false
// when the filler cannot be made.
inline bool fill_disk(const std::string& folder) {
  const int fd = ::open((folder + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string chunk(4096, 'x');
  for (int i = 0; i < 1 << 16 && ::write(fd, chunk.data(), chunk.size()) > 0; ++i) {
  }
  for (int i = 0; i < 4096 && ::write(fd, "x", 1) > 0; ++i) {
  }
  ::close(fd);
  return true;
}

}  // namespace velmora::testing
