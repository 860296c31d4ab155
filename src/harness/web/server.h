// The browser interface's HTTP server: the listener, the accepting threads with their cap
// on connections, and the serving of one connection (read, check, answer, close) on the
// thread that took it, or, when its request head was still coming, on a thread of its own
// once the head has come: until then it waits with the others in one waiting thread and
// holds none. One request per connection; every answer says "Connection: close" and ends
// it, whatever the client asked for; bytes sent after the request go unanswered.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"
#include "base/stop_token.h"
#include "harness/web/request.h"
#include "harness/web/server_state.h"

namespace velmora::harness {

// The host as it stands in an address with a port: an IPv6 address in brackets.
std::string address_host(const std::string& host);

// A listening TCP socket on the host (a name or an address) and port; SO_REUSEADDR so a
// restart does not wait for old connections to time out. The error names the address.
Result<int> bind_listener(const std::string& host, std::uint16_t port);

// The port a listener was given (for listeners bound to port 0).
std::uint16_t listener_port(int listener_fd);

// Accepts until `stop` is set and the listener shut down (tests), or for ever. At the cap
// the oldest connection that has shown no valid token is cut to make room; when every open
// connection has shown one, the newcomer gets 429 "too many connections" without being
// read. On return no thread accepts on the listener any more, and no connection waits for
// its head.
void run_accept_loop(int listener_fd, const std::shared_ptr<WebServer>& server,
                     const StopToken* stop = nullptr);

// Serves the one request of an accepted connection and closes it; `early` holds what was
// read from it before.
void serve_connection(const std::shared_ptr<WebServer>& server, int connection_fd,
                      EarlyBytes early = {});

}  // namespace velmora::harness
