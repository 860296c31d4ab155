/*
 * Wraps recvmsg so that one call yields the bytes, the passed descriptors and a flag for anything
 * lost. The control buffer is sized for kMaxReceivedFds but offered only for `room` descriptors,
 * so the kernel itself drops any beyond that and sets MSG_CTRUNC.
 */
#include "platform/fd_passing.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velmora::platform {

ReceivedMessage receive_with_fds(int socket, void* buffer, std::size_t size, std::span<int> fds,
                                 int flags) {
  const std::size_t room = fds.size() < kMaxReceivedFds ? fds.size() : kMaxReceivedFds;
  iovec iov{buffer, size};
  alignas(cmsghdr) char control[CMSG_SPACE(kMaxReceivedFds * sizeof(int))];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = CMSG_SPACE(room * sizeof(int));
  ReceivedMessage received;
  do {
    received.length = ::recvmsg(socket, &msg, flags | MSG_CMSG_CLOEXEC);
  } while (received.length < 0 && errno == EINTR);
  // A failed receive leaves the control buffer as it was: nothing in it to take or close.
  if (received.length < 0) return received;
  received.cut = (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // The descriptor count is the payload after the header divided by sizeof(int). Any descriptors
    // beyond `room` are closed here so that none leak, and `cut` records the loss.
    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      if (received.fd_count < room) {
        fds[received.fd_count++] = fd;
      } else {
        ::close(fd);
        received.cut = true;
      }
    }
  }
  return received;
}

}  // namespace velmora::platform
