// Reading a file that a search meets: only regular files are read, never through a
// symbolic link, and a FIFO or device cannot block the caller (it is opened non-blocking
// and refused once fstat shows what it is).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace velmora::harness {

enum class RegularFileRead { kOk, kNotReadable, kTooLarge };

// Room for one file's bytes, kept from one file to the next: it grows without clearing what
// it gains, since every byte used is read from the file first.
class FileBuffer {
 public:
  std::string_view view() const { return {data_.get(), size_}; }

 private:
  friend RegularFileRead read_regular_file(int folder_fd, const char* name, std::size_t max_bytes,
                                           FileBuffer& out);
  void reserve(std::size_t capacity);

  std::unique_ptr<char[]> data_;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
};

// Reads the whole file into `out` (replacing its content) when it is a regular file of at
// most `max_bytes` bytes. The file is named within an open folder, or by a path when
// `folder_fd` is AT_FDCWD.
RegularFileRead read_regular_file(int folder_fd, const char* name, std::size_t max_bytes,
                                  FileBuffer& out);
RegularFileRead read_regular_file(const std::string& path, std::size_t max_bytes, std::string& out);

}  // namespace velmora::harness
