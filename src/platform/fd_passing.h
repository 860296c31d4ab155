// Receiving one message over a unix socket with the descriptors it carries (SCM_RIGHTS):
// how the starter reads its child's half, the program reads the tree guard's answers and
// the guard reads the program's requests. Every descriptor received is close-on-exec, none
// is left open unaccounted for (those past what the caller takes are closed), and a read
// cut by a signal is read again. Allocates nothing, so the guard, forked from a program
// with threads, may use it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <span>

namespace velmora::platform {

// The most descriptors one receive takes.
inline constexpr std::size_t kMaxReceivedFds = 64;

struct ReceivedMessage {
  // As recvmsg() returns it: the bytes received (with MSG_TRUNC among the flags, the
  // message's whole length, so that a longer one is not taken for one that fits), 0 at the
  // peer's end, -1 on a failure (errno set).
  ssize_t length = -1;
  // How many of `fds` were filled, in the order they came.
  std::size_t fd_count = 0;
  // The message, or the descriptors it carried, did not fit (MSG_TRUNC, MSG_CTRUNC, or
  // more descriptors than `fds` holds, closed).
  bool cut = false;
};

// Receives one message of `socket` into the `size` bytes at `buffer`, and the first
// `fds.size()` (at most kMaxReceivedFds) descriptors it carries into `fds`; any more are
// dropped by the kernel or closed here, and `cut` says so.
// `flags` are recvmsg()'s, MSG_CMSG_CLOEXEC added. Nothing is received on a failure.
ReceivedMessage receive_with_fds(int socket, void* buffer, std::size_t size, std::span<int> fds,
                                 int flags = 0);

}  // namespace velmora::platform
