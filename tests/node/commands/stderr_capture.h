// Test helper: collects what this process writes to standard error (the console log)
// while it is alive.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "base/file_io.h"

namespace velmora::test {

class StderrCapture {
 public:
  StderrCapture() {
    char pattern[] = "/tmp/velmora-stderr-XXXXXX";
    int fd = ::mkstemp(pattern);
    path_ = pattern;
    saved_ = ::dup(2);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrCapture() { finish(); }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Restores standard error and returns everything written meanwhile.
  std::string finish() {
    if (saved_ >= 0) {
      ::dup2(saved_, 2);
      ::close(saved_);
      saved_ = -1;
      text_ = read_file(path_).value_or("");
      ::unlink(path_.c_str());
    }
    return text_;
  }

 private:
  std::string path_;
  std::string text_;
  int saved_ = -1;
};

inline std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

}  // namespace velmora::test
