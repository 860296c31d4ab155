#include "base/url.h"

namespace velmora {
namespace {

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::optional<UrlParts> split_url(std::string_view url) {
  std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = url[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return std::nullopt;
  }
  UrlParts parts;
  parts.scheme = std::string(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 1);
  if (starts_with(rest, "//")) {
    rest.remove_prefix(2);
    std::size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    parts.has_authority = !authority.empty();
    std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      parts.userinfo = std::string(authority.substr(0, at));
      authority.remove_prefix(at + 1);
    }
    if (starts_with(authority, "[")) {
      std::size_t close = authority.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      parts.host = std::string(authority.substr(1, close - 1));
      std::string_view after = authority.substr(close + 1);
      if (starts_with(after, ":")) parts.port = std::string(after.substr(1));
      else if (!after.empty()) return std::nullopt;
    } else {
      std::size_t port_colon = authority.rfind(':');
      parts.host = std::string(authority.substr(0, port_colon));
      if (port_colon != std::string_view::npos) parts.port = std::string(authority.substr(port_colon + 1));
    }
  }
  std::size_t fragment = rest.find('#');
  parts.target = std::string(rest.substr(0, fragment));
  if (parts.target.empty() || parts.target.front() != '/') parts.target = "/" + parts.target;
  return parts;
}

std::string url_for_logs(std::string_view url) {
  std::size_t cut = url.find_first_of("?#");
  if (cut != std::string_view::npos) url = url.substr(0, cut);
  std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  std::size_t authority = scheme_end + 3;
  std::size_t path = url.find('/', authority);
  std::string_view host_part =
      url.substr(authority, path == std::string_view::npos ? std::string_view::npos
                                                           : path - authority);
  std::size_t at = host_part.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, authority));
  out += host_part.substr(at + 1);
  if (path != std::string_view::npos) out += url.substr(path);
  return out;
}

}  // namespace velmora
