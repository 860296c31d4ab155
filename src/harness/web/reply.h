// Whole HTTP responses written straight to a connection, each with its Content-Length and
// the no-store and nosniff headers. A response ends its connection ("Connection: close")
// unless the thread that writes it is serving a request whose connection stays open.
#pragma once

#include <string_view>

#include "base/json.h"

namespace velmora::harness {

// While one lives, the responses written on this thread say "Connection: keep-alive": the
// connection's server holds one for a request after which it reads the next one.
class KeepAliveReplies {
 public:
  KeepAliveReplies();
  ~KeepAliveReplies();
  KeepAliveReplies(const KeepAliveReplies&) = delete;
  KeepAliveReplies& operator=(const KeepAliveReplies&) = delete;

 private:
  bool before_;
};

// Sends every byte (MSG_NOSIGNAL); false when a send fails or accepts nothing.
bool send_all(int connection_fd, std::string_view bytes);

// One response; `extra_headers` is empty or lines that end in CR LF. Failures are ignored.
void write_response(int connection_fd, int status, std::string_view content_type,
                    std::string_view extra_headers, std::string_view body);

// A generic JSON value, compact, as "application/json".
void json_response(int connection_fd, int status, const Json& value);

// One response with the status and the body {"error": text}; a failed write is ignored.
void error_json(int connection_fd, int status, std::string_view text);

}  // namespace velmora::harness
