/*
 * Runs each provider POST on its own detached thread, which sends the body to the caller through a
 * shared BodyChannel. On that thread, post_with_retry tries the POST again after connection
 * failures, 429 and 5xx. It waits a growing, jittered delay between tries, then pushes the 2xx
 * body in chunks followed by an end marker, or pushes one failure. The caller's CancellableReader
 * pops those messages in waits of bounded length so that a stop request can end the read. When the
 * reader is destroyed it closes its side of the channel, which cancels the transfer and stops
 * further retries. StreamingReader cuts the bytes into lines for read_stream_event's "data:"
 * events, while request_json reads the whole body as one value; both are bounded by size limits.
 */
#include "harness/provider/http.h"

#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <deque>
#include <exception>
#include <utility>

#include "base/utf8.h"
#include "harness/log.h"
#include "harness/provider/server_error.h"
#include "platform/env.h"
#include "platform/thread.h"

namespace velmora::harness {

// The channel between a request thread and its reader. Unbounded: the thread never waits
// for the reader, so a slow front end cannot stall the connection.
class BodyChannel {
 public:
  // A chunk carries body bytes. An end marker or a failure is the last message a successful or
  // failed attempt sends.
  enum class Kind { kChunk, kEnd, kFailure };
  struct Message {
    Kind kind;
    std::string bytes;  // the chunk, or the failure text
    ErrorKind failure_kind = ErrorKind::other;
  };

  // Returns false once the reader is gone.
  bool push(Message message) {
    {
      MutexLock lock(mutex_);
      // Once the reader has left, messages are dropped, and the false result tells the sender to
      // stop the transfer.
      if (receiver_gone_) return false;
      if (message.kind != Kind::kChunk) terminal_sent_ = true;
      queue_.push_back(std::move(message));
    }
    // Waiters are woken after the lock is released, so a woken reader does not block at once on
    // the mutex.
    changed_.notify_all();
    return true;
  }

  // Called by the BodySender destructor. pop reports an early end only after every queued message
  // has been taken, so an end marker pushed before the close still counts.
  void close_sender() {
    {
      MutexLock lock(mutex_);
      sender_closed_ = true;
    }
    changed_.notify_all();
  }

  void close_receiver() {
    {
      MutexLock lock(mutex_);
      receiver_gone_ = true;
    }
    changed_.notify_all();
    // Cancelling the transfer ends a send that is still in progress. The notify also wakes a
    // sender sleeping in wait_unless_gone between attempts.
    cancel_.cancel();
  }

  bool receiver_gone() const {
    MutexLock lock(mutex_);
    return receiver_gone_;
  }

  bool terminal_sent() const {
    MutexLock lock(mutex_);
    return terminal_sent_;
  }

  // The next message; nothing after `wait` without one; a closed sender without its end
  // marker gives the early-end failure.
  std::optional<Message> pop(std::chrono::milliseconds wait) {
    MutexLock lock(mutex_);
    // The wait ends on a queued message, on a closed sender, or when `wait` runs out; the last
    // case gives nothing so the caller can check for a stop.
    changed_.wait_for(lock, wait, [&] {
      mutex_.assert_held();
      return !queue_.empty() || sender_closed_;
    });
    if (!queue_.empty()) {
      Message message = std::move(queue_.front());
      queue_.pop_front();
      return message;
    }
    if (sender_closed_) return Message{Kind::kFailure, kStreamEndedEarly};
    return std::nullopt;
  }

  bool wait_unless_gone(std::chrono::milliseconds d) {
    MutexLock lock(mutex_);
    // True only when the whole delay passed with the reader still there; false as soon as the
    // reader leaves, so the retry loop can return at once.
    return !changed_.wait_for(lock, d, [&] {
      mutex_.assert_held();
      return receiver_gone_;
    });
  }

  HttpCancel* cancel() { return &cancel_; }

 private:
  mutable Mutex mutex_;  // a leaf lock: nothing else is taken while it is held
  CondVar changed_;
  std::deque<Message> queue_ VELMORA_GUARDED_BY(mutex_);
  bool sender_closed_ VELMORA_GUARDED_BY(mutex_) = false;
  bool receiver_gone_ VELMORA_GUARDED_BY(mutex_) = false;
  bool terminal_sent_ VELMORA_GUARDED_BY(mutex_) = false;
  HttpCancel cancel_;  // ends the transfer once the reader is gone
};

namespace {

using Clock = std::chrono::steady_clock;

// Trailing white space is removed and leading white space is kept. For example, "data: x \r\n"
// becomes "data: x".
std::string_view trim_end(std::string_view line) {
  std::string_view trimmed = trim(line);
  if (trimmed.empty()) {
    // Only white space (or nothing) is left; a line of invalid bytes is kept for the check.
    return line.empty() || is_valid_utf8(line) ? std::string_view() : line;
  }
  return line.substr(0, static_cast<std::size_t>(trimmed.data() - line.data()) + trimmed.size());
}

std::string json_syntax_error(std::string_view text) {
  std::optional<std::string> problem = json_syntax_problem(text);
  // A text that the syntax check finds nothing wrong with, yet that parse_json rejected, is taken
  // to be too deeply nested.
  if (!problem) return "the model's reply is nested too deeply to be read";
  std::string_view what = *problem;
  // Drop nlohmann's "[json.exception.parse_error.101] " tag.
  if (what.front() == '[') {
    std::size_t close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return "the model's reply is not valid JSON: " + std::string(what);
}

// Whole mebibytes, rounded down.
std::string mebibytes_text(std::size_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

std::string reply_too_large_text() {
  return "the model provider's reply is larger than the limit of " + mebibytes_text(kMaxReplyBytes);
}

// Redirects are not followed (they would carry the key), so only 2xx carries the reply.
bool is_success(long status) { return status >= 200 && status < 300; }

// At most this many bytes of a non-2xx body are kept for the error text.
constexpr std::size_t kRedirectBodyBytes = 300;

}  // namespace

Status ReplyBudget::take(std::size_t bytes) {
  // The room left is worked out without overflow: with kept_ at the limit minus 10, taking 10
  // bytes succeeds and taking 11 fails. The count adds up over the whole life of the budget.
  if (bytes > kMaxReplyBytes - std::min(kept_, kMaxReplyBytes)) return fail(reply_too_large_text());
  kept_ += bytes;
  return {};
}

HttpClientOptions provider_http_options() {
  HttpClientOptions options;
  options.connect_timeout = std::chrono::seconds(10);
  options.read_timeout = std::chrono::seconds(300);
  options.total_timeout = std::chrono::milliseconds(0);
  options.follow_redirects = false;
  return options;
}

std::shared_ptr<const ProviderClient> ProviderClient::make(ProviderTuning tuning) {
  auto client = std::make_shared<ProviderClient>();
  // Provider requests never follow a redirect, which would carry the key to another host.
  tuning.http.follow_redirects = false;
  client->http = std::make_shared<HttpClient>(tuning.http);
  client->tuning = std::move(tuning);
  return client;
}

// ---- sender ----

BodySender::BodySender(std::shared_ptr<BodyChannel> channel) : channel_(std::move(channel)) {}

BodySender::~BodySender() {
  // Runs however the request thread leaves, even by an exception. A moved-from sender has no
  // channel.
  if (channel_) channel_->close_sender();
}

bool BodySender::send_chunk(std::string bytes) {
  return channel_->push({BodyChannel::Kind::kChunk, std::move(bytes)});
}
bool BodySender::send_end() { return channel_->push({BodyChannel::Kind::kEnd, {}}); }
bool BodySender::send_failure(std::string text, ErrorKind kind) {
  return channel_->push({BodyChannel::Kind::kFailure, std::move(text), kind});
}
bool BodySender::receiver_gone() const { return channel_->receiver_gone(); }
bool BodySender::wait_unless_gone(std::chrono::milliseconds d) const {
  return channel_->wait_unless_gone(d);
}
HttpCancel* BodySender::transfer_cancel() const { return channel_->cancel(); }

// ---- reader ----

CancellableReader::CancellableReader(std::shared_ptr<BodyChannel> channel,
                                     std::chrono::milliseconds wait, std::optional<StopToken> stop)
    : receiver_mutex_(std::make_unique<Mutex>()),
      channel_(std::move(channel)),
      wait_(wait),
      stop_(std::move(stop)) {}

// The moved-from reader loses its channel, so its destructor does not close the receiver on the
// new owner's behalf.
CancellableReader::CancellableReader(CancellableReader&& other) noexcept
    : chunk_(std::move(other.chunk_)),
      receiver_mutex_(std::move(other.receiver_mutex_)),
      channel_(std::move(other.channel_)),
      position_(other.position_),
      wait_(other.wait_),
      stop_(std::move(other.stop_)) {}

CancellableReader::~CancellableReader() {
  if (channel_) channel_->close_receiver();
}

Result<std::size_t> CancellableReader::read(char* buffer, std::size_t n) {
  auto copy_out = [&]() -> std::size_t {
    std::size_t left = chunk_.size() - static_cast<std::size_t>(position_);
    std::size_t count = std::min(n, left);
    std::copy_n(chunk_.data() + position_, count, buffer);
    position_ += count;
    return count;
  };
  // Bytes left over from the last chunk are handed out before anything new is popped.
  if (position_ < chunk_.size()) return copy_out();
  // After the end marker the channel is released, so any later read returns 0.
  if (!channel_) return std::size_t{0};
  for (;;) {
    // The stop request is checked before every wait, so it takes effect within one `wait_` period.
    if (stop_ && stop_->requested()) return fail(kStoppedByUser);
    std::optional<BodyChannel::Message> message;
    {
      // receiver_mutex_ lets only one pop run at a time on this reader.
      MutexLock lock(*receiver_mutex_);
      message = channel_->pop(wait_);
    }
    if (!message) continue;
    switch (message->kind) {
      case BodyChannel::Kind::kFailure:
        return fail(message->failure_kind, std::move(message->bytes));
      case BodyChannel::Kind::kEnd:
        chunk_.clear();
        position_ = 0;
        channel_->close_receiver();
        channel_.reset();
        return std::size_t{0};
      case BodyChannel::Kind::kChunk:
        // Empty chunks are skipped so that a result of 0 always means the end of the body.
        if (message->bytes.empty()) continue;
        chunk_ = std::move(message->bytes);
        position_ = 0;
        return copy_out();
    }
  }
}

Result<std::string> CancellableReader::read_all(std::size_t limit) {
  std::string out;
  char buffer[kBodyChunkBytes];
  for (;;) {
    Result<std::size_t> got = read(buffer, sizeof buffer);
    if (!got) return std::move(got).failure();
    if (*got == 0) return out;
    // The limit is checked before appending: a body exactly at the limit is accepted, and one byte
    // more fails.
    if (out.size() + *got > limit) return fail(reply_too_large_text());
    out.append(buffer, *got);
  }
}

// ---- line reader ----

StreamingReader::StreamingReader(CancellableReader reader) : reader_(std::move(reader)) {}

// Each line keeps its newline. A last line without a newline is returned once the body ends, and
// after that the result is nothing. Scanning starts where the last search stopped, so buffered
// bytes are not searched twice.
Result<std::optional<std::string>> StreamingReader::read_line() {
  std::size_t scan_from = start_;
  for (;;) {
    std::size_t newline = buffer_.find('\n', scan_from);
    if (newline != std::string::npos) {
      std::string line = buffer_.substr(start_, newline + 1 - start_);
      start_ = newline + 1;
      return std::optional<std::string>(std::move(line));
    }
    if (ended_) {
      if (start_ >= buffer_.size()) return std::optional<std::string>();
      std::string line = buffer_.substr(start_);
      start_ = buffer_.size();
      return std::optional<std::string>(std::move(line));
    }
    // Used bytes are removed only when more must be read, so each read_line call moves the buffer
    // at most once.
    if (start_ > 0) {
      buffer_.erase(0, start_);
      start_ = 0;
    }
    // The limit is checked before each read, so the buffer can pass it by at most one piece before
    // the error.
    if (buffer_.size() > kMaxStreamLineBytes) {
      return fail("the model provider sent a stream line longer than the limit of " +
                  mebibytes_text(kMaxStreamLineBytes));
    }
    scan_from = buffer_.size();
    char piece[kStreamLineBuffer];
    Result<std::size_t> got = reader_.read(piece, sizeof piece);
    if (!got) return std::move(got).failure();
    // A read of 0 marks the end, and the next pass returns whatever is left without a newline.
    if (*got == 0) ended_ = true;
    buffer_.append(piece, *got);
  }
}

// ---- the request thread ----

std::chrono::milliseconds retry_delay(std::chrono::milliseconds base, std::uint32_t k) {
  // The base doubles with each retry, and the jitter falls between 0 and that doubled value. A 500
  // ms base at k=2 gives 2000 ms plus up to 2000 ms, so 2 to 4 seconds. A base of 0 always gives
  // 0.
  std::uint64_t base_ms = static_cast<std::uint64_t>(base.count()) << k;
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  std::uint64_t nanos = ns < 0 ? 0 : static_cast<std::uint64_t>(ns % 1000000000);
  std::uint64_t seed = (static_cast<std::uint64_t>(::getpid()) * 0x9E3779B1ull) ^ nanos;
  std::uint64_t jitter = seed % (base_ms + 1);
  return std::chrono::milliseconds(base_ms + jitter);
}

namespace {

// What one attempt has seen so far.
struct AttemptState {
  long status = 0;
  bool body_started = false;
  bool reader_gone = false;
  std::string redirect_body;  // the start of a redirect's body, for the error text
};

// A successful reply's body goes to the reader in chunks as it arrives; of any other reply
// only the start of the body is kept.
HttpReceiver attempt_receiver(AttemptState& state, BodySender& sender) {
  HttpReceiver receiver;
  receiver.on_head = [&state](const HttpResponse& head) {
    state.status = head.status;
    // Only a 2xx head counts as the body having started; that choice later decides whether a
    // broken transfer may be retried.
    state.body_started = is_success(head.status);
    return true;
  };
  receiver.on_body = [&state, &sender](std::string_view piece) {
    // A non-2xx body is never sent to the reader; only its first kRedirectBodyBytes are kept for
    // the error text.
    if (!is_success(state.status)) {
      std::size_t room =
          kRedirectBodyBytes - std::min(state.redirect_body.size(), kRedirectBodyBytes);
      state.redirect_body.append(piece.substr(0, room));
      return true;
    }
    state.body_started = true;
    while (!piece.empty()) {
      std::size_t n = std::min(piece.size(), kBodyChunkBytes);
      // A false result means the reader has left: returning false ends the transfer, and
      // reader_gone keeps the attempt from being reported.
      if (!sender.send_chunk(std::string(piece.substr(0, n)))) {
        state.reader_gone = true;
        return false;
      }
      piece.remove_prefix(n);
    }
    return true;
  };
  return receiver;
}

// Why an attempt did not give the reply, and whether another attempt may be made.
struct AttemptFailure {
  Error error;
  bool retried = true;
};

AttemptFailure attempt_failure(Result<HttpResponse> reply, const AttemptState& state) {
  AttemptFailure failure;
  if (!reply) {
    failure.error = std::move(reply).failure();
    // A good response had arrived and its body broke off: another attempt would send the
    // request again and repeat text already shown. A request that could not be made on this
    // machine (no TLS library, an unreadable certificate file), or a server certificate that
    // was not accepted, meets the same cause again.
    failure.retried = !state.body_started && failure.error.kind != kHttpNotAttempted &&
                      failure.error.kind != kHttpCertificate;
    return failure;
  }
  // Below 400, that is a redirect, which the client does not follow: the error shows the kept
  // start of its body, made valid UTF-8.
  if (reply->status < 400) reply->body = utf8_lossy(state.redirect_body);
  // The server's status and body are in hand only here: the kind they name is read now.
  failure.error = server_error(http_status_error(*reply));
  // Among failures with a status, only 429 and 5xx are tried again; every other status is final.
  failure.retried = reply->status == 429 || reply->status >= 500;
  return failure;
}

void log_retry(std::uint32_t k, std::uint32_t attempts, std::chrono::milliseconds delay,
               const std::string& error) {
  char seconds[32];
  // The delay is shown in seconds to one decimal place, and the error text is cut to 200 bytes at
  // a character boundary.
  std::snprintf(seconds, sizeof seconds, "%.1f", static_cast<double>(delay.count()) / 1000.0);
  log_event(LogLevel::kWarn, "provider_retry",
            "request failed (attempt " + std::to_string(k + 1) + "/" + std::to_string(attempts) +
                "), retrying in " + seconds + "s: " + std::string(cut_at_char_boundary(error, 200)),
            Json{{"attempt", k + 1}});
}

}  // namespace

void post_with_retry(const ProviderClient& client, ProviderRequest request, BodySender& sender) {
  // Built once: the body of a long conversation is large, and every attempt sends it as it is.
  const HttpRequest post =
      json_post(std::move(request.url), std::move(request.headers), std::move(request.body));
  // At least one attempt is made even when the tuning asks for 0.
  const std::uint32_t attempts = std::max<std::uint32_t>(1, client.tuning.attempts);
  for (std::uint32_t k = 0; k < attempts; ++k) {
    if (sender.receiver_gone()) return;
    AttemptState state;
    HttpReceiver receiver = attempt_receiver(state, sender);
    Result<HttpResponse> reply = client.http->send(post, receiver, sender.transfer_cancel());
    // When the reader has left, nothing is sent and nothing is retried.
    if (state.reader_gone || sender.receiver_gone()) return;
    if (reply && is_success(reply->status)) {
      sender.send_end();
      return;
    }
    AttemptFailure failure = attempt_failure(std::move(reply), state);
    // The failure of the last attempt, or of one that may not be retried, is the one the reader
    // sees.
    if (!failure.retried || k + 1 >= attempts) {
      sender.send_failure(std::move(failure.error.text), failure.error.kind);
      return;
    }
    std::chrono::milliseconds delay = retry_delay(client.tuning.retry_base, k);
    log_retry(k, attempts, delay, failure.error.text);
    // A reader that leaves during the delay ends the loop without another attempt.
    if (!sender.wait_unless_gone(delay)) return;
  }
}

std::pair<BodySender, CancellableReader> make_body_channel(std::chrono::milliseconds wait,
                                                           std::optional<StopToken> stop) {
  auto channel = std::make_shared<BodyChannel>();
  return {BodySender(channel), CancellableReader(channel, wait, std::move(stop))};
}

CancellableReader start_provider_body(const ProviderClientRef& client, ProviderRequest request) {
  auto channel = std::make_shared<BodyChannel>();
  // The reader is built before the thread starts, so the channel always has a receiver that can
  // see what the thread sends.
  CancellableReader reader(channel, client->tuning.reader_wait, client->tuning.stop);
  try {
    platform::start_detached_thread("provider request",
                                    [client, channel, request = std::move(request)]() mutable {
                                      BodySender sender(channel);
                                      try {
                                        post_with_retry(*client, std::move(request), sender);
                                      } catch (...) {
                                        // The sender's end closes the channel without an end
                                        // marker: the reader fails with the early-end text instead
                                        // of taking a cut body as whole.
                                      }
                                    });
  } catch (const std::exception& e) {
    // When the thread cannot start, a failure is queued so that the first read reports it instead
    // of waiting for ever.
    BodySender sender(channel);
    sender.send_failure(std::string("the model request could not be started: ") + e.what());
  }
  return reader;
}

StreamingReader start_provider_request(const ProviderClientRef& client, ProviderRequest request) {
  return StreamingReader(start_provider_body(client, std::move(request)));
}

Result<Json> request_json(const ProviderClientRef& client, ProviderRequest request) {
  CancellableReader reader = start_provider_body(client, std::move(request));
  Result<std::string> body = reader.read_all(kMaxReplyBytes);
  if (!body) return std::move(body).failure();
  // The body is checked as UTF-8 before parsing, so invalid bytes get their own error rather than
  // a JSON one.
  if (!is_valid_utf8(*body)) return fail("stream did not contain valid UTF-8");
  std::optional<Json> value = parse_json(*body);
  if (!value) return fail(json_syntax_error(*body));
  return std::move(*value);
}

Result<std::optional<Json>> read_stream_event(StreamingReader& reader, bool* saw_done) {
  for (;;) {
    Result<std::optional<std::string>> line = reader.read_line();
    if (!line) return std::move(line).failure();
    if (!line->has_value()) return std::optional<Json>();
    const std::string& text = **line;
    if (!is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
    std::string_view rest = trim_end(text);
    // Lines without "data:", such as event names, comments and blank lines, are skipped.
    if (rest.substr(0, 5) != "data:") continue;
    std::string_view payload = trim(rest.substr(5));
    // "[DONE]" ends the events just as the end of the body does; only saw_done tells the two
    // apart.
    if (payload == "[DONE]") {
      if (saw_done) *saw_done = true;
      return std::optional<Json>();
    }
    std::optional<Json> event = parse_json(payload);
    // A data line that is not JSON is skipped, not treated as a failure.
    if (!event) continue;
    return std::optional<Json>(std::move(*event));
  }
}

void join_text_blocks(const std::vector<ContentBlock>& blocks, const TextCallback& on_text) {
  std::string joined;
  bool first = true;
  for (const ContentBlock& block : blocks) {
    if (!block.is_object()) continue;
    auto it = block.find("text");
    if (it == block.end() || !it->is_string()) continue;
    // Text blocks are joined with newlines, and the callback is called once, only when the joined
    // text is not empty.
    if (!first) joined += '\n';
    joined += it->get_ref<const std::string&>();
    first = false;
  }
  if (!joined.empty() && on_text) on_text(joined);
}

// A missing, negative or non-integer index counts as 0.
std::uint64_t json_index(const Json& object) {
  if (!object.is_object()) return 0;
  auto it = object.find("index");
  if (it == object.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return 0;
}

std::string trim_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

namespace {

// A plain decimal number: sign, digits with at most one point, an optional exponent.
bool is_plain_decimal(std::string_view text) {
  // Accepts forms such as "1.", ".5" and "-0.7e1". Rejects "nan", "inf", hex forms and an exponent
  // with no digits such as "1e".
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  std::size_t digits = 0;
  bool point = false;
  for (; i < text.size(); ++i) {
    if (text[i] >= '0' && text[i] <= '9') {
      ++digits;
    } else if (text[i] == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++exponent_digits;
    if (exponent_digits == 0) return false;
  }
  return i == text.size();
}

}  // namespace

std::optional<double> temperature_from_env() {
  std::optional<std::string> raw = platform::env_text("KELM_TEMPERATURE");
  if (!raw || !is_plain_decimal(*raw)) return std::nullopt;
  std::string_view number = *raw;
  // A leading '+' is removed because std::from_chars does not accept one.
  if (number.front() == '+') number.remove_prefix(1);
  double t = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), t);
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  // Only values from 0 to 2 are kept: "0.7" gives 0.7, while "2.5" gives nothing.
  if (std::isnan(t) || t < 0.0 || t > 2.0) return std::nullopt;
  return t;
}

}  // namespace velmora::harness
