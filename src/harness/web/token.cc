#include "harness/web/token.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/file_io.h"
#include "harness/log.h"

namespace velmora::harness {

Result<std::string> random_token() {
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("cannot read /dev/urandom: " + system_error_text(errno));
  char bytes[16];
  std::size_t got = 0;
  int error = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::read(fd, bytes + got, sizeof bytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : EIO;
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got < sizeof bytes) return fail("cannot read /dev/urandom: " + system_error_text(error));
  std::string token;
  hex_encode(std::string_view(bytes, sizeof bytes), token);
  return token;
}

}  // namespace velmora::harness
