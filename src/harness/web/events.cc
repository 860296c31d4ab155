#include "harness/web/events.h"

#include <string>

#include "harness/log.h"
#include "harness/web/access.h"
#include "harness/web/reply.h"
#include "harness/web/stream.h"

namespace velmora::harness {
namespace {

// Holds one of the stream slots for as long as it lives.
class StreamSlot {
 public:
  StreamSlot(std::atomic<std::uint64_t>& counter, std::uint64_t limit) : counter_(counter) {
    held_ = counter_.fetch_add(1) < limit;
    if (!held_) counter_.fetch_sub(1);
  }
  ~StreamSlot() {
    if (held_) counter_.fetch_sub(1);
  }
  StreamSlot(const StreamSlot&) = delete;
  StreamSlot& operator=(const StreamSlot&) = delete;
  bool held() const { return held_; }

 private:
  std::atomic<std::uint64_t>& counter_;
  bool held_ = false;
};

std::uint64_t parse_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t number = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (number > (UINT64_MAX - digit) / 10) return 0;
    number = number * 10 + digit;
  }
  return number;
}

}  // namespace

std::uint64_t parse_since(std::string_view query) {
  while (true) {
    std::size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    if (piece.size() >= 6 && piece.starts_with("since=")) return parse_decimal(piece.substr(6));
    if (amp == std::string_view::npos) return 0;
    query.remove_prefix(amp + 1);
  }
}

void serve_event_stream(WebServer& server, int connection_fd, const HttpRequest& request) {
  StreamSlot slot(server.event_streams, server.tuning.max_event_streams);
  if (!slot.held()) return error_json(connection_fd, 429, "too many open event streams");
  std::uint64_t since = parse_since(request.query);
  set_send_timeout(connection_fd, server.tuning.send_timeout);
  if (!send_all(connection_fd, kEventStreamHead)) return;
  std::string batch;
  for (;;) {
    std::vector<LogEntry> entries = worker_log().wait_events_since(since, server.tuning.event_ping);
    // A stream lives only as long as the sign-in that opened it.
    if (!token_allowed(server, request)) return;
    batch.clear();
    if (entries.empty()) {
      batch = ": ping\n\n";
    } else {
      since = entries.back().first + 1;
      for (const LogEntry& entry : entries) append_event(batch, entry.second);
    }
    if (!send_all(connection_fd, batch)) return;
  }
}

}  // namespace velmora::harness
