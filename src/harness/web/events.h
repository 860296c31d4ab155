// The worker's own event log, live, for the browser's log panel: every record from `since`
// on as one event, a ": ping" after a quiet spell, at most eight streams at once. A stream
// ends when the browser closes the connection (noticed at once, also while the log is
// quiet), when a write fails, or when the sign-in that opened it ends.
#pragma once

#include <cstdint>
#include <string_view>

#include "harness/web/request.h"
#include "harness/web/server_state.h"

namespace velmora::harness {

// The first "since=" piece of the query as an unsigned number ("+" allowed); 0 otherwise.
std::uint64_t parse_since(std::string_view query);

// GET /api/events. Returns when the stream ends.
void serve_event_stream(WebServer& server, int connection_fd, const HttpRequest& request);

}  // namespace velmora::harness
