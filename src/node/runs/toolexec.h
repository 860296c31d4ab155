// Tool calls the server asks for directly: a shell command in the node's scratch folder,
// or one of the worker's two MCP modes with a request file. Every failure is reported in
// the result; nothing here throws or fails otherwise.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/json.h"
#include "core/proto/tool_spec.h"

namespace velmora::node {

struct ToolCallResult {
  bool ok = false;
  std::string text;
};

ToolCallResult run_tool_call(const proto::ToolSpec& spec, const std::string& home);
ToolCallResult run_command(const std::string& command, const std::string& folder,
                           std::uint64_t limit_secs);
ToolCallResult mcp_call(const Json& mcp, const std::string& tmp_dir, std::uint64_t limit_secs);
ToolCallResult mcp_check(const Json& mcp, const std::string& tmp_dir, std::uint64_t limit_secs);
// The PATH children get: ours when set and valid text, else a fixed system default.
std::string child_path_value();

}  // namespace velmora::node
