// The WebSocket link to a server gateway (plain "ws" or TLS "wss"). The session's own
// thread drives it through recv; no thread of its own. An idle recv sleeps in poll() on
// the socket until data or the time-out, so an idle link costs no CPU.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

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

// What a WebSocket link offers beyond core::Transport: a thread that must never wait for
// the server (the one reading a worker's output) may still write its messages itself
// while the link is free, instead of waking another thread to do it. Messages keep one
// order whichever thread writes them. The threads that write to the link and the order of
// the locks they hold meanwhile: node/README.md.
class QuickWrite {
 public:
  // Writes one message without waiting: false only when the link has broken.
  using Post = std::function<bool(std::string_view text)>;

  virtual ~QuickWrite() = default;
  // Runs `fill` with the link to itself when no other thread is using it and every
  // earlier message has been written; false, with `fill` not run, otherwise. Through
  // `post`, `fill` hands over messages that are written at once as far as the socket takes
  // them; the rest waits for the next send or finish_writes on any thread.
  virtual bool try_write_now(const std::function<void(const Post& post)>& fill) = 0;
  // Whether every message handed over has been written; false too, without waiting, while
  // another thread is using the link.
  virtual bool all_written() = 0;
  // Waits, up to the send time-out, until every message handed over has been written; the
  // failure of send when the server does not take them.
  virtual Status finish_writes() = 0;
};

// Opens a link to `url`. "wss" uses `tls` (or the system's store when it is null). A plain
// link to a host that is not loopback logs a WARN line.
// Failures are one lower-case text; URLs inside them carry no user info or query. The link
// is also a QuickWrite.
Result<std::shared_ptr<core::Transport>> ws_connect(const std::string& url, TlsConfigPtr tls,
                                                    const WsOptions& options = {});

}  // namespace velmora::node
