// Checks of a link address before it is used: a plain link must not carry the credential
// of a server that is reached over https, and a plain link to another machine deserves a
// warning.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/url.h"

namespace velmora::core {

// The URL parser lives in the base kit; these names keep the link's callers as they are.
using velmora::split_url;
using velmora::UrlParts;

// The host of a URL as a connection would use it (brackets of an IPv6 address removed,
// user information and port left out); empty when the text is no URL with a host.
std::string url_host(std::string_view url);

// True for localhost names and loopback addresses (127.0.0.0/8, ::1).
bool is_loopback_host(std::string_view host);

// Whether a gateway may be used for a server: nothing when fine, else the reason
// ("ws://… is refused: the server is reached over https and the credential would travel in
// clear").
std::optional<std::string> refuse_gateway(std::string_view server_url,
                                          std::string_view gateway_url);

// The WARN text for a plain (http or ws) link to a host that is not loopback, else nothing.
std::optional<std::string> plain_link_warning(std::string_view url);

// Percent-encodes everything except the unreserved characters, for a URL query value.
std::string percent_encode(std::string_view text);

}  // namespace velmora::core
