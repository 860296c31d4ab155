// Serve mode of the worker: the access token, the start-up lines, the listener, the shared
// state around the agent, and the accept loop that runs until the process is killed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "harness/options.h"
#include "harness/web/server_state.h"

namespace velmora::harness {

// Everything serve mode settles before the agent exists, so that a refused start (no
// token, no address) leaves nothing behind.
struct ServePlan {
  std::string token;
  bool loopback = true;
  std::optional<SignInCredentials> credentials;
  int listener_fd = -1;
};

// KELM_TOKEN when it holds at least 16 bytes of valid UTF-8, else a fresh random token.
Result<std::string> access_token_from_env();

// True for the exact hosts "127.0.0.1", "localhost" and "::1".
bool is_loopback_host(const std::string& host);

// Token, sign-in and the listener; nothing is written yet.
Result<ServePlan> prepare_serve(const ServeMode& mode);

// The warning for a host other than loopback, the sign-in line and the address lines on
// standard error, with the port the listener was given: written once the server can
// answer, so that a refused start never shows an address.
void announce_serve(const ServeMode& mode, const ServePlan& plan);

// The shared state around the agent, its interface silenced; `rule_files`: what the rule
// files gave when the agent was built, for the pages to show.
std::shared_ptr<WebServer> make_web_server(ServePlan plan, WorkerAgent agent,
                                           const RunOptions& options, const std::string& root,
                                           std::vector<RuleFileReading> rule_files = {});

}  // namespace velmora::harness
