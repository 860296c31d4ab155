#include "setup/image.h"

#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "base/file_io.h"

namespace velmora::setup {
namespace {

struct Range {
  std::uintptr_t begin;
  std::size_t size;
  off_t offset = -1;  // in the program file; -1 when not backed by it
};

// Only the first object is looked at: the program itself, whose file /proc/self/exe is.
int find_in_program(dl_phdr_info* info, std::size_t, void* data) {
  Range& range = *static_cast<Range*>(data);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD) continue;
    const std::uintptr_t start = info->dlpi_addr + segment.p_vaddr;
    if (range.begin >= start && range.begin - start <= segment.p_filesz &&
        range.size <= segment.p_filesz - (range.begin - start)) {
      range.offset = static_cast<off_t>(segment.p_offset + (range.begin - start));
      break;
    }
  }
  return 1;
}

off_t file_offset_of(std::string_view bytes) {
  Range range{reinterpret_cast<std::uintptr_t>(bytes.data()), bytes.size()};
  dl_iterate_phdr(find_in_program, &range);
  return range.offset;
}

bool file_holds(int file, off_t offset, std::string_view bytes) {
  std::string read(bytes.size(), '\0');
  std::size_t done = 0;
  while (done < read.size()) {
    ssize_t n =
        ::pread(file, read.data() + done, read.size() - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return read == bytes;
}

// The file must be this program's (not the loader that started it, nor a file changed
// since): the range's first and last page read from it equal the loaded bytes.
bool file_matches(int file, off_t offset, std::string_view bytes) {
  constexpr std::size_t kPage = 4096;
  const std::size_t edge = bytes.size() < kPage ? bytes.size() : kPage;
  const std::size_t last = bytes.size() - edge;
  return file_holds(file, offset, bytes.substr(0, edge)) &&
         file_holds(file, offset + static_cast<off_t>(last), bytes.substr(last));
}

}  // namespace

ProgramImage::ProgramImage() : file_(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC)) {}

ProgramImage::~ProgramImage() {
  if (file_ >= 0) ::close(file_);
}

bool ProgramImage::copy_to(int fd, std::string_view bytes) const {
  std::size_t done = 0;
  off_t from = file_ >= 0 && !bytes.empty() ? file_offset_of(bytes) : -1;
  if (from >= 0 && file_matches(file_, from, bytes)) {
    while (done < bytes.size()) {
      ssize_t copied = ::copy_file_range(file_, &from, fd, nullptr, bytes.size() - done, 0);
      if (copied < 0 && errno == EINTR) continue;
      // Not possible here (another file system, an old kernel): memory does the rest.
      if (copied <= 0) break;
      done += static_cast<std::size_t>(copied);
    }
  }
  return write_all(fd, bytes.substr(done));
}

}  // namespace velmora::setup
