// Who may talk to the browser interface: the Host and Origin rules that keep other web
// pages out, and the token check of every protected API request.
#pragma once

#include <string_view>

#include "harness/web/request.h"
#include "harness/web/server_state.h"

namespace velmora::harness {

// Equal length and equal bytes, the bytes compared over the whole length without an early
// exit, so the time taken does not tell where a guess went wrong.
bool secret_equals(std::string_view given, std::string_view expected);

// On a loopback server the Host must name this machine; an Origin, when sent, must be this
// server's own address over http or https.
bool host_and_origin_allowed(const HttpRequest& request, bool loopback);

// The access token or a sign-in token that has not expired (expired ones are removed).
bool token_allowed(WebServer& server, const HttpRequest& request);

}  // namespace velmora::harness
