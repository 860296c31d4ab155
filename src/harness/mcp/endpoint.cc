// Resolution of a legacy SSE server's endpoint against the stream URL (a relative
// reference resolved the standard way), and the origin rule that keeps the configured
// headers on the stream's own host.
#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "harness/mcp/transport.h"

namespace velmora::harness {
namespace {

struct UrlParts {
  std::optional<std::string> scheme;
  std::optional<std::string> authority;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

UrlParts split_reference(std::string_view ref) {
  UrlParts parts;
  if (std::size_t hash = ref.find('#'); hash != std::string_view::npos) {
    parts.fragment = std::string(ref.substr(hash + 1));
    ref = ref.substr(0, hash);
  }
  if (std::size_t q = ref.find('?'); q != std::string_view::npos) {
    parts.query = std::string(ref.substr(q + 1));
    ref = ref.substr(0, q);
  }
  // A scheme is letters, digits, '+', '-', '.' starting with a letter, before a ':' that
  // comes before any '/'.
  std::size_t colon = ref.find(':');
  if (colon != std::string_view::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(ref[0]))) {
    bool scheme_chars = true;
    for (std::size_t i = 0; i < colon; ++i) {
      unsigned char c = static_cast<unsigned char>(ref[i]);
      if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') scheme_chars = false;
    }
    if (scheme_chars) {
      parts.scheme = std::string(ref.substr(0, colon));
      ref = ref.substr(colon + 1);
    }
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
      std::size_t last = out.rfind('/');
      out.erase(last == std::string::npos ? 0 : last);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      std::size_t start = in[0] == '/' ? 1 : 0;
      std::size_t next = in.find('/', start);
      if (next == std::string_view::npos) next = in.size();
      out.append(in.substr(0, next));
      in.remove_prefix(next);
    }
  }
  return out;
}

std::string merge_paths(const UrlParts& base, std::string_view ref_path) {
  if (base.authority && base.path.empty()) return "/" + std::string(ref_path);
  std::size_t last = base.path.rfind('/');
  if (last == std::string::npos) return std::string(ref_path);
  return base.path.substr(0, last + 1) + std::string(ref_path);
}

std::string join(const UrlParts& p) {
  std::string out;
  if (p.scheme) out += *p.scheme + ":";
  if (p.authority) out += "//" + *p.authority;
  out += p.path;
  if (p.query) out += "?" + *p.query;
  if (p.fragment) out += "#" + *p.fragment;
  return out;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// (scheme, host, port) with user info dropped and the default port filled in.
std::optional<std::string> origin_of(const UrlParts& p) {
  if (!p.scheme || !p.authority) return std::nullopt;
  std::string scheme = lower(*p.scheme);
  std::string host_port = *p.authority;
  if (std::size_t at = host_port.rfind('@'); at != std::string::npos) host_port.erase(0, at + 1);
  std::string host = host_port;
  std::string port;
  std::size_t colon = host_port.rfind(':');
  std::size_t bracket = host_port.rfind(']');
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
    host = host_port.substr(0, colon);
    port = host_port.substr(colon + 1);
  }
  if (port.empty()) port = scheme == "https" ? "443" : scheme == "http" ? "80" : "";
  return scheme + "://" + lower(host) + ":" + port;
}

}  // namespace

Result<std::string> resolve_sse_endpoint(std::string_view stream_url, std::string_view endpoint) {
  UrlParts base = split_reference(stream_url);
  UrlParts ref = split_reference(endpoint);
  UrlParts target;
  if (ref.scheme) {
    target = ref;
    target.path = remove_dot_segments(ref.path);
  } else {
    target.scheme = base.scheme;
    if (ref.authority) {
      target.authority = ref.authority;
      target.path = remove_dot_segments(ref.path);
      target.query = ref.query;
    } else {
      target.authority = base.authority;
      if (ref.path.empty()) {
        target.path = base.path;
        target.query = ref.query ? ref.query : base.query;
      } else {
        std::string merged = ref.path[0] == '/' ? ref.path : merge_paths(base, ref.path);
        target.path = remove_dot_segments(merged);
        target.query = ref.query;
      }
    }
    target.fragment = ref.fragment;
  }
  std::optional<std::string> want = origin_of(base);
  std::optional<std::string> got = origin_of(target);
  if (!want || !got || *want != *got) return fail("SSE endpoint origin does not match");
  target.fragment.reset();  // never sent on the wire
  return join(target);
}

}  // namespace velmora::harness
