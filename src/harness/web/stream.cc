/*
 * Frames one server-sent event and puts a send time-out on a connection's socket.
 */
#include "harness/web/stream.h"

#include <sys/socket.h>
#include <sys/time.h>

namespace velmora::harness {

void append_event(std::string& out, std::string_view json_text) {
  out.append("data: ");
  out.append(json_text);
  out.append("\n\n");
}

void set_send_timeout(int connection_fd, std::chrono::milliseconds timeout) {
  timeval value{};
  // Split into whole seconds and the remaining microseconds: 2500 ms gives 2 s and 500000 µs.
  value.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  value.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(connection_fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value);
}

}  // namespace velmora::harness
