/*
 * Loads and checks the node's policy.json and applies it to incoming jobs.
 * check_job_against_policy refuses a job whose agent or project folder the policy does not allow;
 * otherwise it returns a copy with tools, sandbox, approval and timeout tightened, plus a note for
 * each change. Folder checks compare whole path components after a lexical clean-up and after
 * resolving links in the part of the path that exists. Tool filtering first expands "*" prefix
 * patterns, so that a pattern cannot bring back a denied tool.
 */
#include "node/store/policy.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "base/file_io.h"
#include "base/strict_json_writer.h"
#include "base/text.h"
#include "base/utf8.h"

namespace velmora::node {
namespace {

constexpr std::string_view kMcpPrefix = "mcp__";
// How a worker tool list names every MCP tool: a trailing "*" matches a prefix.
constexpr std::string_view kAllMcpTools = "mcp__*";

bool contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// substr clamps, so a prefix longer than the text compares unequal: "ab" against "abc" compares
// "ab" with "abc".
bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// A larger rank is stricter; any text other than auto or ask ranks as deny.
int approval_rank(std::string_view approval) {
  if (approval == "auto") return 0;
  if (approval == "ask") return 1;
  return 2;
}

// Empty components from leading, doubled or trailing slashes are dropped ("/a//b/" gives a, b);
// whether the path was absolute is not kept, so callers track it.
std::vector<std::string> split_components(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = path.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    if (end > start) parts.emplace_back(path.substr(start, end - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

// The inverse of split_components; no parts give "/" when absolute and "." when relative.
std::string compose(bool absolute, const std::vector<std::string>& parts) {
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i != 0) out += '/';
    out += parts[i];
  }
  if (out.empty()) out = ".";
  return out;
}

// "." dropped and ".." applied to the components before it, without touching the disk.
std::vector<std::string> lexical_components(std::string_view path) {
  const bool absolute = starts_with(path, "/");
  std::vector<std::string> kept;
  for (std::string& part : split_components(path)) {
    if (part == ".") continue;
    if (part == "..") {
      // A ".." at the root of an absolute path is dropped ("/.." gives no parts); relative
      // "../a/.." keeps just "..".
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!absolute) {
        kept.push_back(std::move(part));  // above a relative start: still meaningful
      }
      continue;
    }
    kept.push_back(std::move(part));
  }
  return kept;
}

bool path_exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// realpath allocates the result itself when given nullptr, so std::free releases it; a path that
// cannot be resolved, such as a missing one, gives nullopt.
std::optional<std::string> canonical(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

// A worker tool entry ending in "*" is a prefix pattern. Those the deny list touches are
// replaced by the default tools they match, so a pattern cannot bring back a denied tool;
// a pattern that also covers MCP tool names keeps them as "mcp__*" (or itself when it is
// already an MCP pattern) for the MCP rule to judge.
std::vector<std::string> expand_patterns(const std::vector<std::string>& tools,
                                         const std::vector<std::string>& deny_tools,
                                         bool mcp_denied) {
  std::vector<std::string> out;
  for (const std::string& entry : tools) {
    if (entry.empty() || entry.back() != '*') {
      out.push_back(entry);
      continue;
    }
    const std::string_view prefix = std::string_view(entry).substr(0, entry.size() - 1);
    const bool mcp_pattern = starts_with(prefix, kMcpPrefix);
    // "m*" and "*" count as covering MCP names too, because their prefix starts "mcp__".
    const bool covers_mcp = mcp_pattern || starts_with(kMcpPrefix, prefix);
    // Example: tools {"s*"} with deny {"shell"}: the prefix "s" touches "shell", so the entry
    // becomes "shell" and "ssh", and filter_denied_tools later drops "shell".
    const bool touches_denied =
        (covers_mcp && mcp_denied) ||
        std::any_of(deny_tools.begin(), deny_tools.end(),
                    [&](const std::string& denied) { return starts_with(denied, prefix); });
    if (!touches_denied) {
      out.push_back(entry);
      continue;
    }
    for (const std::string& tool : default_tool_set()) {
      // Tools already added or listed by name are skipped, so expansion adds no duplicates.
      if (starts_with(tool, prefix) && !contains(out, tool) && !contains(tools, tool)) {
        out.push_back(tool);
      }
    }
    // The MCP part survives as a pattern, which filter_denied_tools drops when MCP is denied.
    if (covers_mcp) out.push_back(mcp_pattern ? entry : std::string(kAllMcpTools));
  }
  return out;
}

}  // namespace

const std::vector<std::string>& default_tool_set() {
  static const std::vector<std::string> tools = {"read",     "write", "edit",  "multiedit",
                                                 "glob",     "grep",  "shell", "ssh",
                                                 "webfetch", "todo",  "task"};
  return tools;
}

std::string policy_path(const std::string& home) { return join_path(home, "policy.json"); }

Result<NodePolicy> load_policy(const std::string& home) {
  const std::string path = policy_path(home);
  struct stat info {};
  // Only a missing file, or a path component that is not a folder, means the defaults; any other
  // stat failure goes on to read_file, which reports it.
  if (::stat(path.c_str(), &info) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
    return proto::default_node_policy();
  }
  Result<std::string> text = read_file(path);
  if (!text) return fail(path + ": " + text.error());
  Result<NodePolicy> policy = proto::parse_node_policy(*text);
  if (!policy) return fail(path + ": " + policy.error());
  Status valid = validate_policy(*policy);
  // The validation error already begins with "policy:", so the path is not added.
  if (!valid) return fail(valid.error());
  return policy;
}

Status validate_policy(const NodePolicy& policy) {
  const std::string& approval = policy.min_approval;
  if (approval != "auto" && approval != "ask" && approval != "deny") {
    return fail("policy: min_approval must be auto, ask or deny");
  }
  if (!policy.force_sandbox.empty() && policy.force_sandbox != "bwrap") {
    return fail("policy: force_sandbox must be empty or bwrap");
  }
  for (const std::string& tool : policy.deny_tools) {
    // "mcp" is accepted as the name that denies every MCP tool.
    if (tool != "mcp" && !contains(default_tool_set(), tool)) {
      return fail("policy: unknown tool '" + tool + "' in deny_tools");
    }
  }
  return {};
}

std::string policy_pretty_json(const NodePolicy& policy) {
  JsonWriter writer(true);
  proto::write_node_policy(writer, policy);
  return writer.take();
}

// The job's own folder wins, then the agent's, then home/workspaces/<agent id>; a value of only
// spaces counts as absent.
std::string resolve_job_workspace(const proto::JobSpec& job, const std::string& home) {
  if (job.workspace) {
    const std::string_view trimmed = trim(*job.workspace);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  const std::string_view agent_folder = trim(job.spec.workspace);
  if (!agent_folder.empty()) return std::string(agent_folder);
  return join_path(join_path(home, "workspaces"), job.spec.id);
}

// Example: "/a/b/../c" where /a exists and /a/c does not: the lexical parts are a, c; "c" is
// peeled off, "/a" is resolved, and "/a/c" comes back with any links in /a resolved.
std::string normalize_for_roots(std::string_view path) {
  const bool absolute = starts_with(path, "/");
  std::vector<std::string> parts = lexical_components(path);
  // Links are resolved in the part that exists; the rest is appended as written.
  std::vector<std::string> missing;
  // Trailing components are peeled off until the remaining prefix exists on disk.
  while (!parts.empty() && !path_exists(compose(absolute, parts))) {
    missing.insert(missing.begin(), parts.back());
    parts.pop_back();
  }
  std::string base = compose(absolute, parts);
  if (std::optional<std::string> real = canonical(base)) base = std::move(*real);
  if (missing.empty()) return base;
  // "." is left only when the current folder could not be resolved, so the result stays relative.
  if (base == ".") return compose(false, missing);
  // Avoids a doubled slash when the base is "/".
  if (base.back() != '/') base += '/';
  return base + compose(false, missing);
}

// Component comparison keeps root "/srv/work" from containing "/srv/workshop"; the path equal to a
// root counts as inside, and an absolute path never matches a relative root.
bool is_inside_allowed_roots(std::string_view workspace, const std::vector<std::string>& roots) {
  const std::string normal = normalize_for_roots(workspace);
  const bool absolute = starts_with(normal, "/");
  const std::vector<std::string> parts = split_components(normal);
  for (const std::string& root : roots) {
    const std::string normal_root = normalize_for_roots(root);
    if (starts_with(normal_root, "/") != absolute) continue;
    const std::vector<std::string> root_parts = split_components(normal_root);
    if (root_parts.size() <= parts.size() &&
        std::equal(root_parts.begin(), root_parts.end(), parts.begin())) {
      return true;
    }
  }
  return false;
}

// After expansion, exact denied names are removed and, when MCP is denied, every "mcp__" name
// including the "mcp__*" pattern.
std::vector<std::string> filter_denied_tools(const std::vector<std::string>& tools,
                                             const std::vector<std::string>& deny_tools,
                                             bool mcp_denied) {
  std::vector<std::string> kept;
  for (std::string& tool : expand_patterns(tools, deny_tools, mcp_denied)) {
    if (contains(deny_tools, tool)) continue;
    if (mcp_denied && starts_with(tool, kMcpPrefix)) continue;
    kept.push_back(std::move(tool));
  }
  return kept;
}

Result<AdjustedJob> check_job_against_policy(const NodePolicy& policy, const std::string& home,
                                             const proto::JobSpec& job) {
  // The job is copied; the caller's job is left unchanged.
  AdjustedJob adjusted{job, {}};
  proto::AgentSpec& agent = adjusted.job.spec;

  if (!policy.allowed_agents.empty() && !contains(policy.allowed_agents, agent.id)) {
    return fail("agent '" + agent.id + "' is not allowed to run on this node");
  }

  const std::string workspace = resolve_job_workspace(job, home);
  // A relative folder is refused before the roots are checked.
  if (!starts_with(workspace, "/")) {
    return fail("the project folder '" + workspace + "' must be an absolute path");
  }

  std::vector<std::string> roots = policy.allowed_workspace_roots;
  // With no roots configured, only home/workspaces is allowed.
  if (roots.empty()) roots.push_back(join_path(home, "workspaces"));
  if (!is_inside_allowed_roots(workspace, roots)) {
    return fail("the folder " + normalize_for_roots(workspace) +
                " is outside the folders this node allows (" + join_texts(roots, ", ") + ")");
  }

  if (!policy.deny_tools.empty()) {
    const bool mcp_denied = contains(policy.deny_tools, "mcp");
    std::vector<std::string> effective = agent.tools;
    // An empty list stands for the default set, so it is written out before filtering.
    if (effective.empty()) {
      effective = default_tool_set();
      // An explicit list would otherwise drop the MCP tools an empty list offers.
      if (!mcp_denied) effective.emplace_back(kAllMcpTools);
    }
    std::vector<std::string> filtered =
        filter_denied_tools(effective, policy.deny_tools, mcp_denied);
    // An empty list would again mean the default set, so one tool is kept instead.
    if (filtered.empty()) filtered.emplace_back("todo");
    if (mcp_denied) agent.mcp_servers = Json::object();
    // A note is added only when the list changed; an empty job list always differs from the
    // filtered one, so it gets the note.
    if (filtered != agent.tools) {
      agent.tools = std::move(filtered);
      adjusted.notes.push_back("this node denies the tools " + join_texts(policy.deny_tools, ", "));
    }
  }

  // An empty force_sandbox leaves the job's sandbox as it is.
  if (!policy.force_sandbox.empty() && policy.force_sandbox != agent.sandbox) {
    agent.sandbox = policy.force_sandbox;
    adjusted.notes.push_back("this node forces the " + policy.force_sandbox + " sandbox");
  }

  // Example: a job asking "auto" (0) under a policy of "ask" (1) is raised to "ask"; the note is
  // written first so that it quotes the job's own value.
  if (approval_rank(agent.approval) < approval_rank(policy.min_approval)) {
    adjusted.notes.push_back("this node requires approval mode '" + policy.min_approval +
                             "' or stricter (the job asked for '" + agent.approval + "')");
    agent.approval = policy.min_approval;
  }

  // A limit of zero means runs have no timeout cap.
  if (policy.max_timeout_secs != 0 && agent.timeout_secs > policy.max_timeout_secs) {
    agent.timeout_secs = policy.max_timeout_secs;
    adjusted.notes.push_back("this node limits runs to " + std::to_string(policy.max_timeout_secs) +
                             " s");
  }
  return adjusted;
}

}  // namespace velmora::node
