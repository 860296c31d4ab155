// The payload's bytes as a part of this program's own file. The payload lies in the
// program's read-only data, so each carried program is also a range of the program file:
// the kernel can copy that range file to file, as a plain copy of the programs does,
// instead of through this process (no page faults on the payload, no copy into it).
#pragma once

#include <string_view>

namespace velmora::setup {

class ProgramImage {
 public:
  // Opens the running program's file; without it every copy goes through memory.
  ProgramImage();
  ~ProgramImage();
  ProgramImage(const ProgramImage&) = delete;
  ProgramImage& operator=(const ProgramImage&) = delete;

  // Appends `bytes`, which lie in this program's loaded image, to the file open at `fd`
  // (a new file written from its start, not opened for appending): copied from the
  // program file where the kernel can, the rest written from memory. False with errno
  // set when the bytes could not all be written.
  bool copy_to(int fd, std::string_view bytes) const;

 private:
  int file_ = -1;
};

}  // namespace velmora::setup
