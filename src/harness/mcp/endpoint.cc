// Resolution of a legacy SSE server's endpoint against the stream URL, and the origin rule
// that keeps the configured headers on the stream's own host.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "base/url.h"
#include "base/utf8.h"
#include "harness/mcp/transport.h"

namespace velmora::harness {
namespace {

// (scheme, host, port) with user info dropped and the default port filled in.
std::optional<std::string> origin_of(std::string_view url) {
  std::optional<UrlParts> p = split_url(url);
  if (!p || !p->has_authority) return std::nullopt;
  std::string scheme = ascii_lowercase(p->scheme);
  std::string port = p->port;
  if (port.empty()) port = scheme == "https" ? "443" : scheme == "http" ? "80" : "";
  return scheme + "://" + ascii_lowercase(p->host) + ":" + port;
}

}  // namespace

Result<std::string> resolve_sse_endpoint(std::string_view stream_url, std::string_view endpoint) {
  std::string target = resolve_url(stream_url, endpoint);
  std::optional<std::string> want = origin_of(stream_url);
  std::optional<std::string> got = origin_of(target);
  if (!want || !got || *want != *got) return fail("SSE endpoint origin does not match");
  target.erase(std::min(target.find('#'), target.size()));  // never sent on the wire
  return target;
}

}  // namespace velmora::harness
