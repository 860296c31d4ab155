// The files the node writes into a run folder for the worker: mcp.json (the agent's MCP
// servers with ${NAME} references resolved from the daemon's environment) and ssh.json
// (the agent's machines, passwords resolved, "~/" expanded).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "core/proto/ssh_server.h"

namespace velmora::node {

using proto::SshServer;

// The expanded value, or the missing variable names (sorted, each once) in `missing`.
struct Expanded {
  Json value;
  std::vector<std::string> missing;
};
Json expand_env_refs(const Json& value, std::vector<std::string>& missing);
Expanded expand_mcp_servers(const Json& servers);
Json build_mcp_json(Json servers);

// "${A}, ${B}" for the failure texts.
std::string format_missing_names(const std::vector<std::string>& names);

std::string expand_home(std::string_view path);
// {"servers": [...], "known_hosts": path}, or the missing password variables.
Expanded build_ssh_config(const std::vector<SshServer>& servers, const std::string& known_hosts);
std::vector<std::string> ssh_key_files(const std::vector<SshServer>& servers);
std::vector<std::pair<std::string, std::string>> ssh_agent_sandbox_warnings(
    const std::vector<SshServer>& servers);
bool any_ssh_agent_auth(const std::vector<SshServer>& servers);

// The error text with "\n\nHint: ..." appended when a known kind of model failure fits.
std::string explain_model_error(std::string_view error);

}  // namespace velmora::node
