// Opening a link to the server: the WebSocket gateways the server announced, tried from a
// random start, then the HTTP long-poll link as the last resort. Also the small random
// source and the reconnection back-off of the connection loop, as pure functions.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/settings.h"
#include "core/transport.h"
#include "node/link/tls.h"

namespace velmora::node {

// The system time (seconds XOR nanoseconds in 100 ns steps) mixed with the process id.
// Recomputed on every call; good enough to spread reconnections, never for secrets.
std::uint64_t time_pid_seed();

// One xorshift64 step (shifts 13, 7, 17).
std::uint64_t xorshift64(std::uint64_t x);

// xorshift64 of a fresh time_pid_seed.
std::uint64_t random_number();

// The back-off range after `attempt` consecutive short or failed connections: 1000 ms
// doubled per attempt up to 64000 ms, limited to 60000 ms.
std::uint64_t backoff_cap_ms(std::uint32_t attempt);

// 500 ms plus `random` modulo the cap: 500..1499 ms after no failure, up to 500..60499.
std::uint64_t backoff_delay_ms(std::uint32_t attempt, std::uint64_t random);

// The gateway list of `ws_url`: split at ",", trimmed, empty pieces dropped.
std::vector<std::string> split_gateways(const std::string& ws_url);

// A WebSocket link to the first gateway that answers (starting at a random one, each
// tried once, a WARN line for each failure), else a long-poll link to `server`, which
// connects on its first send. Never fails. `address`, when given, receives the address of
// the link in use as logs may show it (a token in its query is not shown).
std::shared_ptr<core::Transport> connect_transport(const core::Settings& settings, TlsConfigPtr tls,
                                                   std::string* address = nullptr);

}  // namespace velmora::node
