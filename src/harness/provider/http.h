// The transport of model requests: one POST with a JSON body, sent by a request thread of
// its own that retries transient failures with a growing, jittered delay and passes the
// response body back over a channel in pieces of at most 4096 bytes. The caller reads the
// body through a `CancellableReader`, which gives up with "Stopped by user" soon after the
// turn's stop token is requested, also while the server is silent.
//
// A request thread that ends without sending the end of the body (it died, or the
// connection broke) makes the reader fail: a cut reply never reads as a whole one.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/http.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/stop_token.h"
#include "harness/agent_api.h"

namespace velmora::harness {

// Connect 10 s, read 300 s, no overall limit, no redirects (they would carry the key).
HttpClientOptions provider_http_options();

// How the transport behaves: its constants (tests shrink them) and the turn's stop.
struct ProviderTuning {
  HttpClientOptions http = provider_http_options();
  std::uint32_t attempts = 3;                  // per request
  std::chrono::milliseconds retry_base{1000};  // delay base after the first failure
  std::chrono::milliseconds reader_wait{100};  // one wait for a body message
  // A request ends the reading of a reply with "Stopped by user"; none: never stopped.
  std::optional<StopToken> stop;
};

inline constexpr std::size_t kBodyChunkBytes = 4096;
inline constexpr std::size_t kStreamLineBuffer = 8192;

// What a provider may send before the reply fails. Real replies stay far below (output
// token limits keep them to hundreds of kilobytes); a provider past these is broken or
// hostile, and holding on to its data would exhaust the worker's memory.
inline constexpr std::size_t kMaxStreamLineBytes = 4u << 20;  // one line of an event stream
// A whole reply: the body of one that does not stream, or the text, tool names and tool
// inputs gathered from the events of one that does.
inline constexpr std::size_t kMaxReplyBytes = 8u << 20;
inline constexpr char kStreamEndedEarly[] = "the model's reply stream ended early";
inline constexpr char kStoppedByUser[] = "Stopped by user";

// The HTTP client of one provider with the transport's constants; shared by its requests.
struct ProviderClient {
  std::shared_ptr<HttpClient> http;
  ProviderTuning tuning;

  static std::shared_ptr<const ProviderClient> make(ProviderTuning tuning = {});
};
using ProviderClientRef = std::shared_ptr<const ProviderClient>;

struct ProviderRequest {
  std::string url;
  std::vector<HttpHeader> headers;  // in sending order; Content-Type is added
  std::string body;                 // JSON text
};

class BodyChannel;

// The sending end of a body channel. Dropping it without `send_end` or `send_failure`
// makes the reader fail with "the model's reply stream ended early".
class BodySender {
 public:
  explicit BodySender(std::shared_ptr<BodyChannel> channel);
  ~BodySender();
  BodySender(BodySender&&) noexcept = default;
  BodySender(const BodySender&) = delete;
  BodySender& operator=(const BodySender&) = delete;

  // Each returns false once the reader is gone.
  bool send_chunk(std::string bytes);
  bool send_end();
  // `kind` is the kind the server's words name (see server_error), other for failures
  // found on this side.
  bool send_failure(std::string text, ErrorKind kind = ErrorKind::other);
  bool receiver_gone() const;
  // Waits up to `d`; returns early (false) once the reader is gone.
  bool wait_unless_gone(std::chrono::milliseconds d) const;
  // The switch that ends the transfer when the reader goes away.
  HttpCancel* transfer_cancel() const;

 private:
  std::shared_ptr<BodyChannel> channel_;
};

// Reads the body that a request thread sends. Dropping it tells the thread to stop.
class CancellableReader {
 public:
  // A request of `stop` ends the reading (looked at before each wait of `wait`).
  CancellableReader(std::shared_ptr<BodyChannel> channel, std::chrono::milliseconds wait,
                    std::optional<StopToken> stop = std::nullopt);
  ~CancellableReader();
  CancellableReader(CancellableReader&&) noexcept;
  CancellableReader(const CancellableReader&) = delete;
  CancellableReader& operator=(const CancellableReader&) = delete;

  // Up to n bytes into `buffer`; 0 is the end of the body.
  Result<std::size_t> read(char* buffer, std::size_t n);
  // Everything to the end of the body; fails once it grows past `limit` bytes.
  Result<std::string> read_all(std::size_t limit = kMaxReplyBytes);

 private:
  std::string chunk_;
  std::unique_ptr<Mutex> receiver_mutex_;  // held only during one wait
  std::shared_ptr<BodyChannel> channel_;
  std::uint64_t position_ = 0;
  std::chrono::milliseconds wait_;
  std::optional<StopToken> stop_;
};

// A line reader over a CancellableReader with an 8192-byte buffer. A line longer than
// kMaxStreamLineBytes fails the read.
class StreamingReader {
 public:
  explicit StreamingReader(CancellableReader reader);
  // The next line with its "\n" (the last one may lack it); nothing at the end of the body.
  Result<std::optional<std::string>> read_line();

 private:
  CancellableReader reader_;
  std::string buffer_;
  std::size_t start_ = 0;
  bool ended_ = false;
};

// A connected sender and reader (the request thread uses one; tests drive one directly).
std::pair<BodySender, CancellableReader> make_body_channel(
    std::chrono::milliseconds wait, std::optional<StopToken> stop = std::nullopt);

// Starts the request thread at once; a failure of the request shows as a failing read.
CancellableReader start_provider_body(const ProviderClientRef& client, ProviderRequest request);
StreamingReader start_provider_request(const ProviderClientRef& client, ProviderRequest request);

// Counts what a streamed reply keeps against kMaxReplyBytes.
class ReplyBudget {
 public:
  // Fails once the bytes kept so far, with these, pass the limit.
  Status take(std::size_t bytes);

 private:
  std::size_t kept_ = 0;
};

// The whole body (at most kMaxReplyBytes) parsed as one JSON value.
Result<Json> request_json(const ProviderClientRef& client, ProviderRequest request);

// The request thread's body: attempts, retries and the body pieces.
void post_with_retry(const ProviderClient& client, ProviderRequest request, BodySender& sender);

// The delay before the next attempt after failed attempt k (0-based).
std::chrono::milliseconds retry_delay(std::chrono::milliseconds base, std::uint32_t k);

// The next `data:` event of a server event stream; nothing at the end of the stream
// (the end of the body or a "[DONE]" line; `saw_done` tells which). Lines that are not
// JSON are skipped.
Result<std::optional<Json>> read_stream_event(StreamingReader& reader, bool* saw_done = nullptr);

// Shows the text of a reply that did not stream: the "text" members joined by "\n", in
// one call, when not empty.
void join_text_blocks(const std::vector<ContentBlock>& blocks, const TextCallback& on_text);

// The object's "index" member when it is a non-negative integer, else 0.
std::uint64_t json_index(const Json& object);

// The base URL without its trailing "/" characters.
std::string trim_trailing_slashes(std::string_view url);

// `KELM_TEMPERATURE` when it is a plain decimal number in 0..2.
std::optional<double> temperature_from_env();

}  // namespace velmora::harness
