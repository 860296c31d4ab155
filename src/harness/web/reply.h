// Whole HTTP responses written straight to a connection.
#pragma once

#include <string_view>

namespace velmora::harness {

// One response with the status and the body {"error": text}; a failed write is ignored.
void error_json(int connection_fd, int status, std::string_view text);

}  // namespace velmora::harness
