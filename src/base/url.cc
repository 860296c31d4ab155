/*
 * Parses and rewrites URL text by plain scanning, with no percent-decoding and no check of hosts
 * or ports. split_url breaks an absolute URL into the UrlParts fields; resolve_url splits base and
 * reference into Reference parts, takes each target part from one or the other, removes dot
 * segments and joins the parts back; url_for_logs cuts the query, fragment and userinfo out. Each
 * function works on its arguments alone and keeps no state.
 */
#include "base/url.h"

namespace velmora {
namespace {

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Length of the scheme before the text's first ":" (a letter, then letters, digits, "+",
// "-" or "."); 0 when the text starts with none.
std::size_t scheme_length(std::string_view text) {
  // Only the text before the first ":" is tested, so "a/b:c" has no scheme while "localhost:8080"
  // reads as scheme "localhost".
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return 0;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = text[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return 0;
  }
  return colon;
}

// A URL or relative reference in its five parts; resolution tells an absent part from an
// empty one.
struct Reference {
  std::optional<std::string> scheme;
  std::optional<std::string> authority;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

Reference split_reference(std::string_view ref) {
  Reference parts;
  // The fragment is cut first and the query next, so a "?" inside a fragment stays in it, and no
  // ":" or "/" in either part is read as scheme or authority.
  if (std::size_t hash = ref.find('#'); hash != std::string_view::npos) {
    parts.fragment = std::string(ref.substr(hash + 1));
    ref = ref.substr(0, hash);
  }
  if (std::size_t q = ref.find('?'); q != std::string_view::npos) {
    parts.query = std::string(ref.substr(q + 1));
    ref = ref.substr(0, q);
  }
  if (std::size_t length = scheme_length(ref)) {
    parts.scheme = std::string(ref.substr(0, length));
    ref = ref.substr(length + 1);
  }
  if (ref.substr(0, 2) == "//") {
    ref = ref.substr(2);
    std::size_t slash = ref.find('/');
    parts.authority = std::string(ref.substr(0, slash));
    ref = slash == std::string_view::npos ? std::string_view() : ref.substr(slash);
  }
  parts.path = std::string(ref);
  return parts;
}

// The path with its "." and ".." segments applied, as resolution leaves it.
std::string remove_dot_segments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.substr(0, 3) == "../") {
      in.remove_prefix(3);
    } else if (in.substr(0, 2) == "./") {
      in.remove_prefix(2);
    } else if (in.substr(0, 3) == "/./") {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.substr(0, 4) == "/../" || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      // Drops the last segment written, with its "/": out "/a/b" with in "/../c" leaves "/a", then
      // "/c" is copied, giving "/a/c"; when out holds no "/", all of it goes.
      std::size_t last = out.rfind('/');
      out.erase(last == std::string::npos ? 0 : last);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // Copies one segment with its leading "/", up to the next "/".
      std::size_t start = in[0] == '/' ? 1 : 0;
      std::size_t next = in.find('/', start);
      if (next == std::string_view::npos) next = in.size();
      out.append(in.substr(0, next));
      in.remove_prefix(next);
    }
  }
  return out;
}

// A relative path joined to the directory of the base's path.
std::string merge_paths(const Reference& base, std::string_view ref_path) {
  if (base.authority && base.path.empty()) return "/" + std::string(ref_path);
  std::size_t last = base.path.rfind('/');
  if (last == std::string::npos) return std::string(ref_path);
  return base.path.substr(0, last + 1) + std::string(ref_path);
}

std::string join(const Reference& p) {
  std::string out;
  if (p.scheme) out += *p.scheme + ":";
  if (p.authority) out += "//" + *p.authority;
  out += p.path;
  if (p.query) out += "?" + *p.query;
  if (p.fragment) out += "#" + *p.fragment;
  return out;
}

}  // namespace

std::optional<UrlParts> split_url(std::string_view url) {
  const std::size_t colon = scheme_length(url);
  if (colon == 0) return std::nullopt;
  UrlParts parts;
  parts.scheme = std::string(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 1);
  if (starts_with(rest, "//")) {
    rest.remove_prefix(2);
    std::size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    parts.has_authority = !authority.empty();
    // The last "@" ends the userinfo, so an "@" within it stays there.
    std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      parts.userinfo = std::string(authority.substr(0, at));
      authority.remove_prefix(at + 1);
    }
    // After a bracketed host only ":port" or nothing may follow; anything else fails the parse.
    if (starts_with(authority, "[")) {
      std::size_t close = authority.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      parts.host = std::string(authority.substr(1, close - 1));
      std::string_view after = authority.substr(close + 1);
      if (starts_with(after, ":"))
        parts.port = std::string(after.substr(1));
      else if (!after.empty())
        return std::nullopt;
    } else {
      std::size_t port_colon = authority.rfind(':');
      parts.host = std::string(authority.substr(0, port_colon));
      if (port_colon != std::string_view::npos)
        parts.port = std::string(authority.substr(port_colon + 1));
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
  std::string_view host_part = url.substr(
      authority, path == std::string_view::npos ? std::string_view::npos : path - authority);
  std::size_t at = host_part.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, authority));
  out += host_part.substr(at + 1);
  if (path != std::string_view::npos) out += url.substr(path);
  return out;
}

std::string resolve_url(std::string_view base_url, std::string_view reference) {
  Reference base = split_reference(base_url);
  Reference ref = split_reference(reference);
  Reference target;
  // A reference with its own scheme is used whole, only its dot segments removed.
  if (ref.scheme) {
    target = ref;
    target.path = remove_dot_segments(ref.path);
    return join(target);
  }
  target.scheme = base.scheme;
  target.fragment = ref.fragment;
  if (ref.authority) {
    target.authority = ref.authority;
    target.path = remove_dot_segments(ref.path);
    target.query = ref.query;
    return join(target);
  }
  target.authority = base.authority;
  if (ref.path.empty()) {
    target.path = base.path;
    target.query = ref.query ? ref.query : base.query;
  } else {
    // A path without a leading "/" is taken relative to the directory of the base's path.
    std::string merged = ref.path[0] == '/' ? ref.path : merge_paths(base, ref.path);
    target.path = remove_dot_segments(merged);
    target.query = ref.query;
  }
  return join(target);
}

}  // namespace velmora
