// The web fetch tool: one GET of an http(s) URL, the body read up to 1,000,000 bytes
// (more is silently left unread), HTML reduced to plain text, the result cut to 30000
// bytes with a note.
//
// Redirects are followed here rather than inside the HTTP client, at most 10 of them and
// only to http(s) URLs, so that a hop to another host goes through the permission gate
// again. TLS peers are always verified; no cookie or netrc file is ever read.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "harness/tools/context.h"

namespace velmora::harness {

inline constexpr std::size_t kWebFetchBodyCap = 1000000;
inline constexpr std::size_t kWebFetchResultCap = 30000;
inline constexpr int kWebFetchMaxRedirects = 10;

struct WebFetchOptions {
  // The limit of the whole call, every redirect hop included.
  std::chrono::milliseconds time_limit{20000};
  std::string ca_file;  // empty: the system's CA store
};

// The dispatch branch for "webfetch": argument `url` (required).
ToolOutput webfetch_tool(ToolContext& context, const Json& args,
                         const WebFetchOptions& options = {});

// HTML reduced to text: tags dropped (each replaced by one blank), script and style
// elements dropped whole, six entities decoded, blanks collapsed and empty lines dropped.
std::string html_to_text(std::string_view html);

// The absolute URL a Location value points to, seen from `base`.
Result<std::string> resolve_redirect(const std::string& base, const std::string& location);

// The host of an absolute URL in lower case ("" when it has none or is not a URL).
std::string url_host(const std::string& url);

}  // namespace velmora::harness
