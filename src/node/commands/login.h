// `velmora-node login`: redeem a one-time enrolment code for the node's own credential,
// the server's job-signing key and its WebSocket gateways, and prove that a connection
// works (one hello, one answer). A new enrolment is saved before that check, since the code
// is spent; a re-check without enrolment saves only once the check passed. Neither the code
// nor the credential is ever printed or logged.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/settings.h"
#include "node/commands/options.h"
#include "node/link/tls.h"

namespace velmora::node {

struct Enrolment {
  std::string credential;
  std::string server_key;  // empty: the server does not sign jobs
  std::string ws_url;      // comma list of gateways, may be empty
};

// POST {server without trailing "/"}/node/enroll with the code and the node id.
Result<Enrolment> enrol(const std::string& server, const std::string& code,
                        const std::string& node_id, TlsConfigPtr tls);

// Sends a hello over a fresh link and waits up to 10 s for the server's welcome or reject;
// the success text names the protocol range the server speaks.
Result<std::string> check_connection(const core::Settings& settings);

// The whole command. `print` receives standard-output text as soon as it is known, so
// that lines written before a failure reach the user ahead of the error.
Status login_command(const std::string& home, const Options& options,
                     const std::function<void(std::string_view)>& print);

}  // namespace velmora::node
