#include "core/link_url.h"

#include <arpa/inet.h>

#include "base/utf8.h"

namespace velmora::core {

std::string url_host(std::string_view url) {
  std::optional<UrlParts> parts = split_url(url);
  return parts ? parts->host : "";
}

bool is_loopback_host(std::string_view host) {
  std::string name = ascii_lowercase(host);
  // The comparison ignores case, and the size check needs at least one byte before ".localhost",
  // so "a.localhost" matches.
  if (name == "localhost" || (name.size() > 10 && name.substr(name.size() - 10) == ".localhost")) {
    return true;
  }
  in_addr v4{};
  if (::inet_pton(AF_INET, name.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, name.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
  }
  return false;
}

std::optional<std::string> refuse_gateway(std::string_view server_url,
                                          std::string_view gateway_url) {
  // substr on a shorter text takes what is there, so a short URL simply fails the comparison.
  if (ascii_lowercase(server_url.substr(0, 8)) == "https://" &&
      ascii_lowercase(gateway_url.substr(0, 5)) == "ws://") {
    return "WebSocket " + url_for_logs(gateway_url) +
           " is refused: the server is reached over https and the credential would travel in "
           "clear";
  }
  return std::nullopt;
}

std::optional<std::string> plain_link_warning(std::string_view url) {
  std::optional<UrlParts> parts = split_url(url);
  if (!parts) return std::nullopt;
  std::string scheme = ascii_lowercase(parts->scheme);
  if (scheme != "http" && scheme != "ws") return std::nullopt;
  if (is_loopback_host(parts->host)) return std::nullopt;
  return "the link to " + url_for_logs(url) +
         " is not encrypted: the node's credential and its jobs travel in clear";
}

std::string percent_encode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // The high nibble comes first, then the low one, in upper-case hex: a space (0x20) becomes
      // %20.
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace velmora::core
