// NodePolicy: the node owner's limits on what jobs may do on this machine (policy.json).
// Every key is optional and takes the default's value; object or array form. The checks
// that apply a policy, and its validation, live with job intake.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/strict_json.h"
#include "base/strict_json_writer.h"

namespace velmora::proto {

struct NodePolicy {
  std::vector<std::string> allowed_workspace_roots;  // empty: only <home>/workspaces
  std::vector<std::string> deny_tools;
  std::string force_sandbox;                // "" or "bwrap"
  std::string min_approval = "auto";        // "auto", "ask" or "deny"
  std::uint64_t max_timeout_secs = 0;       // 0: no cap
  std::vector<std::string> allowed_agents;  // empty: every agent

  bool operator==(const NodePolicy&) const = default;
};

// The policy of a node whose owner has written none; a fresh value for each call.
NodePolicy default_node_policy();

// One policy from a parsed value, whose texts it takes.
Result<NodePolicy> read_node_policy(StrictValue&& value);
// A whole text; empty or white-space-only text is an error.
Result<NodePolicy> parse_node_policy(std::string_view text);

// Appends the policy as one object with its six keys in declaration order (pass a pretty
// writer for the file form).
void write_node_policy(JsonWriter& writer, const NodePolicy& policy);

}  // namespace velmora::proto
