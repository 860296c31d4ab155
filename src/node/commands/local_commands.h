// The daemon's local commands, which need no network: `policy init|show` and
// `provider set|list`. Each gets the arguments after its command word and the node home,
// appends what it prints to `out` (written only when the command succeeds) and returns
// the error the entry prints as "error: ...". Provider warnings go to standard error.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace velmora::node {

// The error of a `provider set` without its id.
inline constexpr const char* kProviderUsage =
    "usage: velmora-node provider set ID --key K [--key-env VAR]";

Status policy_command(const std::vector<std::string>& args, const std::string& home,
                      std::string& out);
Status provider_command(const std::vector<std::string>& args, const std::string& home,
                        std::string& out);

}  // namespace velmora::node
