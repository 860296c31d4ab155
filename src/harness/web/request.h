// One browser request read from a connection, with the reader's limits: lines of at most
// 16384 bytes, at most 100 header lines, a body of at most 2 MiB, a bounded wait for each
// receive and for the whole request (a client that trickles bytes cannot hold a slot).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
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
  std::map<std::string, std::string> headers; // names lowercased, values trimmed; last wins
  std::string body;

  // The header's value, or nothing when the request has none.
  const std::string* header(const std::string& lowercase_name) const;
};

struct RequestLimits {
  static constexpr std::size_t kBufferBytes = 8192;
  static constexpr std::size_t kLineBytes = 16384;
  static constexpr std::size_t kHeaderLines = 100;
  static constexpr std::uint64_t kBodyBytes = 2097152;
  std::chrono::milliseconds receive_timeout{10000};
  std::chrono::milliseconds request_deadline{30000};
};

// Reads one request; the error says why it could not be read (never sent to the client).
Result<HttpRequest> read_request(int connection_fd, const RequestLimits& limits);

// Content-Length as the reader takes it: digits with one optional "+"; anything else,
// or a value beyond 64 bits, is no length at all.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

// An empty body is an empty object; otherwise one JSON value (depth at most 127) followed
// by nothing but blanks. The error begins "invalid JSON: ".
Result<Json> parse_json_body(const HttpRequest& request);

}  // namespace velmora::harness
