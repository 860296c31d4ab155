/*
 * Fills buffers from the kernel's generator with getrandom, calling again for the remaining bytes
 * after a short read or an interruption, and stopping at the first other error. A count of zero
 * makes no call.
 */
#include "base/random.h"

#include <sys/random.h>

#include <cerrno>

#include "base/file_io.h"

namespace velmora {

Status fill_random(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t got = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(system_error_text(errno));
    }
    filled += static_cast<std::size_t>(got);
  }
  return {};
}

Result<std::string> random_bytes(std::size_t count) {
  std::string out(count, '\0');
  Status filled = fill_random({reinterpret_cast<std::uint8_t*>(out.data()), out.size()});
  if (!filled) return fail(filled.error());
  return out;
}

}  // namespace velmora
