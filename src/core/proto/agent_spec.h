// AgentSpec: the agent definition that comes with every job. Read only; every key is
// optional and takes the default record's value; null is refused except for
// `temperature` and `tool_output_limit` (none) and `mcp_servers` (kept as the JSON null).
// The reader trims nothing and checks no text against a list of values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/strict_json.h"
#include "core/proto/ssh_server.h"

namespace velmora::proto {

struct AgentSpec {
  std::string id;
  std::string name;
  std::string description;
  std::string prompt;
  std::string provider = "anthropic";
  std::string model;
  std::vector<std::string> tools;  // empty: the worker's default tool set
  std::uint32_t max_steps = 30;
  std::optional<double> temperature;
  std::optional<std::uint32_t> tool_output_limit;
  std::string reasoning_effort;
  std::uint64_t timeout_secs = 900;
  std::string approval = "ask";
  std::string sandbox = "none";
  bool network = true;
  std::string workspace;
  std::string placement = "local";
  Json mcp_servers = Json::object();
  std::vector<SshServer> ssh_servers;
  bool use_registry = false;
  std::uint64_t created = 0;
  std::uint64_t updated = 0;

  bool operator==(const AgentSpec&) const = default;
};

// A fresh default record for each call.
AgentSpec default_agent_spec();

// Field number of a key (exact bytes): id 0 ... updated 21; 22 for none.
std::size_t agent_spec_field_id(std::string_view key);

// One record from a parsed value (object or array form); its texts are moved out of the
// tree, which the reader takes.
Result<AgentSpec> read_agent_spec(StrictValue&& value);

}  // namespace velmora::proto
