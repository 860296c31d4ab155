// Whole HTTP responses written straight to a connection. Every response ends its
// connection; the no-store, nosniff and close headers are on each one.
#pragma once

#include <string_view>

#include "base/json.h"

namespace velmora::harness {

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
