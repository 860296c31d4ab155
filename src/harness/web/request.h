// Browser requests read from a connection, one after another, with the reader's limits:
// lines of at most 16384 bytes, at most 100 header lines and 64 KiB of head in all, a
// bounded wait for each receive and for the whole request (a client that trickles bytes
// cannot hold a slot). Until a request has shown a valid token it is held to small limits:
// its head must come within the head deadline and its body may hold 64 KiB; a request with
// a valid token may carry 2 MiB and has the longer request deadline. The reader's buffer
// lives as long as the connection, so requests sent back to back (pipelined) are read in
// turn and none is lost.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace velmora::harness {

struct HttpRequest {
  std::string method;                         // as sent, case kept
  std::string path;                           // the target up to its first "?"
  std::string query;                          // after that "?", not decoded
  std::string version;                        // third word of the request line, may be empty
  std::map<std::string, std::string> headers; // names lowercased, values trimmed; last wins
  std::string body;

  // The header's value, or nothing when the request has none.
  const std::string* header(const std::string& lowercase_name) const;
};

struct RequestLimits {
  static constexpr std::size_t kBufferBytes = 8192;
  static constexpr std::size_t kLineBytes = 16384;
  static constexpr std::size_t kHeaderLines = 100;
  static constexpr std::size_t kHeadBytes = 65536;      // request line and headers together
  static constexpr std::uint64_t kBodyBytes = 2097152;  // with a valid token
  static constexpr std::uint64_t kOpenBodyBytes = 65536; // without one (a sign-in, say)
  std::chrono::milliseconds receive_timeout{10000};
  std::chrono::milliseconds head_deadline{10000};     // the head, and a body without a token
  std::chrono::milliseconds request_deadline{30000};  // the whole request with a token
};

// Decides, once the head is read, whether the request carries a valid token.
using TrustCheck = std::function<bool(const HttpRequest&)>;

// The reading side of one connection: a buffer that keeps what arrived beyond the request
// that was read last.
class RequestReader {
 public:
  using Clock = std::chrono::steady_clock;

  RequestReader(int connection_fd, const RequestLimits& limits);
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Starts the next request. The first one of a connection is timed from the connection's
  // start; a later one may wait `idle_wait` for its first byte and is timed from that byte,
  // so a client that keeps its connection open between requests gets the same limits for
  // each. False when nothing came (or the connection ended) within the wait.
  bool begin_request(std::chrono::milliseconds idle_wait);

  // Up to and including a line feed, at most `max` bytes; end of input ends it early.
  Result<std::string> read_line(std::size_t max);
  Status read_exact(std::string& out, std::size_t count);

  // A request with a valid token may take the whole request deadline.
  void trust() { deadline_ = start_time_ + limits_.request_deadline; }

  // Bytes of a following request that have already arrived.
  bool holds_bytes() const { return start_ != end_; }

 private:
  Result<bool> fill();  // one receive; false at end of input

  int fd_;
  RequestLimits limits_;
  bool first_ = true;
  Clock::time_point start_time_;
  Clock::time_point deadline_;
  char buffer_[RequestLimits::kBufferBytes];
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

// Reads the request that `begin_request` started; the error says why it could not be read
// (never sent to the client). `trusted` is asked once, after the head; without it every
// request is trusted.
Result<HttpRequest> read_request(RequestReader& reader, const TrustCheck& trusted = nullptr);

// Whether the connection may carry another request after the answer to this one: HTTP/1.1
// unless the client said "Connection: close", HTTP/1.0 only when it asked for keep-alive,
// and never after a body whose length the reader cannot know (Transfer-Encoding), whose
// bytes would otherwise be read as the next request.
bool wants_keep_alive(const HttpRequest& request);

// Content-Length as the reader takes it: digits with one optional "+"; anything else,
// or a value beyond 64 bits, is no length at all.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

// An empty body is an empty object; otherwise one JSON value (depth at most 127) followed
// by nothing but blanks. The error begins "invalid JSON: ".
Result<Json> parse_json_body(const HttpRequest& request);

}  // namespace velmora::harness
