// The browser interface's HTTP server: the listener, the accepting threads with their cap
// on connections, and the serving of one connection (read, check, answer, and again while
// the client keeps the connection) on a thread of its own. A connection stays open for its
// next request for a bounded idle time; event streams, "Connection: close", HTTP/1.0
// without keep-alive and bodies of unknown length end it after the answer.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"
#include "harness/web/server_state.h"

namespace velmora::harness {

// The host as it stands in an address with a port: an IPv6 address in brackets.
std::string address_host(const std::string& host);

// A listening TCP socket on the host (a name or an address) and port; SO_REUSEADDR so a
// restart does not wait for old connections to time out. The error names the address.
Result<int> bind_listener(const std::string& host, std::uint16_t port);

// The port a listener was given (for listeners bound to port 0).
std::uint16_t listener_port(int listener_fd);

// Accepts until `stop` is set and the listener shut down (tests), or for ever. Each
// connection runs on its own thread. At the cap the oldest connection that has shown no
// valid token, or waits idle for its next request, is cut to make room; when every open
// connection is busy with a proven client, the newcomer gets 429 "too many connections"
// without being read. On return no thread accepts on the listener any more.
void run_accept_loop(int listener_fd, const std::shared_ptr<WebServer>& server,
                     const std::atomic<bool>* stop = nullptr);

// Serves the requests of one accepted connection until it ends, then closes it.
void serve_connection(const std::shared_ptr<WebServer>& server, int connection_fd);

}  // namespace velmora::harness
