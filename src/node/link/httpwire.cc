#include "node/link/httpwire.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <optional>
#include <thread>

#include "base/http.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/utf8.h"
#include "core/link_url.h"
#include "core/nodelog.h"
#include "platform/deadline.h"
#include "platform/thread.h"

namespace velmora::node {
namespace {

using core::Received;

// What the users of a link and its poll thread share. The poll thread holds its own
// reference, so the state outlives the user-facing handle while a poll is in flight.
struct LinkState {
  std::string server_base;
  std::string credential;
  LongPollOptions options;
  std::shared_ptr<HttpClient> client;       // connect and send
  std::shared_ptr<HttpClient> poll_client;  // polls: never times out before the park ends
  std::string ca_file;

  Mutex conn_mutex;  // taken before nothing else
  std::optional<std::string> conn_id VELMORA_GUARDED_BY(conn_mutex);

  Mutex inbox_mutex;  // a leaf lock
  CondVar inbox_ready;
  std::deque<std::string> inbox VELMORA_GUARDED_BY(inbox_mutex);

  std::atomic<bool> closed{false};
  HttpCancel poll_cancel;  // wakes a parked poll when the link closes

  // Watched by every send, so that closing the link also ends a send the server never
  // answers instead of leaving its caller waiting for the read time-out. One for the
  // link's life: a send watches it without a descriptor of its own to make and close.
  HttpCancel send_cancel;

  std::vector<HttpHeader> auth_headers() const {
    return {HttpHeader{"Authorization", "Bearer " + credential}};
  }

  void mark_closed() {
    closed.store(true);
    poll_cancel.cancel();
    send_cancel.cancel();
    MutexLock guard(inbox_mutex);
    inbox_ready.notify_all();
  }
};

std::string status_body_text(const HttpResponse& response) { return utf8_lossy(response.body); }

// The text of a failed request: a 401 is the server rejecting this node.
Error http_error(const Result<HttpResponse>& result) {
  if (!result) return fail("cannot reach the server: " + result.error());
  const HttpResponse& response = *result;
  std::string body = status_body_text(response);
  std::optional<Json> parsed = parse_json(body);
  std::optional<std::string> reason;
  if (parsed && parsed->is_object()) {
    auto it = parsed->find("error");
    if (it != parsed->end() && it->is_string()) reason = it->get<std::string>();
  }
  if (response.status == 401) {
    return fail(core::kRejected,
                "the server rejected this node: " + reason.value_or("unauthorized"));
  }
  std::string text(trim(reason.value_or(body)));
  return fail("server answered " + std::to_string(response.status) + ": " + text);
}

bool failed(const Result<HttpResponse>& result) { return !result || result->status >= 400; }

// One request of a send; ended early when the link closes meanwhile (a close that came
// first has cancelled it already).
Result<HttpResponse> send_request(LinkState& state, const HttpRequest& request) {
  return state.client->send(request, {}, &state.send_cancel);
}

void append_messages(LinkState& state, std::string_view body) {
  MutexLock guard(state.inbox_mutex);
  std::size_t start = 0;
  while (start < body.size()) {
    std::size_t end = body.find('\n', start);
    std::string_view line =
        body.substr(start, (end == std::string_view::npos ? body.size() : end) - start);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    if (!trim(line).empty()) state.inbox.emplace_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  state.inbox_ready.notify_all();
}

void poll_loop(std::shared_ptr<LinkState> state, std::string conn_id) {
  try {
    HttpRequest request;
    request.method = "GET";
    request.url = state->server_base + "/node/poll?conn=" + core::percent_encode(conn_id) +
                  "&wait=" + std::to_string(state->options.wait_seconds);
    request.headers = state->auth_headers();
    while (!state->closed.load()) {
      Result<HttpResponse> result = state->poll_client->send(request, {}, &state->poll_cancel);
      if (failed(result)) break;
      if (result->status == 200) append_messages(*state, result->body);
    }
  } catch (...) {
    // An escaping exception would end the process; the link simply closes instead.
  }
  state->mark_closed();
}

class LongPollTransport final : public core::Transport {
 public:
  explicit LongPollTransport(std::shared_ptr<LinkState> state) : state_(std::move(state)) {}
  // The last user gone: the poll thread must not go on polling for nobody, nor outlive
  // the link with its connections still open.
  ~LongPollTransport() override {
    state_->mark_closed();
    end_poll_thread();
  }

  Status send(std::string_view text) override {
    LinkState& s = *state_;
    if (s.closed.load()) return fail("link closed");
    std::optional<std::string> id;
    {
      MutexLock guard(s.conn_mutex);
      id = s.conn_id;
    }
    HttpRequest request;
    request.method = "POST";
    request.headers = s.auth_headers();
    request.body.assign(text);
    if (id) {
      request.url = s.server_base + "/node/send?conn=" + core::percent_encode(*id);
      Result<HttpResponse> result = send_request(s, request);
      if (failed(result)) {
        s.mark_closed();
        return http_error(result);
      }
      return {};
    }
    request.url = s.server_base + "/node/connect";
    Result<HttpResponse> result = send_request(s, request);
    if (failed(result)) {
      s.mark_closed();
      return http_error(result);
    }
    std::optional<Json> answer = parse_json(result->body);
    if (!answer) {
      s.mark_closed();
      return fail("bad answer from the server: the connect answer is not JSON");
    }
    auto conn = answer->is_object() ? answer->find("conn") : answer->end();
    if (!answer->is_object() || conn == answer->end() || !conn->is_string()) {
      s.mark_closed();
      return fail("the server did not return a connection id");
    }
    std::string conn_id = conn->get<std::string>();
    {
      MutexLock guard(s.conn_mutex);
      s.conn_id = conn_id;
    }
    start_poll_thread(conn_id);
    return {};
  }

  void interrupt() override { state_->mark_closed(); }

  bool is_closed() const override { return state_->closed.load(); }
  std::string kind() const override { return "link"; }
  std::optional<std::string> detail() const override { return std::nullopt; }

  Received recv(std::chrono::milliseconds timeout) override {
    LinkState& s = *state_;
    const auto deadline = platform::saturating_deadline(
        std::chrono::steady_clock::now(),
        static_cast<std::uint64_t>(std::max<std::int64_t>(timeout.count(), 0)));
    MutexLock guard(s.inbox_mutex);
    for (;;) {
      if (!s.inbox.empty()) {
        std::string text = std::move(s.inbox.front());
        s.inbox.pop_front();
        return Received::message(std::move(text));
      }
      if (s.closed.load()) return Received::failure("link closed");
      if (std::chrono::steady_clock::now() >= deadline) return Received::timeout();
      s.inbox_ready.wait_until(guard, deadline);
    }
  }

  void close() override {
    LinkState& s = *state_;
    {
      MutexLock guard(s.conn_mutex);
      if (s.conn_id) {
        HttpClientOptions options;
        options.connect_timeout = s.options.connect_timeout;
        options.total_timeout = s.options.close_limit;
        options.read_timeout = s.options.close_limit;
        options.ca_file = s.ca_file;
        HttpClient closer(options);
        HttpRequest request;
        request.method = "POST";
        request.url = s.server_base + "/node/close?conn=" + core::percent_encode(*s.conn_id);
        request.headers = s.auth_headers();
        (void)closer.send(request);  // best effort
      }
    }
    s.mark_closed();
    end_poll_thread();
  }

 private:
  void start_poll_thread(const std::string& conn_id) {
    MutexLock guard(poll_thread_mutex_);
    if (poll_thread_.joinable() || state_->closed.load()) return;
    poll_thread_ = platform::start_thread("long-poll",
                                          [state = state_, conn_id] { poll_loop(state, conn_id); });
  }

  // Closing has cancelled the parked poll, so the thread ends promptly; joining it here
  // means its client and TLS sessions are gone when the link is.
  void end_poll_thread() {
    std::thread ending;
    {
      MutexLock guard(poll_thread_mutex_);
      ending = std::move(poll_thread_);
    }
    if (ending.joinable() && ending.get_id() != std::this_thread::get_id())
      ending.join();
    else if (ending.joinable())
      ending.detach();
  }

  std::shared_ptr<LinkState> state_;
  Mutex poll_thread_mutex_;  // a leaf lock
  std::thread poll_thread_ VELMORA_GUARDED_BY(poll_thread_mutex_);
};

}  // namespace

std::shared_ptr<core::Transport> http_transport_new(const std::string& server_url,
                                                    const std::string& credential, TlsConfigPtr tls,
                                                    const LongPollOptions& options) {
  if (std::optional<std::string> warning = core::plain_link_warning(server_url)) {
    core::log_warn(*warning);
  }
  auto state = std::make_shared<LinkState>();
  state->server_base = server_url;
  while (!state->server_base.empty() && state->server_base.back() == '/') {
    state->server_base.pop_back();
  }
  state->credential = credential;
  state->options = options;
  state->ca_file = tls ? tls->ca_file() : "";
  HttpClientOptions client_options;
  client_options.connect_timeout = options.connect_timeout;
  client_options.read_timeout = options.read_timeout;
  client_options.ca_file = state->ca_file;
  state->client = std::make_shared<HttpClient>(client_options);
  // A parked poll is silent for up to `wait_seconds`; its read time-out leaves 20 s on top.
  client_options.read_timeout = std::max(
      options.read_timeout, std::chrono::milliseconds(options.wait_seconds * 1000 + 20000));
  state->poll_client = std::make_shared<HttpClient>(client_options);
  return std::make_shared<LongPollTransport>(std::move(state));
}

}  // namespace velmora::node
