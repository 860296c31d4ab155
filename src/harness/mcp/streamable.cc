// The streamable-HTTP transport: one POST per message, the answer JSON (one message or a
// batch) or an event stream read until the awaited reply has come.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/http.h"
#include "base/utf8.h"
#include "harness/mcp/protocol.h"
#include "harness/mcp/sse_lines.h"
#include "harness/mcp/transport.h"

namespace velmora::harness {
namespace {

// The timeout for a post that awaits no reply: a send, and each answer to the server's own
// requests that follows an exchange.
constexpr std::chrono::milliseconds kSendTimeout{30000};

// The media type is the part before any ';', with spaces and tabs trimmed from both ends and
// compared in any letter case; for example "Text/Event-Stream; charset=utf-8" gives true.
bool is_event_stream(std::string_view content_type) {
  std::string_view media = content_type.substr(0, content_type.find(';'));
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
  while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.remove_prefix(1);
  return ascii_iequal(media, "text/event-stream");
}

// What one POST gathers: the awaited reply, the server's own requests to answer, and the
// body itself when the answer is plain JSON rather than an event stream.
class PostReading {
 public:
  // `id` is the request id whose reply is awaited; with `expect_reply` false the body is not kept
  // at all.
  PostReading(std::uint64_t id, bool expect_reply) : id_(id), expect_reply_(expect_reply) {}

  bool stream = false;           // the answer is an event stream
  bool found_in_stream = false;  // the stream gave the reply; the transfer was ended for it
  bool too_large = false;

  // A piece of the answer's body; false ends the transfer.
  bool take_piece(std::string_view piece) {
    // A send awaits nothing, so its body is read to the end and dropped.
    if (!expect_reply_) return true;
    if (!stream) {
      // The check subtracts from the room left rather than adding to the body's size, so it cannot
      // overflow; the body never passes the limit because a piece is appended only when it fits.
      too_large = piece.size() > kMaxMcpMessageBytes - body_.size();
      if (too_large) return false;
      body_.append(piece);
      return true;
    }
    // Each event's data goes to take_event_data; its false return, once the reply is held, stops
    // the feed and so ends the transfer early.
    bool go_on = reader_.feed(piece, [this](const std::string&, const std::string& data) {
      return take_event_data(data);
    });
    // The reader reports a line or event past the limit; post checks this flag before the
    // transfer's own result.
    too_large = reader_.too_large();
    return go_on;
  }

  // The plain answer, once whole: one message or a batch.
  Status take_plain_body() {
    // The body is parsed only once it is whole. A failure is explained as nesting too deep, else
    // by the parser's syntax problem, else by a generic note.
    std::optional<Json> bounded = parse_json(body_);
    if (!bounded) {
      if (json_too_deep(body_)) return fail(mcp_too_deep_text());
      return fail("bad MCP response: " +
                  json_syntax_problem(body_).value_or("the body is not one JSON value"));
    }
    Json& parsed = *bounded;
    // A batch has each element classified in order; if several carry the awaited id, the last
    // one's outcome is kept.
    if (parsed.is_array()) {
      for (const Json& item : parsed) collect(item);
    } else {
      collect(parsed);
    }
    return {};
  }

  const std::vector<Json>& answers() const { return answers_; }
  std::optional<Result<Json>> take_reply() { return std::move(reply_); }

 private:
  // Data that is neither JSON nor too deeply nested is passed over and the stream read on.
  bool take_event_data(const std::string& data) {
    if (std::optional<Json> parsed = parse_json(data)) {
      collect(*parsed);
    } else if (json_too_deep(data)) {
      // Deep nesting may well be the reply: waiting on would only time out.
      reply_ = fail(mcp_too_deep_text());
    }
    // This flag lets post accept the transfer error that ending the body early produces.
    if (reply_) found_in_stream = true;
    return !found_in_stream;
  }

  void collect(const Json& incoming) {
    // handle_mcp_message classifies the message against id_. An answer is queued to be posted back
    // to the server, a reply becomes the outcome, and any other kind is dropped here.
    McpClassified c = handle_mcp_message(incoming, id_);
    if (c.kind == McpClassified::Kind::kAnswer) answers_.push_back(std::move(c.answer));
    if (c.kind == McpClassified::Kind::kReply) reply_ = std::move(c.outcome);
  }

  const std::uint64_t id_;
  const bool expect_reply_;
  std::optional<Result<Json>> reply_;
  std::vector<Json> answers_;
  std::string body_;
  SseLineReader reader_{kMaxMcpMessageBytes};
};

// Keeps no open socket between calls: each post builds a fresh HttpClient, and only the session id
// and the negotiated version carry over from one post to the next.
class HttpConnection final : public McpConnection {
 public:
  HttpConnection(std::string url, McpHeaders headers, std::chrono::milliseconds connect_timeout)
      : url_(std::move(url)), headers_(std::move(headers)), connect_timeout_(connect_timeout) {}

  Status send(const Json& message) override {
    Result<std::optional<Result<Json>>> done = post(message, false, 0, kSendTimeout);
    if (!done) return fail(done.error());
    return {};
  }

  Result<Json> exchange(const Json& request, std::uint64_t id,
                        std::chrono::milliseconds timeout) override {
    Result<std::optional<Result<Json>>> done = post(request, true, id, timeout);
    if (!done) return fail(done.error());
    // The transfer succeeded, but no message in it carried the awaited id.
    if (!done->has_value()) return fail("MCP server sent no reply");
    return std::move(**done);
  }

  std::string protocol_version() const override { return kMcpHttpVersion; }

  void initialized(const Json& result) override {
    const Json& version = json_member(result, "protocolVersion");
    // A result without a string protocolVersion falls back to the version this transport proposes.
    negotiated_ = version.is_string() ? version.get<std::string>() : kMcpHttpVersion;
  }

 private:
  // The transfer's failure, or the awaited reply's outcome (nothing when none came).
  Result<std::optional<Result<Json>>> post(const Json& message, bool expect_reply, std::uint64_t id,
                                           std::chrono::milliseconds timeout) {
    HttpClient client(client_options(timeout));
    PostReading reading(id, expect_reply);
    HttpReceiver receiver;
    // A non-2xx head stores no session and leaves `stream` false, so its body is gathered as plain
    // data for the status error below.
    receiver.on_head = [&](const HttpResponse& head) {
      if (head.ok()) {
        remember_session(head);
        reading.stream = is_event_stream(head.header("content-type"));
      }
      return true;
    };
    receiver.on_body = [&](std::string_view piece) { return reading.take_piece(piece); };
    Result<HttpResponse> response =
        client.post_json(url_, request_headers(), to_json_text(message), receiver);
    // The size check comes first: a transfer that take_piece cut short would otherwise fail with a
    // transport error that hides the cause.
    if (reading.too_large) return fail(mcp_message_too_large_text());
    // When the stream gave the reply, the early end shows up as a failed response; that failure is
    // expected and ignored.
    if (!response && !reading.found_in_stream) return fail(response.error());
    if (response && !response->ok()) {
      return fail(mcp_http_status_text(response->status, response->body));
    }
    if (!expect_reply) return std::optional<Result<Json>>();
    // An event stream was parsed as it arrived; only a plain body is left to parse now.
    if (!reading.stream) {
      Status read = reading.take_plain_body();
      if (!read) return fail(read.error());
    }
    // The server's requests are answered only after the transfer ends, each as a separate send
    // with its own timeout, and their failures are ignored. These posts await no reply, so they
    // queue no further answers.
    for (const Json& answer : reading.answers()) (void)post(answer, false, 0, kSendTimeout);
    return std::optional<Result<Json>>(reading.take_reply());
  }

  HttpClientOptions client_options(std::chrono::milliseconds timeout) const {
    HttpClientOptions options;
    options.connect_timeout = connect_timeout_;
    options.read_timeout = std::chrono::milliseconds(0);
    options.total_timeout = timeout;
    return options;
  }

  std::vector<HttpHeader> request_headers() const {
    // Both answer forms are accepted. The version header is sent only after initialized, and the
    // configured headers come last.
    std::vector<HttpHeader> headers{{"Accept", "application/json, text/event-stream"}};
    if (!negotiated_.empty()) headers.push_back({"MCP-Protocol-Version", negotiated_});
    if (session_id_) headers.push_back({"Mcp-Session-Id", *session_id_});
    for (const auto& [name, value] : headers_) headers.push_back({name, value});
    return headers;
  }

  void remember_session(const HttpResponse& head) {
    for (const HttpHeader& h : head.headers) {
      // The last matching header wins, and a response without one keeps the id stored earlier.
      if (ascii_iequal(h.name, "mcp-session-id")) session_id_ = h.value;
    }
  }

  const std::string url_;
  const McpHeaders headers_;
  const std::chrono::milliseconds connect_timeout_;
  std::string negotiated_;  // empty until initialize has been answered
  std::optional<std::string> session_id_;
};

}  // namespace

Result<std::unique_ptr<McpConnection>> open_http_connection(
    const std::string& url, const McpHeaders& headers, std::chrono::milliseconds connect_timeout) {
  // Construction cannot fail and contacts no server.
  return std::unique_ptr<McpConnection>(new HttpConnection(url, headers, connect_timeout));
}

}  // namespace velmora::harness
