// The WebSocket link to a server gateway (plain "ws" or TLS "wss"). The session's own
// thread drives it through recv; no thread of its own. An idle recv sleeps in poll() on
// the socket until data or the time-out, so an idle link costs no CPU.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/result.h"
#include "core/transport.h"
#include "node/link/tls.h"

namespace velmora::node {

struct WsOptions {
  std::chrono::milliseconds connect_timeout{10000};    // TCP connection
  std::chrono::milliseconds handshake_timeout{10000};  // TLS and WebSocket opening handshake
  std::chrono::milliseconds send_timeout{20000};       // a server that takes no data
  // The server URL the gateway was announced for: a plain "ws" gateway of an "https"
  // server is refused, since the credential would travel in clear.
  std::string server_url;
};

// Opens a link to `url`. "wss" uses `tls` (or the system's store when it is null). A plain
// link to a host that is not loopback logs a WARN line.
// Failures are one lower-case text; URLs inside them carry no user info or query.
Result<std::shared_ptr<core::Transport>> ws_connect(const std::string& url, TlsConfigPtr tls,
                                                    const WsOptions& options = {});

}  // namespace velmora::node
