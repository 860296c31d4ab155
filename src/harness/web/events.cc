#include "harness/web/events.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>

#include "base/number.h"
#include "harness/log.h"
#include "harness/web/access.h"
#include "harness/web/log_bell.h"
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

}  // namespace

std::uint64_t parse_since(std::string_view query) {
  while (true) {
    std::size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    if (piece.size() >= 6 && piece.starts_with("since=")) {
      return parse_plus_digits<std::uint64_t>(piece.substr(6)).value_or(0);
    }
    if (amp == std::string_view::npos) return 0;
    query.remove_prefix(amp + 1);
  }
}

namespace {

enum class Wake { kRecords, kPing, kGone };

// Reads and drops what the browser sends after its request; true while it has not closed.
bool peer_still_there(int fd) {
  char sink[4096];
  for (int i = 0; i < 64; ++i) {
    ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n == 0) return false;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  }
  return true;
}

// Waits for new records, the browser closing its side, or the ping time, whichever comes
// first: a closed tab gives its slot back at once, however quiet the log is.
Wake wait_for_wake(int connection_fd, LogBell& bell, std::chrono::milliseconds ping) {
  auto deadline = std::chrono::steady_clock::now() + ping;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Wake::kPing;
    pollfd entries[2] = {{connection_fd, POLLIN | POLLRDHUP, 0}, {bell.fd(), POLLIN, 0}};
    int ready = ::poll(entries, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return Wake::kGone;
    if (ready == 0) return Wake::kPing;
    if ((entries[0].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) return Wake::kGone;
    if ((entries[0].revents & POLLIN) != 0 && !peer_still_there(connection_fd)) return Wake::kGone;
    if ((entries[1].revents & POLLIN) != 0) {
      bell.clear();
      return Wake::kRecords;
    }
  }
}

}  // namespace

void serve_event_stream(WebServer& server, int connection_fd, const HttpRequest& request) {
  StreamSlot slot(server.event_streams, server.tuning.max_event_streams);
  if (!slot.held()) return error_json(connection_fd, 429, "too many open event streams");
  std::uint64_t since = parse_since(request.query);
  set_send_timeout(connection_fd, server.tuning.send_timeout);
  if (!send_all(connection_fd, kEventStreamHead)) return;
  // Listening starts before the first look at the log, so no record slips between the two.
  std::unique_ptr<LogBell> bell = LogBell::listen();
  std::string batch;
  for (;;) {
    // Without a bell the stream still works; a closed tab is then noticed at its ping.
    std::vector<LogEntry> entries = worker_log().wait_events_since(
        since, bell ? std::chrono::milliseconds(0) : server.tuning.event_ping);
    if (bell && entries.empty()) {
      Wake wake = wait_for_wake(connection_fd, *bell, server.tuning.event_ping);
      if (wake == Wake::kGone) return;
      if (wake == Wake::kRecords) continue;
    }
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
