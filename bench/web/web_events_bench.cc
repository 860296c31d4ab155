// The log event stream under load: records per second delivered to eight readers, and the
// agent thread's log_event latency (p50/p99, early and late) while one reader has stopped
// reading. Plain program; prints its figures.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/stop_token.h"
#include "harness/log.h"
#include "harness/web/server.h"
#include "harness/web/silent_ui.h"

using namespace velmora::harness;
using Clock = std::chrono::steady_clock;

namespace {

// The same value is installed on the server in main and sent in each request's x-kelm-token
// header; the two must match.
constexpr const char* kToken = "bench-token-0123456789";

// Returns the connected socket once the request has been sent, with no response read yet, or -1 if
// the connection fails. `since` chooses the first log sequence the stream should carry.
int open_stream(std::uint16_t port, std::uint64_t since) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
  std::string request = "GET /api/events?since=" + std::to_string(since) +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nx-kelm-token: " + kToken + "\r\n\r\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  return fd;
}

// Counts "data: " blocks until one holding `last_marker` has arrived.
std::uint64_t read_records(int fd, const std::string& last_marker) {
  // `pending` keeps the bytes of an unfinished block between reads. Only blocks that begin with
  // "data: " are counted, so response headers and other fields are not, and the marker's own block
  // is included in the count.
  std::string pending;
  std::uint64_t records = 0;
  char buffer[1 << 16];
  for (;;) {
    pollfd entry{fd, POLLIN, 0};
    // The read stops after 30 s of silence, on error or when the peer closes, and returns whatever
    // was counted up to then.
    if (::poll(&entry, 1, 30000) <= 0) return records;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return records;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t at = 0, end;
    while ((end = pending.find("\n\n", at)) != std::string::npos) {
      std::string_view block(pending.data() + at, end - at);
      if (block.starts_with("data: ")) {
        ++records;
        if (block.find(last_marker) != std::string_view::npos) return records;
      }
      at = end + 2;
    }
    // Drops the blocks already handled and keeps the unfinished tail for the next recv.
    pending.erase(0, at);
  }
}

// Logs one record, then returns one past the newest sequence, so a stream opened with this value
// skips all earlier records.
std::uint64_t next_seq() {
  log_event(LogLevel::kInfo, "bench", "position");
  auto entries = worker_log().wait_events_since(0, std::chrono::milliseconds(0));
  return entries.empty() ? 0 : entries.back().first + 1;
}

// The list is taken by copy, so the caller's order is untouched. The lower nearest rank is used:
// 1000 values at p = 0.99 give index floor(0.99 × 999) = 989.
double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

void throughput(std::uint16_t port) {
  constexpr int kReaders = 8;
  constexpr int kRecords = 100000;
  // All eight readers start at the same sequence, so each should receive exactly the kRecords
  // records logged below.
  std::uint64_t since = next_seq();
  std::vector<std::thread> readers;
  std::vector<std::uint64_t> delivered(kReaders);
  for (int r = 0; r < kReaders; ++r) {
    int fd = open_stream(port, since);
    readers.emplace_back([fd, r, &delivered] {
      delivered[r] = read_records(fd, "bench-last");
      ::close(fd);
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let all eight attach
  auto start = Clock::now();
  // 99,999 numbered records plus the marker make kRecords in total.
  for (int i = 0; i + 1 < kRecords; ++i)
    log_event(LogLevel::kInfo, "bench", "record " + std::to_string(i));
  log_event(LogLevel::kInfo, "bench", "bench-last");
  for (std::thread& t : readers) t.join();
  // The time runs until the last reader has seen the marker, so it covers delivery as well as
  // logging.
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // `least` starts at the most a reader could receive, so it can only fall as the readers are
  // compared.
  std::uint64_t total = 0, least = kRecords;
  for (std::uint64_t d : delivered) {
    total += d;
    least = std::min(least, d);
  }
  std::printf(
      "8 readers: %d records logged in %.3f s; %.0f records/s delivered in total "
      "(%.0f per reader); fewest delivered to one reader %llu of %d\n",
      kRecords, seconds, static_cast<double>(total) / seconds,
      static_cast<double>(total) / seconds / kReaders, static_cast<unsigned long long>(least),
      kRecords);
}

// The stalled stream asks for everything from sequence 0 and is never read, so its socket buffers
// fill while 200,000 records of 200 bytes each are logged and every call is timed.
void stalled_reader(std::uint16_t port) {
  constexpr int kRecords = 200000;
  int stalled = open_stream(port, 0);  // never read from
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::vector<double> micros;
  micros.reserve(kRecords);
  std::string text(200, 'x');
  for (int i = 0; i < kRecords; ++i) {
    auto start = Clock::now();
    log_event(LogLevel::kInfo, "bench", text);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  // The first and last tenths, 20,000 calls each, show whether log_event slows down as the stalled
  // stream falls behind.
  std::size_t tenth = micros.size() / 10;
  std::vector<double> early(micros.begin(), micros.begin() + static_cast<long>(tenth));
  std::vector<double> late(micros.end() - static_cast<long>(tenth), micros.end());
  std::printf(
      "one stalled reader: log_event p50 %.2f us p99 %.2f us over the first %zu records; "
      "p50 %.2f us p99 %.2f us over the last %zu\n",
      percentile(early, 0.5), percentile(early, 0.99), tenth, percentile(late, 0.5),
      percentile(late, 0.99), tenth);
  ::close(stalled);
}

}  // namespace

int main() {
  auto server = std::make_shared<WebServer>();
  server->token = kToken;
  server->agent.context.ui = std::make_unique<SilentUi>();
  // Port 0 lets the system choose a free port, which listener_port then reads back.
  auto listener = bind_listener("127.0.0.1", 0);
  if (!listener) {
    std::fprintf(stderr, "%s\n", listener.error().c_str());
    return 1;
  }
  std::uint16_t port = listener_port(*listener);
  velmora::StopToken stop;
  std::thread accept([&] { run_accept_loop(*listener, server, &stop); });
  throughput(port);
  stalled_reader(port);
  stop.request();
  accept.join();
  std::fflush(stdout);
  // _Exit skips stdio flushing and destructors, which is why stdout is flushed just before it.
  std::_Exit(0);  // streams still parked in their waits end with the process
}
