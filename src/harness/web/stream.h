// What the two event streams of the browser interface share: their fixed response head,
// the framing of one event, and a send time-out so a reader that stops reading cannot
// hold a stream (and with it, for a chat, the agent) for ever.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace velmora::harness {

inline constexpr std::string_view kEventStreamHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
    "X-Accel-Buffering: no\r\nConnection: close\r\n\r\n";

// Appends "data: ", the text and a blank line.
void append_event(std::string& out, std::string_view json_text);

// A send that waits longer than this fails; a failure to set it is ignored.
void set_send_timeout(int connection_fd, std::chrono::milliseconds timeout);

}  // namespace velmora::harness
