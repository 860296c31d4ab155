// One browser request read from a connection, with the reader's limits: lines of at most
// 16384 bytes, at most 100 header lines and 64 KiB of head in all, a bounded wait for each
// receive and for the whole request (a client that trickles bytes cannot hold a slot).
// Until a request has shown a valid token it is held to small limits: its head must come
// within the head deadline and its body may hold 64 KiB; a request with a valid token may
// carry 2 MiB and has the longer request deadline.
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
  std::string method;                          // as sent, case kept
  std::string path;                            // the target up to its first "?"
  std::string query;                           // after that "?", not decoded
  std::map<std::string, std::string> headers;  // names lowercased, values trimmed; last wins
  std::string body;

  // The header's value, or nothing when the request has none.
  const std::string* header(const std::string& lowercase_name) const;
};

struct RequestLimits {
  static constexpr std::size_t kBufferBytes = 8192;
  static constexpr std::size_t kLineBytes = 16384;
  static constexpr std::size_t kHeaderLines = 100;
  static constexpr std::size_t kHeadBytes = 65536;        // request line and headers together
  static constexpr std::uint64_t kBodyBytes = 2097152;    // with a valid token
  static constexpr std::uint64_t kOpenBodyBytes = 65536;  // without one (a sign-in, say)
  std::chrono::milliseconds receive_timeout{10000};
  std::chrono::milliseconds head_deadline{10000};     // the head, and a body without a token
  std::chrono::milliseconds request_deadline{30000};  // the whole request with a token
};

// Decides, once the head is read, whether the request carries a valid token.
using TrustCheck = std::function<bool(const HttpRequest&)>;

// What a connection sent before its request is read, and when it was taken: the reader
// starts with these bytes and counts its deadlines from `since`.
struct EarlyBytes {
  std::string bytes;
  std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
};

// Reads one request; the error says why it could not be read (never sent to the client).
// `trusted` is asked once, after the head; without it every request is trusted.
Result<HttpRequest> read_request(int connection_fd, const RequestLimits& limits,
                                 const TrustCheck& trusted = nullptr, EarlyBytes early = {});

// Tells, as a connection's bytes arrive, whether they hold its whole request head as
// read_request reads it: the request line and header lines up to a blank one, or as many
// as the reader takes before it stops (100 header lines, or past 64 KiB of head). Once
// that is so the reader needs no further byte to decide on the head. Each call looks only
// at what was added since the last one; `so_far` keeps the earlier bytes unchanged.
class HeadScan {
 public:
  bool whole(std::string_view so_far);

 private:
  std::size_t line_start_ = 0;  // where the line being scanned begins
  std::size_t scanned_ = 0;     // bytes already searched for its end
  std::size_t lines_ = 0;       // whole lines, the request line included
  std::size_t used_ = 0;        // bytes in those lines
  bool whole_ = false;
};

// Content-Length as the reader takes it: digits with one optional "+"; anything else,
// or a value beyond 64 bits, is no length at all.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

// An empty body is an empty object; otherwise one JSON value (depth at most 127) followed
// by nothing but blanks. The error begins "invalid JSON: ".
Result<Json> parse_json_body(const HttpRequest& request);

}  // namespace velmora::harness
