#include "harness/tools/web.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "base/http.h"
#include "base/text.h"
#include "base/url.h"
#include "base/utf8.h"

namespace velmora::harness {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kUserAgent = "kelmharness";
constexpr std::string_view kTruncatedNote = "\n[truncated]";
// Error bodies are not shown to the model; keep only a little of one.
constexpr std::size_t kErrorBodyKept = 4096;
constexpr std::chrono::milliseconds kConnectLimit{10000};

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (;;) {
    std::size_t hit = text.find(from, at);
    if (hit == std::string::npos) break;
    out.append(text, at, hit - at);
    out.append(to);
    at = hit + from.size();
  }
  out.append(text, at, std::string::npos);
  text = std::move(out);
}

std::string seconds_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The Content-Type up to its first ";", or "text/plain" when the header is missing.
std::string content_type_of(const HttpResponse& head) {
  for (const HttpHeader& h : head.headers) {
    std::string name = h.name;
    name = ascii_lowercase(name);
    if (name != "content-type") continue;
    return h.value.substr(0, h.value.find(';'));
  }
  return "text/plain";
}

// One GET without following redirects. Exactly one of the outcomes is filled.
struct Hop {
  std::optional<std::string> redirect_to;  // the raw Location value
  std::optional<std::string> failure;      // the whole error text for the model
  HttpResponse head;
  std::string body;
};

// The client for one hop: no redirect followed, gzip decoded, every wait within what is
// `left` of the fetch's time.
HttpClientOptions hop_client_options(std::chrono::milliseconds left,
                                     const WebFetchOptions& options) {
  HttpClientOptions client_options;
  client_options.connect_timeout = std::min(kConnectLimit, left);
  client_options.read_timeout = std::chrono::milliseconds(0);
  client_options.total_timeout = left;
  client_options.follow_redirects = false;
  client_options.decode_gzip = true;
  client_options.ca_file = options.ca_file;
  client_options.user_agent = std::string(kUserAgent);
  client_options.max_collected_body = kErrorBodyKept;
  return client_options;
}

// What the receiver saw of a hop besides its head and body.
struct HopSeen {
  bool head = false;
  bool capped = false;     // the body reached the cap and was cut there
  bool timed_out = false;  // one of the client's timers fired
};

// Fills `hop` with the head, a redirect's target (its body unread) and the body up to
// the cap.
HttpReceiver hop_receiver(Hop& hop, HopSeen& seen) {
  HttpReceiver receiver;
  // Whichever of the client's timers fires first, the fetch ran out of its time.
  receiver.on_timeout = [&seen] { seen.timed_out = true; };
  receiver.on_head = [&hop, &seen](const HttpResponse& head) {
    seen.head = true;
    hop.head = head;
    std::string_view location = head.header("location");
    if (is_redirect_status(head.status) && !location.empty()) {
      hop.redirect_to = std::string(location);
      return false;  // the body of a redirect is of no interest
    }
    return true;
  };
  receiver.on_body = [&hop, &seen](std::string_view piece) {
    std::size_t room = kWebFetchBodyCap - hop.body.size();
    if (piece.size() > room) {
      // What lies beyond the cap is neither read nor reported.
      hop.body.append(piece.substr(0, room));
      seen.capped = true;
      return false;
    }
    hop.body.append(piece);
    return true;
  };
  return receiver;
}

Hop fetch_once(const std::string& url, Clock::time_point deadline, const WebFetchOptions& options) {
  Hop hop;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  const std::string timed_out =
      "the request to " + url + " timed out after " + seconds_text(options.time_limit) + ".";
  if (left.count() <= 0) {
    hop.failure = "Fetch failed: " + timed_out;
    return hop;
  }
  HttpClient client(hop_client_options(left, options));
  HopSeen seen;
  const HttpReceiver receiver = hop_receiver(hop, seen);
  HttpRequest request;
  request.method = "GET";
  request.url = url;
  Result<HttpResponse> sent = client.send(request, receiver);
  if (hop.redirect_to) return hop;
  if (seen.capped) return hop;
  if (!sent) {
    std::string why = seen.timed_out || Clock::now() >= deadline ? timed_out : sent.error();
    // Once a successful head has arrived the failure happened while reading the body.
    bool reading = seen.head && hop.head.status < 400;
    hop.failure = (reading ? "Read failed: " : "Fetch failed: ") + why;
    return hop;
  }
  hop.head = *sent;
  if (sent->status >= 400) {
    hop.failure = "HTTP " + std::to_string(sent->status) + " from " + url;
    return hop;
  }
  return hop;
}

}  // namespace

std::string html_to_text(std::string_view html) {
  std::string lower(html);
  lower = ascii_lowercase(lower);
  std::string out;
  out.reserve(html.size());
  std::size_t i = 0;
  while (i < html.size()) {
    if (html[i] != '<') {
      out += html[i++];
      continue;
    }
    std::string_view name = std::string_view(lower).substr(i + 1);
    std::size_t end = std::string::npos;
    if (starts_with(name, "script") || starts_with(name, "style")) {
      const char* closing = starts_with(name, "script") ? "</script" : "</style";
      std::size_t close = lower.find(closing, i);
      if (close != std::string::npos) end = lower.find('>', close);
    } else {
      end = lower.find('>', i);
    }
    // An element or tag without its end drops the rest of the page.
    if (end == std::string::npos) break;
    out += ' ';
    i = end + 1;
  }

  replace_all(out, "&nbsp;", " ");
  replace_all(out, "&lt;", "<");
  replace_all(out, "&gt;", ">");
  replace_all(out, "&quot;", "\"");
  replace_all(out, "&#39;", "'");
  replace_all(out, "&amp;", "&");

  std::string text;
  std::string_view rest = out;
  for (;;) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string collapsed = words_cut(line, 0);
    if (!collapsed.empty()) {
      if (!text.empty()) text += '\n';
      text += collapsed;
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return text;
}

Result<std::string> resolve_redirect(const std::string& base, const std::string& location) {
  std::string target = resolve_url(base, location);
  std::optional<UrlParts> parts = split_url(target);
  if (!parts) {
    return fail("the redirect from " + base + " to \"" + location +
                "\" could not be followed: it does not lead to an absolute URL.");
  }
  // Schemes compare without regard to case; the checks that follow expect lower case.
  return ascii_lowercase(parts->scheme) + target.substr(parts->scheme.size());
}

std::string url_host(const std::string& url) {
  std::optional<UrlParts> parts = split_url(url);
  return parts ? ascii_lowercase(parts->host) : std::string();
}

ToolOutput webfetch_tool(ToolContext& context, const Json& args, const WebFetchOptions& options) {
  Result<std::string_view> given = string_argument(args, "url");
  if (!given) return ToolOutput::error(given.error());
  std::string url(*given);
  if (!starts_with(url, "http://") && !starts_with(url, "https://"))
    return ToolOutput::error("url must start with http:// or https://");
  if (auto denied = ask_permission(context, "webfetch", url)) return ToolOutput::error(*denied);

  const auto deadline = Clock::now() + options.time_limit;
  Hop hop;
  for (int redirects = 0;; ++redirects) {
    hop = fetch_once(url, deadline, options);
    if (hop.failure) return ToolOutput::error(*hop.failure);
    if (!hop.redirect_to) break;
    if (redirects >= kWebFetchMaxRedirects) {
      return ToolOutput::error("Fetch failed: the request to " + std::string(*given) +
                               " was redirected more than " +
                               std::to_string(kWebFetchMaxRedirects) + " times.");
    }
    Result<std::string> next = resolve_redirect(url, *hop.redirect_to);
    if (!next) return ToolOutput::error("Fetch failed: " + next.error());
    if (!starts_with(*next, "http://") && !starts_with(*next, "https://")) {
      return ToolOutput::error("Fetch failed: the redirect from " + url + " goes to " + *next +
                               ", which is not an http or https URL.");
    }
    // The permission given was for one host; another host is a new question.
    if (url_host(*next) != url_host(url)) {
      if (auto denied = ask_permission(context, "webfetch", *next))
        return ToolOutput::error(*denied);
    }
    url = std::move(*next);
  }

  std::string text = utf8_lossy(hop.body);
  hop.body.clear();
  if (content_type_of(hop.head).find("html") != std::string::npos) text = html_to_text(text);
  if (text.size() > kWebFetchResultCap) {
    std::string cut(cut_at_char_boundary(text, kWebFetchResultCap));
    cut += kTruncatedNote;
    return ToolOutput::success(std::move(cut));
  }
  return ToolOutput::success(std::move(text));
}

}  // namespace velmora::harness
