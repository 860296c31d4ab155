// Tool calls the server asks for directly: a shell command in the node's scratch folder,
// or one of the worker's two MCP modes with a request file. Every failure is reported in
// the result; nothing here throws or fails otherwise.
//
// A command passes the permission gate a job's shell tool passes (the default rules, the
// scratch folder as the workspace root) under the approval mode the node's policy sets
// (min_approval): "auto" refuses only what a deny rule names; "ask" and "deny" run only
// what the rules allow outright, since nobody can be asked about a call from the server.
// A policy that denies the shell tool refuses every command.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"
#include "core/perm/confinement/line_profile.h"
#include "core/proto/tool_spec.h"

namespace velmora::node {

struct ToolCallResult {
  bool ok = false;
  std::string text;
  bool refused = false;  // the call did not run: the text is the refusal
};

ToolCallResult run_tool_call(const proto::ToolSpec& spec, const std::string& home);
// Whether the node lets a command run. Reads policy.json of `home` anew.
struct CommandPermit {
  // Nothing when it may run, else the refusal: one sentence beginning "refused" that names
  // the command and the reason.
  std::optional<std::string> refusal;
  // The confinement it runs in (core/perm/confinement/confinement_profile.h): read-only when the
  // built-in rules alone allowed it; unconfined when only auto-approval let it through.
  perm::LineProfile profile = {};
};
CommandPermit command_call_permit(const std::string& command, const std::string& home);
// Runs the command in `folder`, confined in `profile` where this machine can: a confined
// one reaches only what its profile grants (the folder is its workspace and its home),
// says so at the end of its output, and leaves nothing running.
ToolCallResult run_command(const std::string& command, const std::string& folder,
                           std::uint64_t limit_secs, const perm::LineProfile& profile);
ToolCallResult mcp_call(const Json& mcp, const std::string& tmp_dir, std::uint64_t limit_secs);
ToolCallResult mcp_check(const Json& mcp, const std::string& tmp_dir, std::uint64_t limit_secs);
// The PATH children get: ours when set and valid text, else a fixed system default.
std::string child_path_value();

}  // namespace velmora::node
