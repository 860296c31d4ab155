/*
 * Two file writes that report failure as error text: an atomic write through the shared helper,
 * with the path put before its error, and a plain open, truncate and write.
 */
#include "node/store/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/file_io.h"

namespace velmora::node {

Status write_file_atomic_at(const std::string& path, std::string_view data, mode_t mode,
                            bool durable) {
  AtomicWriteOptions options;
  options.mode = mode;
  options.durable = durable;
  Status written = write_file_atomic(path, data, options);
  if (!written) return fail(path + ": " + written.error());
  return {};
}

Status write_file_plain(const std::string& path, std::string_view data, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return fail(system_error_text(errno));
  const bool ok = write_all(fd, data);
  // Saved before close, which may change errno; when both fail, the write error is the one
  // returned.
  const int write_error = errno;
  if (::close(fd) != 0 && ok) return fail(system_error_text(errno));
  if (!ok) return fail(system_error_text(write_error));
  return {};
}

}  // namespace velmora::node
