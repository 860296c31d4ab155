// URLs as this system reads them: one parser of absolute URLs, the resolution of a
// relative reference, and one way to show a URL in a log line or an error text without
// the secrets it may carry.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora {

struct UrlParts {
  std::string scheme;    // as written
  std::string userinfo;  // without the "@"
  std::string host;      // without brackets for IPv6
  std::string port;      // text after the host's ":", may be empty
  std::string target;    // path and query, "/" when empty
  bool has_authority = false;
};

// Splits an absolute URL "scheme://authority/path?query"; nothing when there is no
// "scheme:" at the start or an IPv6 host's bracket is not closed.
std::optional<UrlParts> split_url(std::string_view url);

// The reference (absolute, or relative as in "../x", "/x", "?q", "//host/x") resolved
// against the absolute base URL the standard way: dot segments removed, the reference's
// fragment kept.
std::string resolve_url(std::string_view base_url, std::string_view reference);

// The URL as shown in logs and error texts: without user information, query and fragment,
// which may carry credentials and tokens. A text without "scheme://" only loses its
// query and fragment.
std::string url_for_logs(std::string_view url);

}  // namespace velmora
