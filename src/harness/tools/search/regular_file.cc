#include "harness/tools/search/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace velmora::harness {
namespace {

// Closes the descriptor on every way out.
struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

}  // namespace

void FileBuffer::reserve(std::size_t capacity) {
  if (capacity <= capacity_) return;
  auto grown = std::make_unique_for_overwrite<char[]>(capacity);
  if (size_ > 0) std::memcpy(grown.get(), data_.get(), size_);
  data_ = std::move(grown);
  capacity_ = capacity;
}

RegularFileRead read_regular_file(int folder_fd, const char* name, std::size_t max_bytes,
                                  FileBuffer& out) {
  out.size_ = 0;
  int fd = ::openat(folder_fd, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return RegularFileRead::kNotReadable;
  FdCloser closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return RegularFileRead::kNotReadable;
  if (static_cast<std::size_t>(st.st_size) > max_bytes) return RegularFileRead::kTooLarge;
  // The size may change while we read: read up to one byte past the limit to notice.
  const std::size_t cap = max_bytes == SIZE_MAX ? SIZE_MAX : max_bytes + 1;
  const auto want = static_cast<std::size_t>(st.st_size);
  out.reserve(want < cap ? want + 1 : cap);
  for (;;) {
    if (out.size_ == out.capacity_) {
      if (out.size_ >= cap) break;
      out.reserve(cap - out.size_ > 65536 ? out.size_ + 65536 : cap);
    }
    const std::size_t room = out.capacity_ - out.size_;
    ssize_t n = ::read(fd, out.data_.get() + out.size_, room);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.size_ = 0;
      return RegularFileRead::kNotReadable;
    }
    if (n == 0) break;
    out.size_ += static_cast<std::size_t>(n);
    // The whole file as its size said, and the byte past it not there: the end, without
    // one more read to be told so (a file that grew meanwhile fills the spare byte).
    if (out.size_ == want && static_cast<std::size_t>(n) < room) break;
  }
  if (out.size_ > max_bytes) {
    out.size_ = 0;
    return RegularFileRead::kTooLarge;
  }
  return RegularFileRead::kOk;
}

RegularFileRead read_regular_file(const std::string& path, std::size_t max_bytes,
                                  std::string& out) {
  FileBuffer buffer;
  RegularFileRead result = read_regular_file(AT_FDCWD, path.c_str(), max_bytes, buffer);
  out.assign(buffer.view());
  return result;
}

}  // namespace velmora::harness
