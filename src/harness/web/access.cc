/*
 * Decides whether a browser request may proceed. host_and_origin_allowed screens the Host and
 * Origin headers. token_allowed checks the x-kelm-token header against the access token and the
 * unexpired sign-in tokens, using secret_equals for each comparison.
 */
#include "harness/web/access.h"

namespace velmora::harness {
namespace {

// The Host value without its port. A port follows "]" in a bracketed address, or the only
// ":" of a name; "::1" without brackets has no port to strip.
std::string_view host_without_port(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    std::size_t close = host.find(']');
    if (close == std::string_view::npos) return host;
    std::string_view rest = host.substr(close + 1);
    // Example: "[::1]:8080" gives "[::1]"; anything else after "]" leaves the value whole, and it
    // then fails the loopback check.
    if (rest.empty() || rest.front() == ':') return host.substr(0, close + 1);
    return host;
  }
  std::size_t colon = host.find(':');
  // A single colon marks a port, as in "localhost:3000"; two or more mean an unbracketed IPv6
  // address, which is kept whole.
  if (colon != std::string_view::npos && host.find(':', colon + 1) == std::string_view::npos) {
    return host.substr(0, colon);
  }
  return host;
}

}  // namespace

bool secret_equals(std::string_view given, std::string_view expected) {
  if (given.size() != expected.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < given.size(); ++i) {
    difference |= static_cast<unsigned char>(given[i] ^ expected[i]);
  }
  return difference == 0;
}

bool host_and_origin_allowed(const HttpRequest& request, bool loopback) {
  const std::string* host_header = request.header("host");
  // A missing Host reads as empty, which fails on a loopback server.
  std::string_view host = host_header != nullptr ? std::string_view(*host_header) : "";
  if (loopback) {
    std::string_view name = host_without_port(host);
    if (name != "127.0.0.1" && name != "localhost" && name != "[::1]") return false;
  }
  if (const std::string* origin = request.header("origin")) {
    // The Origin must equal the scheme plus the exact Host value, port included.
    std::string http = "http://" + std::string(host);
    std::string https = "https://" + std::string(host);
    if (*origin != http && *origin != https) return false;
  }
  return true;
}

bool token_allowed(WebServer& server, const HttpRequest& request) {
  const std::string* given = request.header("x-kelm-token");
  if (given == nullptr) return false;
  if (secret_equals(*given, server.token)) return true;
  auto now = server.clock.now();
  MutexLock lock(server.sign_ins_mutex);
  std::erase_if(server.sign_ins, [&](const auto& entry) { return entry.second <= now; });
  bool found = false;
  // Every entry is compared without stopping at a match, so the time taken does not depend on
  // which token matched.
  for (const auto& entry : server.sign_ins) found = secret_equals(*given, entry.first) || found;
  return found;
}

}  // namespace velmora::harness
