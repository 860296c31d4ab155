// The SSH check (--ssh-check): one login per registered machine, in file order on the
// calling thread, running a fixed identification command; each machine ends as "ok" with
// "SYSTEM · USER@HOST" or "error" with ssh's first meaningful error line and a hint.
//
// A probe is bounded: ssh's own connect time-out, then an overall limit after which the
// probe's whole process tree is killed.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "harness/tools/ssh_config.h"

namespace velmora::harness {

struct SshProbeOptions {
  std::chrono::milliseconds limit{25000};
  std::uint32_t connect_timeout = 8;  // seconds, given to ssh
};

// The ok text, or the failure text, of one login.
Result<std::string> ssh_probe(const SshServer& server, const std::string& known_hosts,
                              const SshProbeOptions& options = {});

// ssh_check_report with other probe bounds.
Json ssh_check_report(const SshConfig& config, const SshProbeOptions& options);

}  // namespace velmora::harness
