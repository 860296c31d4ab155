#include "base/http.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include "base/tls_library.h"
#include "base/url.h"
#include "base/utf8.h"

namespace velmora {
namespace {

using Clock = std::chrono::steady_clock;

// How long one wait for socket activity may last while connecting: the read time-out starts
// once the connection is seen, so the connect phase is watched closely. Once connected, a
// wait lasts until the read time-out would fall due (a cancellation wakes it at once), at
// most kIdleWaitMs, so that an idle long poll does not wake the process ten times a second.
constexpr int kPollSliceMs = 100;
constexpr int kIdleWaitMs = 60000;
constexpr std::size_t kMaxIdleHandles = 4;

std::string_view strip_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

std::string seconds_text(std::chrono::milliseconds d) {
  auto ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

// libcurl's process-wide set-up, done at the first transfer rather than when a client is
// made: a program that never sends a request never pays for it. The TLS library's part
// waits for the first transfer that may speak TLS (may_use_tls).
void global_init_once() {
  static std::once_flag once;
  std::call_once(once,
                 [] { run_holding_back_tls_init([] { curl_global_init(CURL_GLOBAL_DEFAULT); }); });
}

// The proxy libcurl takes from the environment for a plain http:// URL, or "".
std::string_view environment_http_proxy() {
  for (const char* name : {"http_proxy", "all_proxy", "ALL_PROXY"})
    if (const char* value = std::getenv(name); value && *value) return value;
  return {};
}

// Whether a transfer may speak TLS: an https URL, a redirect (it may lead to one), or a
// proxy that libcurl takes from the environment (it may be an https one).
bool may_use_tls(const HttpRequest& request, const HttpClientOptions& options) {
  std::string_view url = request.url;
  if (options.follow_redirects || !ascii_iequal(url.substr(0, url.find("://")), "http"))
    return true;
  return !environment_http_proxy().empty();
}

std::atomic<bool> follow_trust_variables = false;

// The trust of a transfer: libcurl's defaults (the system's store) where a field is empty.
struct TrustPaths {
  std::string file;
  std::string folders;  // one folder or several separated by ':', as OpenSSL reads them
};

// The trust the client's options and, where they give no CA file and the program asked for
// them, OpenSSL's variables name; a named file or folder that cannot be read fails here,
// not as an unexplained certificate failure later.
Result<TrustPaths> transfer_trust(const HttpClientOptions& options) {
  TrustPaths trust;
  if (!options.ca_file.empty() || !follow_trust_variables.load(std::memory_order_relaxed))
    return trust;
  auto readable = [](const std::string& path, int flags) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
    if (fd < 0) return errno;
    ::close(fd);
    return 0;
  };
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) {
    if (int error = readable(file, 0))
      return fail(kHttpNotAttempted,
                  std::string("the certificate file ") + file +
                      " named by SSL_CERT_FILE cannot be read: " + std::strerror(error) + ".");
    trust.file = file;
  }
  if (const char* folders = std::getenv("SSL_CERT_DIR"); folders && *folders) {
    std::string_view rest = folders;
    while (!rest.empty()) {
      std::string folder(rest.substr(0, rest.find(':')));
      rest.remove_prefix(std::min(rest.size(), folder.size() + 1));
      if (folder.empty()) continue;
      if (int error = readable(folder, O_DIRECTORY))
        return fail(kHttpNotAttempted,
                    "the certificate folder " + folder +
                        " named by SSL_CERT_DIR cannot be read: " + std::strerror(error) + ".");
    }
    trust.folders = folders;
  }
  return trust;
}

// Why a transfer was ended by our own callbacks.
enum class Abort { kNone, kCancelled, kReadTimeout, kBodyTooLarge, kErrorBodyFull };

struct Transfer {
  CURL* easy = nullptr;
  const HttpClientOptions* options = nullptr;
  const HttpReceiver* receiver = nullptr;
  HttpCancel* cancel = nullptr;
  HttpResponse response;
  bool head_delivered = false;
  bool any_response_byte = false;
  Abort abort = Abort::kNone;
  Clock::time_point started = Clock::now();
  Clock::time_point last_activity = started;
  curl_off_t last_upload = 0;
  bool connected = false;

  bool deliver_head() {
    if (head_delivered) return true;
    head_delivered = true;
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    if (code != 0) response.status = code;
    char* effective = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
      response.effective_url = effective;
    if (receiver->on_head && !receiver->on_head(response)) {
      abort = Abort::kCancelled;
      return false;
    }
    return true;
  }

  // The read time-out waits on an open connection only: while connecting, the connect
  // time-out is the one that applies (and its failure text says so).
  bool read_timed_out() {
    auto limit = options->read_timeout;
    if (limit.count() <= 0) return false;
    Clock::time_point now = Clock::now();
    if (!connected) {
      // A reused connection has no connect time of its own; its request being under way
      // (the pre-transfer time) shows it is open.
      curl_off_t connect_us = 0;
      curl_off_t pretransfer_us = 0;
      curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connect_us);
      curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer_us);
      if (connect_us <= 0 && pretransfer_us <= 0 && !any_response_byte &&
          now - started < options->connect_timeout)
        return false;
      connected = true;
      if (!any_response_byte && last_activity < now) last_activity = now;
      return false;
    }
    return now - last_activity > limit;
  }

  // The longest wait for socket activity before the read time-out must be looked at again.
  int wait_limit_ms() const {
    if (!connected) return kPollSliceMs;
    auto limit = options->read_timeout;
    if (limit.count() <= 0) return kIdleWaitMs;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(last_activity + limit - Clock::now());
    return static_cast<int>(std::clamp<std::int64_t>(left.count() + 1, 1, kIdleWaitMs));
  }
};

std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  t->last_activity = Clock::now();
  t->any_response_byte = true;
  std::string_view line(data, n);
  if (line.substr(0, 5) == "HTTP/") {
    // A new response starts (an interim 1xx or a followed redirect): keep only the last.
    t->response.headers.clear();
    std::size_t space = line.find(' ');
    if (space != std::string_view::npos) {
      long code = 0;
      for (std::size_t i = space + 1;
           i < line.size() && i <= space + 3 && line[i] >= '0' && line[i] <= '9'; ++i)
        code = code * 10 + (line[i] - '0');
      t->response.status = code;
    }
    return n;
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) {
    // The blank line ending a block: show the head now when this is the final response,
    // so that a caller learns the status even while the body is slow to come.
    long status = t->response.status;
    bool interim = status < 200;
    bool followed =
        t->options->follow_redirects && !t->response.header("location").empty() &&
        (status == 301 || status == 302 || status == 303 || status == 307 || status == 308);
    if (strip_blanks(line).empty() && !interim && !followed && !t->deliver_head()) return 0;
    return n;
  }
  t->response.headers.push_back(HttpHeader{std::string(strip_blanks(line.substr(0, colon))),
                                           std::string(strip_blanks(line.substr(colon + 1)))});
  return n;
}

std::size_t on_body_bytes(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  t->last_activity = Clock::now();
  t->any_response_byte = true;
  if (!t->deliver_head()) return 0;
  if (t->cancel && t->cancel->cancelled()) {
    t->abort = Abort::kCancelled;
    return 0;
  }
  long status = t->response.status;
  bool collect = status >= 400 || !t->receiver->on_body;
  if (!collect) {
    if (!t->receiver->on_body(std::string_view(data, n))) {
      t->abort = Abort::kCancelled;
      return 0;
    }
    return n;
  }
  std::size_t room = t->options->max_collected_body -
                     std::min(t->options->max_collected_body, t->response.body.size());
  if (n > room) {
    t->response.body.append(data, room);
    // An error body is only information: keep its start and end the transfer early.
    t->abort = status >= 400 ? Abort::kErrorBodyFull : Abort::kBodyTooLarge;
    return 0;
  }
  t->response.body.append(data, n);
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  if (ulnow != t->last_upload) {
    // Sending counts as activity: the read time-out measures a silent peer.
    t->last_upload = ulnow;
    t->last_activity = Clock::now();
  }
  if (t->cancel && t->cancel->cancelled()) {
    t->abort = Abort::kCancelled;
    return 1;
  }
  if (t->read_timed_out()) {
    t->abort = Abort::kReadTimeout;
    return 1;
  }
  return 0;
}

// What a person can do about a certificate that was not accepted. A chain that leads to
// no trusted authority names the variables that bring a private one in (only in a program
// that follows them, and without a CA file of the client's own).
std::string certificate_advice(CURLcode code, const Transfer& t, std::string_view detail) {
  if (code != CURLE_PEER_FAILED_VERIFICATION) return "";
  long verify_result = 0;
  curl_easy_getinfo(t.easy, CURLINFO_SSL_VERIFYRESULT, &verify_result);
  // OpenSSL's verification results (x509_vfy.h) of a chain that ends at no trusted
  // authority: no issuer found, a self-signed certificate, a leaf that cannot be verified.
  constexpr long kUntrustedChain[] = {2, 18, 19, 20, 21};
  const bool untrusted = std::find(std::begin(kUntrustedChain), std::end(kUntrustedChain),
                                   verify_result) != std::end(kUntrustedChain);
  if (!untrusted) {
    // libcurl checks the name itself once the chain is good, and says "host name".
    if (detail.find("host name") != std::string_view::npos)
      return " The certificate does not name the host of the URL.";
    return "";
  }
  if (!t.options->ca_file.empty() || !follow_trust_variables.load(std::memory_order_relaxed))
    return "";
  auto setting = [](const char* name) {
    const char* value = std::getenv(name);
    return std::string(name) + (value && *value ? " is " + std::string(value) : " is not set");
  };
  return " No authority trusted here signed it: to trust a private certificate authority, "
         "name its certificate with SSL_CERT_FILE (a bundle file) or SSL_CERT_DIR (a folder of "
         "hashed certificates) in the environment (now " +
         setting("SSL_CERT_FILE") + " and " + setting("SSL_CERT_DIR") + ").";
}

std::string describe_failure(CURLcode code, const Transfer& t, const std::string& url,
                             const char* error_buffer, Clock::time_point started) {
  std::string where = url_for_logs(url);
  std::string detail = error_buffer[0] ? error_buffer : curl_easy_strerror(code);
  long os_errno = 0;
  curl_easy_getinfo(t.easy, CURLINFO_OS_ERRNO, &os_errno);
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "error sending request to " + where + ": dns error: " + detail + ".";
    case CURLE_COULDNT_CONNECT:
      if (os_errno == ECONNREFUSED)
        return "error sending request to " + where + ": connection refused.";
      return "error sending request to " + where + ": could not connect: " + detail + ".";
    case CURLE_OPERATION_TIMEDOUT: {
      auto total = t.options->total_timeout;
      if (total.count() > 0 && Clock::now() - started >= total)
        return "the request to " + where + " timed out after " + seconds_text(total) + ".";
      if (!t.any_response_byte)
        return "error sending request to " + where + ": connection timed out after " +
               seconds_text(t.options->connect_timeout) + ".";
      return "error reading the response from " + where + ": timed out: " + detail + ".";
    }
    case CURLE_UNSUPPORTED_PROTOCOL:
      return "the URL " + where + " does not use http or https.";
    case CURLE_URL_MALFORMAT:
      return "the URL " + where + " is not valid: " + detail + ".";
    case CURLE_TOO_MANY_REDIRECTS:
      return "the request to " + where + " was redirected too many times.";
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return "error sending request to " + where + ": TLS failure: " + detail + ".";
    case CURLE_BAD_CONTENT_ENCODING:
      return "error reading the response from " + where +
             ": the body could not be decoded: " + detail + ".";
    default:
      break;
  }
  if (t.any_response_byte) return "error reading the response from " + where + ": " + detail + ".";
  return "error sending request to " + where + ": " + detail + ".";
}

// The call's outcome once the transfer has ended; the easy handle is still ours.
Result<HttpResponse> finish_transfer(Transfer& t, CURLcode result, const std::string& multi_failure,
                                     const std::string& url, const char* error_buffer,
                                     Clock::time_point started) {
  std::string where = url_for_logs(url);
  switch (t.abort) {
    case Abort::kCancelled:
      return fail("the HTTP request was cancelled.");
    case Abort::kReadTimeout:
      return fail("error reading the response from " + where + ": timed out (no data for " +
                  seconds_text(t.options->read_timeout) + ").");
    case Abort::kBodyTooLarge:
      return fail("the response from " + where + " is larger than " +
                  std::to_string(t.options->max_collected_body) + " bytes.");
    case Abort::kErrorBodyFull:
      return std::move(t.response);
    case Abort::kNone:
      break;
  }
  if (!multi_failure.empty())
    return fail("error sending request to " + where + ": " + multi_failure + ".");
  if (result != CURLE_OK) {
    std::string text = describe_failure(result, t, url, error_buffer, started);
    if (result == CURLE_PEER_FAILED_VERIFICATION || result == CURLE_SSL_CACERT_BADFILE ||
        result == CURLE_SSL_ISSUER_ERROR)
      return fail(kHttpCertificate, text + certificate_advice(result, t, text));
    return fail(text);
  }
  // A response without a body still shows its head to the caller once.
  if (!t.deliver_head()) return fail("the HTTP request was cancelled.");
  return std::move(t.response);
}

}  // namespace

struct HttpClient::Handle {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  Handle() : multi(curl_multi_init()), easy(curl_easy_init()) {}
  ~Handle() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
};

std::string_view HttpResponse::header(std::string_view name) const {
  for (const auto& h : headers)
    if (ascii_iequal(h.name, name)) return h.value;
  return {};
}

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {}

HttpClient::~HttpClient() = default;

std::unique_ptr<HttpClient::Handle> HttpClient::take_handle() {
  {
    MutexLock lock(pool_mutex_);
    if (!idle_.empty()) {
      auto handle = std::move(idle_.back());
      idle_.pop_back();
      return handle;
    }
  }
  global_init_once();
  auto handle = std::make_unique<Handle>();
  if (!handle->multi || !handle->easy) return nullptr;
  return handle;
}

void HttpClient::give_back(std::unique_ptr<Handle> handle) {
  MutexLock lock(pool_mutex_);
  if (idle_.size() < kMaxIdleHandles) idle_.push_back(std::move(handle));
}

bool is_http_url(std::string_view url) {
  std::size_t colon = url.find("://");
  if (colon == std::string_view::npos) return false;
  std::string_view scheme = url.substr(0, colon);
  return ascii_iequal(scheme, "http") || ascii_iequal(scheme, "https");
}

namespace {

// A request that cannot be sent as given: no http(s) URL, or a header that would break the
// message apart.
Status check_request(const HttpRequest& request) {
  if (!is_http_url(request.url))
    return fail("the URL " + url_for_logs(request.url) + " does not use http or https.");
  for (const auto& h : request.headers) {
    if (h.name.empty() || h.name.find_first_of(":\r\n") != std::string::npos ||
        h.value.find_first_of("\r\n") != std::string::npos)
      return fail("the HTTP header \"" + h.name + "\" has a name or value that cannot be sent.");
  }
  return {};
}

// The request's headers in libcurl's list form; nothing when out of memory.
std::optional<curl_slist*> build_header_list(const std::vector<HttpHeader>& headers) {
  curl_slist* header_list = nullptr;
  bool list_ok = true;
  auto add_header = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(header_list, line.c_str());
    if (!next)
      list_ok = false;
    else
      header_list = next;
  };
  for (const auto& h : headers) {
    // "Name;" is libcurl's way of sending a header with an empty value.
    add_header(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  add_header("Expect:");  // no 100-continue round trip before a body
  if (!list_ok) {
    curl_slist_free_all(header_list);
    return std::nullopt;
  }
  return header_list;
}

// The client's settings: protocols, redirects, time limits, certificate checks. Without the
// TLS library (`tls` false) only plain http is allowed, also as a redirect target.
void set_client_options(CURL* easy, const HttpClientOptions& options, const TrustPaths& trust,
                        bool tls) {
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, tls ? "http,https" : "http");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, tls ? "http,https" : "http");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, options.follow_redirects ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, options.max_redirects);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options.connect_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.ca_file.empty()) {
    // A given CA file replaces the system's trust entirely: libcurl would otherwise still
    // consult its default certificate folder.
    curl_easy_setopt(easy, CURLOPT_CAINFO, options.ca_file.c_str());
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  }
  // As in OpenSSL's own programs, each variable replaces its own half of the system's
  // trust (the bundle file, the hashed folder), for the server and for an https proxy.
  if (!trust.file.empty()) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, trust.file.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, trust.file.c_str());
  }
  if (!trust.folders.empty()) {
    curl_easy_setopt(easy, CURLOPT_CAPATH, trust.folders.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, trust.folders.c_str());
  }
  if (options.decode_gzip) curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
  if (!options.user_agent.empty())
    curl_easy_setopt(easy, CURLOPT_USERAGENT, options.user_agent.c_str());
}

// Where the transfer's headers, body bytes, progress and error text go.
void set_callbacks(CURL* easy, Transfer& t, curl_slist* header_list, char* error_buffer) {
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header_line);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body_bytes);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
}

// The method and, where one goes, the body.
void set_method(CURL* easy, const HttpRequest& request) {
  const std::string& method = request.method;
  bool body_method = method == "POST" || method == "PUT" || method == "PATCH";
  if (method == "GET" && request.body.empty()) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (body_method || !request.body.empty()) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    }
  }
}

// How the transfer loop ended: libcurl's result, or the multi interface's failure text.
struct Performed {
  CURLcode result = CURLE_OK;
  std::string multi_failure;
};

// Drives the transfer until it is done, cancelled, silent too long or the multi interface
// fails; an abort is noted in `t`.
Performed perform_transfer(CURLM* multi, CURL* easy, Transfer& t, HttpCancel* cancel) {
  Performed out;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      out.multi_failure = curl_multi_strerror(mc);
      return out;
    }
    int queued = 0;
    bool finished = false;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
        out.result = msg->data.result;
        finished = true;
      }
    }
    if (finished) return out;
    if (cancel && cancel->cancelled()) {
      t.abort = Abort::kCancelled;
      return out;
    }
    // The progress callback normally ends a silent transfer; this covers a libcurl state
    // in which it is not called.
    if (t.read_timed_out()) {
      t.abort = Abort::kReadTimeout;
      return out;
    }
    long curl_wait = -1;
    curl_multi_timeout(multi, &curl_wait);
    int limit = t.wait_limit_ms();
    // The cancel's descriptor wakes the wait; without one the cancel is looked at often.
    const int cancel_fd = cancel ? cancel->token().fd() : -1;
    if (cancel && cancel_fd < 0) limit = std::min(limit, kPollSliceMs);
    int wait = (curl_wait < 0 || curl_wait > limit) ? limit : static_cast<int>(curl_wait);
    curl_waitfd watched{cancel_fd, CURL_WAIT_POLLIN, 0};
    mc = curl_multi_poll(multi, cancel_fd >= 0 ? &watched : nullptr, cancel_fd >= 0 ? 1u : 0u, wait,
                         nullptr);
    if (mc != CURLM_OK) {
      out.multi_failure = curl_multi_strerror(mc);
      return out;
    }
  }
}

// Whether the transfer speaks TLS and with which trust. `no_tls` says why TLS could not be
// set up, when a plain http:// URL goes on without it.
struct TlsPlan {
  bool tls = false;
  std::string no_tls;
  TrustPaths trust;
};

Result<TlsPlan> plan_tls(const HttpRequest& request, const HttpClientOptions& options,
                         const std::string& where) {
  TlsPlan plan;
  plan.tls = may_use_tls(request, options);
  if (!plan.tls) return plan;
  global_init_once();  // records the TLS set-up that init_tls_for_transfer then makes
  if (Status ready = init_tls_for_transfer(); !ready) {
    plan.no_tls = ready.error();
    std::string_view url = request.url;
    std::string_view proxy = environment_http_proxy();
    if (!ascii_iequal(url.substr(0, url.find("://")), "http") ||
        ascii_iequal(proxy.substr(0, std::min<std::size_t>(proxy.size(), 8)), "https://"))
      return fail(kHttpNotAttempted, "error sending request to " + where + ": " + plan.no_tls);
    plan.tls = false;
    return plan;
  }
  Result<TrustPaths> trusted = transfer_trust(options);
  if (!trusted)
    return fail(trusted.error_kind(), "error sending request to " + where + ": " + trusted.error());
  plan.trust = std::move(*trusted);
  return plan;
}

}  // namespace

Result<HttpResponse> HttpClient::send(const HttpRequest& request, const HttpReceiver& receiver,
                                      HttpCancel* cancel) {
  if (Status checked = check_request(request); !checked) return fail(checked.error());
  if (cancel && cancel->cancelled()) return fail("the HTTP request was cancelled.");

  // The TLS library and the trust are made sure of before anything is sent: a library that
  // cannot be loaded is this request's failure, not the program's end. A plain http:// URL
  // that only might meet TLS (a redirect, a proxy) goes on over plain http alone.
  const std::string where = url_for_logs(request.url);
  Result<TlsPlan> planned = plan_tls(request, options_, where);
  if (!planned) return std::move(planned).failure();
  std::unique_ptr<Handle> handle = take_handle();
  if (!handle) return fail("the HTTP client could not be set up (out of memory).");
  CURL* easy = handle->easy;
  curl_easy_reset(easy);

  Transfer t;
  t.easy = easy;
  t.options = &options_;
  t.receiver = &receiver;
  t.cancel = cancel;
  char error_buffer[CURL_ERROR_SIZE];
  error_buffer[0] = '\0';

  std::optional<curl_slist*> header_list = build_header_list(request.headers);
  if (!header_list) return fail("the HTTP client could not be set up (out of memory).");
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  set_client_options(easy, options_, planned->trust, planned->tls);
  set_callbacks(easy, t, *header_list, error_buffer);
  set_method(easy, request);

  Clock::time_point started = Clock::now();
  t.started = started;
  t.last_activity = started;
  CURLM* multi = handle->multi;
  curl_multi_add_handle(multi, easy);
  const Performed performed = perform_transfer(multi, easy, t, cancel);
  curl_multi_remove_handle(multi, easy);

  bool timed_out = t.abort == Abort::kReadTimeout ||
                   (t.abort == Abort::kNone && performed.result == CURLE_OPERATION_TIMEDOUT);
  if (timed_out && receiver.on_timeout) receiver.on_timeout();
  Result<HttpResponse> outcome = finish_transfer(t, performed.result, performed.multi_failure,
                                                 request.url, error_buffer, started);
  // Only a redirect to https can meet the refused protocol here (the URL itself was checked).
  if (!planned->no_tls.empty() && !outcome && performed.result == CURLE_UNSUPPORTED_PROTOCOL &&
      t.abort == Abort::kNone)
    outcome = fail("error following the redirect from " + where + ": " + planned->no_tls);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  curl_slist_free_all(*header_list);
  // The handle keeps its connection cache for the next request of this client.
  give_back(std::move(handle));
  return outcome;
}

void follow_openssl_trust_variables() {
  follow_trust_variables.store(true, std::memory_order_relaxed);
}

HttpRequest json_post(std::string url, std::vector<HttpHeader> headers, std::string json_text) {
  HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = std::move(headers);
  request.headers.push_back(HttpHeader{"Content-Type", "application/json"});
  request.body = std::move(json_text);
  return request;
}

Result<HttpResponse> HttpClient::post_json(const std::string& url, std::vector<HttpHeader> headers,
                                           std::string json_text, const HttpReceiver& receiver,
                                           HttpCancel* cancel) {
  return send(json_post(url, std::move(headers), std::move(json_text)), receiver, cancel);
}

std::string http_status_error(const HttpResponse& response) {
  return "HTTP " + std::to_string(response.status) + ": " + utf8_lossy(response.body);
}

}  // namespace velmora
