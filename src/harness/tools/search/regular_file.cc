#include "harness/tools/search/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace velmora::harness {

RegularFileRead read_regular_file(const std::string& path, std::size_t max_bytes,
                                  std::string& out) {
  out.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return RegularFileRead::kNotReadable;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return RegularFileRead::kNotReadable;
  }
  if (static_cast<std::size_t>(st.st_size) > max_bytes) {
    ::close(fd);
    return RegularFileRead::kTooLarge;
  }
  // The size may change while we read: read up to one byte past the limit to notice.
  const std::size_t cap = max_bytes == SIZE_MAX ? SIZE_MAX : max_bytes + 1;
  std::size_t want = static_cast<std::size_t>(st.st_size);
  out.resize(want < cap ? want + 1 : cap);
  std::size_t got = 0;
  for (;;) {
    if (got == out.size()) {
      if (got >= cap) break;
      out.resize(cap - got > 65536 ? got + 65536 : cap);
    }
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      out.clear();
      return RegularFileRead::kNotReadable;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  if (got > max_bytes) {
    out.clear();
    return RegularFileRead::kTooLarge;
  }
  return RegularFileRead::kOk;
}

}  // namespace velmora::harness
