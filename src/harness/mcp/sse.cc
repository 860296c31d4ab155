// The legacy SSE transport: a listener thread holds the GET stream open and feeds the
// channel; every client message is a POST to the endpoint the stream named.
#include <memory>
#include <thread>

#include "base/http.h"
#include "base/utf8.h"
#include "harness/mcp/channel.h"
#include "harness/mcp/protocol.h"
#include "harness/mcp/sse_lines.h"
#include "harness/mcp/transport.h"
#include "platform/thread.h"

namespace velmora::harness {
namespace {

constexpr const char* kClosedText = "MCP server timed out or closed the stream";
// Used as the total timeout of each POST.
constexpr std::chrono::milliseconds kPostTimeout{30000};

std::vector<HttpHeader> to_http_headers(const McpHeaders& headers) {
  std::vector<HttpHeader> out;
  for (const auto& [name, value] : headers) out.push_back({name, value});
  return out;
}

// The listening stream's state; its one stop token also cancels the stream's transfer.
struct Listener {
  // Shared with the connection, so the channel lives until both the listener thread and the
  // connection are gone.
  std::shared_ptr<McpChannel> channel = std::make_shared<McpChannel>();
  StopToken stop;
  HttpCancel cancel{stop};
};

// Runs on the listener thread: body pieces go through the SseLineReader, "endpoint" events become
// trimmed kEndpoint items, unnamed and "message" events become kMessage items, and events with any
// other name are dropped.
void listen(std::shared_ptr<Listener> state, std::shared_ptr<HttpClient> client, std::string url,
            McpHeaders headers) {
  try {
    HttpRequest request;
    request.url = std::move(url);
    request.headers.push_back({"Accept", "text/event-stream"});
    for (auto& h : to_http_headers(headers)) request.headers.push_back(std::move(h));
    SseLineReader reader(kMaxMcpMessageBytes);
    HttpReceiver receiver;
    receiver.on_body = [&](std::string_view piece) {
      return reader.feed(piece, [&](const std::string& event, const std::string& data) {
        // Returning false once a stop is requested makes the reader stop feeding the rest of the
        // body.
        if (state->stop.requested()) return false;
        if (event == "endpoint") {
          state->channel->push({McpItem::Kind::kEndpoint, std::string(trim(data))});
        } else if (event.empty() || event == "message") {
          state->channel->push({McpItem::Kind::kMessage, data});
        }
        return true;
      });
    };
    Result<HttpResponse> response = client->send(request, receiver, &state->cancel);
    // After a requested stop, no error is pushed. Otherwise an oversized message takes precedence
    // over a transport error, which takes precedence over a non-2xx status; a normal end with an
    // ok status pushes nothing.
    if (!state->stop.requested()) {
      if (reader.too_large()) {
        state->channel->push({McpItem::Kind::kError, mcp_message_too_large_text()});
      } else if (!response) {
        state->channel->push({McpItem::Kind::kError, response.error()});
      } else if (!response->ok()) {
        state->channel->push(
            {McpItem::Kind::kError, mcp_http_status_text(response->status, response->body)});
      }
    }
  } catch (...) {
  }
  // Closing the channel lets a waiting pop return without an item, so waiters learn that the
  // stream ended.
  state->channel->close();
}

class SseConnection final : public McpConnection {
 public:
  SseConnection(std::shared_ptr<Listener> state, std::thread thread, std::string endpoint,
                McpHeaders headers, std::chrono::milliseconds connect_timeout)
      : state_(std::move(state)),
        thread_(std::move(thread)),
        endpoint_(std::move(endpoint)),
        headers_(std::move(headers)) {
    HttpClientOptions options;
    options.connect_timeout = connect_timeout;
    options.read_timeout = std::chrono::milliseconds(0);
    options.total_timeout = kPostTimeout;
    post_client_ = std::make_shared<HttpClient>(options);
  }

  // The stop also cancels the GET transfer, so the join below waits only for the listener to
  // unwind.
  ~SseConnection() override {
    state_->stop.request();
    if (thread_.joinable()) thread_.join();
  }

  // The POST's response body is not read as a reply; replies arrive on the event stream.
  Status send(const Json& message) override {
    Result<HttpResponse> response =
        post_client_->post_json(endpoint_, to_http_headers(headers_), to_json_text(message));
    if (!response) return fail(response.error());
    if (!response->ok()) return fail(mcp_http_status_text(response->status, response->body));
    return {};
  }

  Result<Json> exchange(const Json& request, std::uint64_t id,
                        std::chrono::milliseconds timeout) override {
    Status sent = send(request);
    if (!sent) return fail(sent.error());
    // The reply is awaited on the stream's channel, not in the POST response.
    return wait_for_mcp_reply(*state_->channel, *this, id, timeout, kClosedText);
  }

  std::string protocol_version() const override { return kMcpStreamVersion; }

 private:
  std::shared_ptr<Listener> state_;
  std::thread thread_;
  std::string endpoint_;
  McpHeaders headers_;
  std::shared_ptr<HttpClient> post_client_;
};

}  // namespace

// Waits for the first endpoint event: message items before it are skipped, and an error item or a
// silent stream fails. Each pop gets a fresh deadline, so skipped messages extend the total wait.
Result<std::unique_ptr<McpConnection>> open_sse_connection(
    const std::string& url, const McpHeaders& headers, std::chrono::milliseconds connect_timeout) {
  HttpClientOptions options;
  options.connect_timeout = connect_timeout;
  options.read_timeout = std::chrono::milliseconds(0);
  auto client = std::make_shared<HttpClient>(options);
  auto state = std::make_shared<Listener>();
  std::thread thread = platform::start_thread(
      "MCP event stream", [state, client, url, headers] { listen(state, client, url, headers); });
  // The thread is joined on every failure path, because destroying a joinable std::thread
  // terminates the program; on success it is moved into the connection instead.
  auto stop_listener = [&] {
    state->stop.request();
    thread.join();
  };
  for (;;) {
    McpItem item;
    auto deadline = std::chrono::steady_clock::now() + connect_timeout;
    if (state->channel->pop(deadline, item) != McpChannel::Wait::kItem) {
      stop_listener();
      return fail("SSE stream gave no endpoint event");
    }
    if (item.kind == McpItem::Kind::kMessage) continue;
    if (item.kind == McpItem::Kind::kError) {
      stop_listener();
      return fail(item.text);
    }
    // The endpoint the stream names is resolved against the stream's URL.
    Result<std::string> endpoint = resolve_sse_endpoint(url, item.text);
    if (!endpoint) {
      stop_listener();
      return fail(endpoint.error());
    }
    return std::unique_ptr<McpConnection>(
        new SseConnection(state, std::move(thread), *endpoint, headers, connect_timeout));
  }
}

std::string mcp_message_too_large_text() {
  // The shift turns bytes into whole MiB, rounding down.
  return "the MCP server sent a message larger than the limit of " +
         std::to_string(kMaxMcpMessageBytes >> 20) + " MiB";
}

std::string mcp_http_status_text(long status, std::string_view body) {
  // The body is converted lossily to UTF-8 and cut to 300 bytes at a character boundary.
  std::string text = utf8_lossy(body);
  return "HTTP " + std::to_string(status) + ": " + std::string(cut_at_char_boundary(text, 300));
}

}  // namespace velmora::harness
