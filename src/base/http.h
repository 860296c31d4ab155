// The blocking HTTP client of the programs that make requests (over libcurl): one request
// per call on the calling thread, the response body handed out piece by piece as it arrives.
//
// Contract:
// - Only http:// and https:// URLs are accepted, also as redirect targets; redirects are
//   followed only when the client's options ask for it. TLS peers are always verified
//   (certificate chain, host name, SNI) against the system store or the given CA file; in a
//   program that calls follow_openssl_trust_variables, a client given no CA file trusts as
//   OpenSSL's own programs do: SSL_CERT_FILE names the bundle used instead of the system's
//   and SSL_CERT_DIR the folder(s) of hashed certificates used instead of the system's.
// - Time-outs: connecting; a read time-out measured from the last byte received (a stalled
//   transfer fails once nothing arrives for that long); an optional overall limit.
// - A response with a status of 400 or more is a response, not a failure: its body is
//   collected into `HttpResponse::body` (never passed to `on_body`; only its first
//   `max_collected_body` bytes are kept); `http_status_error` makes the usual
//   "HTTP {status}: {body}" text of it.
// - Error texts show the URL without user information and query, which may hold secrets.
// - A failure (no response) is one sentence; connect failures keep the phrases
//   "error sending request", "connection refused", "dns error" and "timed out".
// - A peer certificate that is not accepted fails with the kind kHttpCertificate; where the
//   chain leads to no trusted authority in a program that follows OpenSSL's variables (and
//   the client has no CA file), the text names SSL_CERT_FILE and SSL_CERT_DIR and what they
//   are set to.
// - A request that cannot be made for a reason on this machine, which another attempt does
//   not change (the TLS library cannot be loaded, a certificate variable names a file that
//   cannot be read), fails with the kind kHttpNotAttempted before anything is sent.
// - `HttpCancel::cancel` from any thread ends a transfer promptly (the call fails with
//   "the HTTP request was cancelled."): the transfer's wait watches the cancel's stop
//   token, so the request wakes it at once.
// - An `HttpClient` keeps idle connections for reuse and may be used by several threads
//   at once; share it through a std::shared_ptr.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "base/stop_token.h"

namespace velmora {

// The kind of a failure that came before any connection and that a retry would meet again.
inline constexpr ErrorKind::Name kHttpNotAttempted{"http_not_attempted"};
// The kind of a peer certificate that was not accepted (no trusted authority signed it, or
// it does not name the host): another attempt meets the same certificate.
inline constexpr ErrorKind::Name kHttpCertificate{"http_certificate"};

// Makes every client of the process that is given no CA file follow SSL_CERT_FILE and
// SSL_CERT_DIR from then on (see the contract above). A program whose trust is its own
// setting (the daemon's CA file) does not call it.
void follow_openssl_trust_variables();

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpClientOptions {
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds read_timeout{300000};  // 0: none
  std::chrono::milliseconds total_timeout{0};      // 0: none
  bool follow_redirects = false;
  long max_redirects = 5;
  bool decode_gzip = false;                    // ask for gzip/deflate and hand out decoded bytes
  std::string ca_file;                         // empty: the system's CA store
  std::string user_agent;                      // empty: no User-Agent header
  std::size_t max_collected_body = 16u << 20;  // bodies gathered into HttpResponse::body
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<HttpHeader> headers;  // sent in this order
  std::string body;                 // sent when not empty, or always for POST/PUT/PATCH
};

// A POST of a JSON text: the headers in their order, then Content-Type "application/json".
HttpRequest json_post(std::string url, std::vector<HttpHeader> headers, std::string json_text);

struct HttpResponse {
  long status = 0;
  std::vector<HttpHeader> headers;  // of the final response, in arrival order
  std::string body;                 // error statuses always; success only when no on_body was given
  std::string effective_url;

  bool ok() const { return status >= 200 && status < 400; }
  // The first header of that name (compared without regard to ASCII case), or "".
  std::string_view header(std::string_view name) const;
};

// What the caller receives while a response arrives. Both may be empty.
struct HttpReceiver {
  // Once, with the final status and headers, as soon as they are complete and before any
  // body piece (also for error statuses). Returning false ends the transfer (the call
  // fails as cancelled).
  std::function<bool(const HttpResponse& head)> on_head;
  // Each piece of a successful response's (decoded) body, in order. Returning false
  // ends the transfer (the call fails as cancelled).
  std::function<bool(std::string_view piece)> on_body;
  // Once, when one of the client's time-outs (connect, read or overall) ended the
  // transfer, before the call returns its failure; callers with their own deadline use
  // it to tell a time-out apart from other failures whichever timer fired.
  std::function<void()> on_timeout;
};

// A cancellation switch for transfers; may be shared by several calls in turn. It is a
// stop token of its own, or the one given (a turn's stop then ends its transfers too).
class HttpCancel {
 public:
  HttpCancel() = default;
  explicit HttpCancel(StopToken token) : token_(std::move(token)) {}
  HttpCancel(const HttpCancel&) = delete;
  HttpCancel& operator=(const HttpCancel&) = delete;

  void cancel() { token_.request(); }  // any thread; wakes a transfer in progress
  bool cancelled() const { return token_.requested(); }
  void reset() { token_.reset(); }  // only while no transfer uses it
  const StopToken& token() const { return token_; }

 private:
  StopToken token_;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  const HttpClientOptions& options() const { return options_; }

  // Sends one request and waits for its end. The value is the final response (also with
  // an error status); the error is the transport's one-sentence description.
  Result<HttpResponse> send(const HttpRequest& request, const HttpReceiver& receiver = {},
                            HttpCancel* cancel = nullptr);

  // POST of a JSON text with Content-Type "application/json".
  Result<HttpResponse> post_json(const std::string& url, std::vector<HttpHeader> headers,
                                 std::string json_text, const HttpReceiver& receiver = {},
                                 HttpCancel* cancel = nullptr);

 private:
  struct Handle;
  std::unique_ptr<Handle> take_handle();
  void give_back(std::unique_ptr<Handle> handle);

  const HttpClientOptions options_;
  Mutex pool_mutex_;  // a leaf lock
  std::vector<std::unique_ptr<Handle>> idle_ VELMORA_GUARDED_BY(pool_mutex_);
};

// "HTTP {status}: {body}", the body read as text (invalid UTF-8 replaced).
std::string http_status_error(const HttpResponse& response);

// True for http:// and https:// URLs (scheme compared without regard to case).
bool is_http_url(std::string_view url);

}  // namespace velmora
