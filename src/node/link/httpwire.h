// The HTTP long-poll link: the same message texts as the WebSocket link, over ordinary
// requests to the server's base URL (POST /node/connect, POST /node/send, GET /node/poll,
// POST /node/close), each with "Authorization: Bearer {credential}". Sending runs on the
// caller's thread; one poll thread per connected link fills an inbox that recv drains.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/transport.h"
#include "node/link/tls.h"

namespace velmora::node {

struct LongPollOptions {
  std::chrono::milliseconds connect_timeout{10000};
  // No byte for this long fails a connect or send request; polls wait at least
  // wait_seconds + 20 s, so a parked poll never counts as a failure.
  std::chrono::milliseconds read_timeout{40000};
  std::chrono::milliseconds close_limit{2000};  // the whole close request
  int wait_seconds = 20;                        // how long the server may park a poll
};

// A fresh link; it sends nothing until the first send, which opens the connection. A plain
// http link to a host that is not loopback logs a WARN line.
std::shared_ptr<core::Transport> http_transport_new(const std::string& server_url,
                                                    const std::string& credential, TlsConfigPtr tls,
                                                    const LongPollOptions& options = {});

}  // namespace velmora::node
