/*
 * Reads one HTTP request from a connection. ConnectionReader first serves the bytes received
 * before it existed, then fresh receives, each bounded by a receive wait and all bounded by a
 * deadline. read_request reads the request line and then the headers under one shared head budget,
 * and then reads a body of Content-Length bytes. The deadline starts as the shorter of the head
 * and request deadlines and grows to the request deadline once the trust check passes, which also
 * lifts the smaller body cap. HeadScan repeats the reader's line cuts over bytes still arriving,
 * so a waiter can tell when the whole head is there.
 */
#include "harness/web/request.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/file_io.h"
#include "base/number.h"
#include "base/strict_json.h"
#include "base/strict_json_generic.h"
#include "base/utf8.h"

namespace velmora::harness {
namespace {

using Clock = std::chrono::steady_clock;

// Buffered reading with a wait bound on every receive and on the request as a whole; the
// bytes that came before the reader started are read first.
class ConnectionReader {
 public:
  // The deadline counts from when the early bytes began, not from construction; the early bytes
  // become the buffer with end_ at their size, so they are read before any receive.
  ConnectionReader(int fd, const RequestLimits& limits, EarlyBytes early)
      : fd_(fd),
        limits_(limits),
        start_time_(early.since),
        deadline_(start_time_ + std::min(limits.head_deadline, limits.request_deadline)),
        buffer_(std::move(early.bytes)),
        end_(buffer_.size()) {}

  // A request with a valid token may take the whole request deadline.
  void trust() { deadline_ = start_time_ + limits_.request_deadline; }

  // Up to and including a line feed, at most `max` bytes; end of input ends it early.
  Result<std::string> read_line(std::size_t max) {
    std::string line;
    // A line stops at `max` bytes even without a line feed: with max 8, "GET /abcdefgh\n" yields
    // "GET /abc", and the rest is left for the next read.
    while (line.size() < max) {
      if (start_ == end_) {
        auto got = fill();
        if (!got) return fail(std::move(got).error());
        // End of input returns whatever was collected, which may be empty, and is not an error.
        if (!*got) break;
      }
      std::size_t take = std::min(end_ - start_, max - line.size());
      const char* from = buffer_.data() + start_;
      const void* lf = std::memchr(from, '\n', take);
      if (lf != nullptr) take = static_cast<std::size_t>(static_cast<const char*>(lf) - from) + 1;
      line.append(from, take);
      start_ += take;
      if (lf != nullptr) break;
    }
    return line;
  }

  Status read_exact(std::string& out, std::size_t count) {
    out.reserve(count);
    while (out.size() < count) {
      if (start_ == end_) {
        auto got = fill();
        if (!got) return fail(std::move(got).error());
        // Unlike read_line, end of input before `count` bytes is a failure.
        if (!*got) return fail("the connection ended inside the body");
      }
      std::size_t take = std::min(end_ - start_, count - out.size());
      out.append(buffer_.data() + start_, take);
      start_ += take;
    }
    return {};
  }

 private:
  // One receive; false at end of input.
  Result<bool> fill() {
    // A request has mostly arrived by the time it is read: look before waiting.
    if (Clock::now() >= deadline_) return fail("the request took too long to arrive");
    // start_ == end_ here, so the whole buffer is free and is overwritten from index 0; it is
    // grown to kBufferBytes if the early bytes left it smaller.
    if (buffer_.size() < RequestLimits::kBufferBytes) buffer_.resize(RequestLimits::kBufferBytes);
    ssize_t ready_now = ::recv(fd_, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
    if (ready_now >= 0) {
      start_ = 0;
      end_ = static_cast<std::size_t>(ready_now);
      return ready_now > 0;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return fail("cannot read the request: " + system_error_text(errno));
    }
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
      // Each poll waits for the shorter of the receive wait and what is left of the deadline. With
      // 3 s left and a 10 s receive wait, it polls for 3 s, and a timeout is then reported as the
      // request taking too long, not as a silent peer.
      auto wait = std::min(left, limits_.receive_timeout);
      if (wait.count() <= 0) return fail("the request took too long to arrive");
      pollfd entry{fd_, POLLIN, 0};
      int ready = ::poll(&entry, 1, static_cast<int>(wait.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return fail("cannot wait for the request: " + system_error_text(errno));
      if (ready == 0) {
        if (wait < limits_.receive_timeout) return fail("the request took too long to arrive");
        return fail("no data arrived for the request in time");
      }
      ssize_t n = ::recv(fd_, buffer_.data(), buffer_.size(), 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) return fail("cannot read the request: " + system_error_text(errno));
      start_ = 0;
      end_ = static_cast<std::size_t>(n);
      return n > 0;
    }
  }

  int fd_;
  const RequestLimits& limits_;
  Clock::time_point start_time_;
  Clock::time_point deadline_;
  std::string buffer_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

// The words of a line separated by runs of Unicode white space.
std::vector<std::string_view> split_words(std::string_view line) {
  std::vector<std::string_view> words;
  while (true) {
    line = trim(line);
    if (line.empty()) return words;
    std::size_t at = 0;
    while (at < line.size()) {
      std::string_view rest = line.substr(at);
      // A word ends where trimming shortens the rest, that is, where white space begins.
      if (trim(rest).size() != rest.size()) break;  // white space starts here
      at = char_start_from(line, at + 1);
    }
    words.push_back(line.substr(0, at));
    line.remove_prefix(at);
  }
}

// The head's bytes so far; a head beyond its budget fails the request.
struct HeadBudget {
  // One budget covers the request line and all header lines together.
  std::size_t left = RequestLimits::kHeadBytes;
  Status take(std::size_t bytes) {
    if (bytes > left) return fail("the request head is larger than 64 KiB");
    left -= bytes;
    return {};
  }
};

Status read_request_line(ConnectionReader& reader, HttpRequest& request, HeadBudget& budget) {
  auto line = reader.read_line(RequestLimits::kLineBytes);
  if (!line) return fail(std::move(line).error());
  if (Status room = budget.take(line->size()); !room) return room;
  if (!is_valid_utf8(*line)) return fail("the request line is not UTF-8");
  std::vector<std::string_view> words = split_words(*line);
  // The method and the target are the first two words, and any further words are ignored. The
  // target is split at its first '?', and the query stays empty when there is none.
  if (words.size() < 2) return fail("the request line needs a method and a target");
  request.method = std::string(words[0]);
  std::string_view target = words[1];
  std::size_t question = target.find('?');
  request.path = std::string(target.substr(0, question));
  if (question != std::string_view::npos) request.query = std::string(target.substr(question + 1));
  return {};
}

Status read_headers(ConnectionReader& reader, HttpRequest& request, HeadBudget& budget) {
  for (std::size_t count = 0; count < RequestLimits::kHeaderLines; ++count) {
    // Allowing one byte past what is left means a line that overruns the budget is read far enough
    // to fail take() rather than being cut to fit. With 10 bytes left, an 11-byte line fails.
    auto line = reader.read_line(std::min(RequestLimits::kLineBytes, budget.left + 1));
    if (!line) return fail(std::move(line).error());
    if (Status room = budget.take(line->size()); !room) return room;
    if (!is_valid_utf8(*line)) return fail("a header line is not UTF-8");
    std::string_view text = trim(*line);
    // A blank line ends the head; lines without a colon are skipped, and a repeated name keeps its
    // last value. Reading also stops after kHeaderLines lines.
    if (text.empty()) return {};
    std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) continue;
    request.headers[unicode_lowercase(trim(text.substr(0, colon)))] =
        std::string(trim(text.substr(colon + 1)));
  }
  return {};
}

}  // namespace

// Keys are stored lowercased, so the caller must pass a lowercase name; returns null when the
// header is absent.
const std::string* HttpRequest::header(const std::string& lowercase_name) const {
  auto found = headers.find(lowercase_name);
  return found == headers.end() ? nullptr : &found->second;
}

std::optional<std::uint64_t> parse_content_length(std::string_view value) {
  return parse_plus_digits<std::uint64_t>(value);
}

Result<HttpRequest> read_request(int connection_fd, const RequestLimits& limits,
                                 const TrustCheck& trusted, EarlyBytes early) {
  ConnectionReader reader(connection_fd, limits, std::move(early));
  HttpRequest request;
  HeadBudget budget;
  if (Status line = read_request_line(reader, request, budget); !line) {
    return fail(std::move(line).error());
  }
  if (Status headers = read_headers(reader, request, budget); !headers) {
    return fail(std::move(headers).error());
  }
  std::uint64_t length = 0;
  if (const std::string* value = request.header("content-length")) {
    // A Content-Length that does not parse counts as 0, and no body is read.
    length = parse_content_length(*value).value_or(0);
  }
  if (length > RequestLimits::kBodyBytes) return fail("the request body is larger than 2 MiB");
  // Without a trust check every request counts as trusted. Untrusted requests keep the shorter
  // deadline and may send at most kOpenBodyBytes.
  if (!trusted || trusted(request)) {
    reader.trust();
  } else if (length > RequestLimits::kOpenBodyBytes) {
    return fail("the body of a request without a valid token is larger than 64 KiB");
  }
  if (Status body = reader.read_exact(request.body, length); !body) {
    return fail(std::move(body).error());
  }
  return request;
}

// State carries over between calls; scanned_ marks bytes already searched for a line feed, so each
// call looks only at the new bytes. It also returns true for a line over the budget, so the reader
// reaches that line and fails it.
bool HeadScan::whole(std::string_view so_far) {
  // The same cuts as the reader's lines: at a line feed, or at the most a line may hold.
  while (!whole_) {
    std::size_t left = RequestLimits::kHeadBytes - used_;
    std::size_t max =
        lines_ == 0 ? RequestLimits::kLineBytes : std::min(RequestLimits::kLineBytes, left + 1);
    std::size_t limit = std::min(so_far.size(), line_start_ + max);
    std::size_t from = std::max(scanned_, line_start_);
    const void* lf = from < limit ? std::memchr(so_far.data() + from, '\n', limit - from) : nullptr;
    std::size_t end = 0;
    if (lf != nullptr) {
      end = static_cast<std::size_t>(static_cast<const char*>(lf) - so_far.data()) + 1;
    } else if (limit == line_start_ + max) {
      end = limit;
    } else {
      // There is no line feed yet and the line is still under its cap, so the scan waits for more
      // bytes.
      scanned_ = limit;
      return false;
    }
    std::string_view line = so_far.substr(line_start_, end - line_start_);
    line_start_ = scanned_ = end;
    ++lines_;
    // A line past the head's budget fails the request; a blank line or the last header
    // line the reader takes ends the head.
    if (line.size() > left) {
      whole_ = true;
    } else {
      used_ += line.size();
      // lines_ > 1 keeps the request line from ending the head. Counting lines_ - 1 against
      // kHeaderLines mirrors the reader's cap on header lines.
      whole_ = lines_ > 1 && (trim(line).empty() || lines_ - 1 == RequestLimits::kHeaderLines);
    }
  }
  return true;
}

Result<Json> parse_json_body(const HttpRequest& request) {
  // An empty body reads as an empty object rather than as invalid JSON.
  if (request.body.empty()) return Json::object();
  auto tree = parse_strict_json(request.body);
  if (!tree) return fail("invalid JSON: " + tree.error());
  auto value = json_take_generic(*tree);
  if (!value) return fail("invalid JSON: " + value.error());
  return std::move(value).value();
}

}  // namespace velmora::harness
