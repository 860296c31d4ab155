// Reading a file that a search meets: only regular files are read, never through a
// symbolic link, and a FIFO or device cannot block the caller (it is opened non-blocking
// and refused once fstat shows what it is).
#pragma once

#include <cstddef>
#include <string>

namespace velmora::harness {

enum class RegularFileRead { kOk, kNotReadable, kTooLarge };

// Reads the whole file into `out` (replacing its content) when it is a regular file of at
// most `max_bytes` bytes.
RegularFileRead read_regular_file(const std::string& path, std::size_t max_bytes, std::string& out);

}  // namespace velmora::harness
