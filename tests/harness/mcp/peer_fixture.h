// Shared helpers for tests against fake MCP servers in tests/peers.
#pragma once

#include <fstream>
#include <string>

#include "base/json.h"
#include "harness/mcp/registry.h"
#include "support/temp_dir.h"

namespace velmora::harness::mcp_test {

inline std::string peer(const std::string& name) {
  return std::string(VELMORA_SOURCE_DIR) + "/tests/peers/" + name;
}

// A stdio entry running the fake server in the given mode.
inline Json fake_stdio(const std::string& mode, int connect_timeout = 10,
                       const std::string& extra_arg = "") {
  Json args = Json::array({peer("mcp_fake_stdio.py"), mode});
  if (!extra_arg.empty()) args.push_back(extra_arg);
  return Json{{"command", "/usr/bin/python3"},
              {"args", args},
              {"connectTimeout", connect_timeout},
              {"timeout", connect_timeout}};
}

// Loads a registry from one file holding {"mcpServers": servers}.
inline McpRegistry load_servers(const testing::TempDir& dir, const Json& servers) {
  std::string path = dir.file("mcp.json");
  std::ofstream(path) << to_json_text(Json{{"mcpServers", servers}});
  return load_mcp_servers({path});
}

}  // namespace velmora::harness::mcp_test
