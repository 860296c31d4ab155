// The node owner's rules for jobs (policy.json), read anew for every job: refusing rules
// (agent list, absolute project folder, allowed roots) and tightening rules (denied
// tools, forced sandbox, approval floor, time cap) that adjust a copy and add notes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/proto/job.h"
#include "core/proto/node_policy.h"

namespace velmora::node {

using proto::NodePolicy;

// read, write, edit, multiedit, glob, grep, shell, ssh, webfetch, todo, task.
const std::vector<std::string>& default_tool_set();

std::string policy_path(const std::string& home);
Result<NodePolicy> load_policy(const std::string& home);
Status validate_policy(const NodePolicy& policy);
// Pretty two-blank form without a final line break.
std::string policy_pretty_json(const NodePolicy& policy);

struct AdjustedJob {
  proto::JobSpec job;
  std::vector<std::string> notes;
};
// The refusal text (without the "refused by this node's policy: " wrapper), or the job
// as the policy adjusts it with its notes.
Result<AdjustedJob> check_job_against_policy(const NodePolicy& policy, const std::string& home,
                                             const proto::JobSpec& job);

std::string resolve_job_workspace(const proto::JobSpec& job, const std::string& home);
// The lexical, then canonical (existing part) form used for the roots check.
std::string normalize_for_roots(std::string_view path);
bool is_inside_allowed_roots(std::string_view workspace, const std::vector<std::string>& roots);
std::vector<std::string> filter_denied_tools(const std::vector<std::string>& tools,
                                             const std::vector<std::string>& deny_tools,
                                             bool mcp_denied);

}  // namespace velmora::node
