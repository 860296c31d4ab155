// policy.json: reading and validation, the folder rules and how a job is refused or
// tightened.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "node/store/policy.h"
#include "support/temp_dir.h"

namespace velmora::node {
namespace {

using Tools = std::vector<std::string>;

// Exercises the node policy: load_policy reads policy.json from a home folder, returns the
// defaults when the file is absent, and refuses malformed JSON with a path-prefixed error and bad
// values with fixed messages. check_job_against_policy then resolves the job's workspace and
// confines it to the allowed roots after folding dots and following symlinks. It also filters
// tools and MCP servers and tightens the sandbox, approval and timeout, returning an adjusted copy
// plus one note per rule that changed something. The helper real resolves symlinks in a path so
// expected folders match the resolved form the policy reports, and falls back to the input when
// realpath fails.
std::string real(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  std::string out = resolved ? resolved : path;
  ::free(resolved);
  return out;
}

// Each test gets a fresh temporary home; write_policy stores policy.json there, and job builds a
// job for agent 'agent' with run id r1 and one MCP server, fs, so tests can see whether servers
// get cleared.
class PolicyTest : public ::testing::Test {
 protected:
  std::string home() const { return home_.path(); }
  void write_policy(const std::string& text) const {
    ASSERT_TRUE(write_file_atomic(policy_path(home()), text));
  }
  proto::JobSpec job() const {
    proto::JobSpec j;
    j.run_id = "r1";
    j.spec.id = "agent";
    j.spec.mcp_servers = Json::parse(R"({"fs": {"command": "x"}})");
    return j;
  }
  testing::TempDir home_;
};

TEST_F(PolicyTest, LoadAndValidate) {
  const std::string path = policy_path(home());
  EXPECT_EQ(path, home() + "/policy.json");
  // A home without policy.json is not an error: loading succeeds with the default policy.
  Result<NodePolicy> missing = load_policy(home());
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, proto::default_node_policy());

  // error_prefix chooses how a case is judged: empty means the text must load and pass check;
  // ending in a space means a parse failure whose message starts with that prefix and goes on with
  // parser detail; anything else must equal the whole error.
  struct Case {
    std::string text;
    std::string error_prefix;  // empty: loads
    std::function<void(const NodePolicy&)> check;
  };
  // Surrounding whitespace and unknown keys such as colour are accepted. Blank text, a leading
  // byte order mark, trailing text, duplicate keys, negative or fractional timeouts and wrong
  // types all fail to parse. Values are checked by exact spelling, so 'Ask', 'docker' and 'Shell'
  // are refused. When both min_approval and force_sandbox are bad, the min_approval message is
  // reported, and in deny_tools the first unknown name is the one named.
  const std::vector<Case> cases = {
      {"{}", "", [](const NodePolicy& p) { EXPECT_EQ(p, proto::default_node_policy()); }},
      {" {\"max_timeout_secs\": 600, \"colour\": \"red\"}\r\n\t", "",
       [](const NodePolicy& p) { EXPECT_EQ(p.max_timeout_secs, 600u); }},
      {"{\"deny_tools\": [\"read\", \"mcp\"], \"min_approval\": \"deny\", "
       "\"force_sandbox\": \"bwrap\", \"allowed_agents\": [\"a\"], "
       "\"allowed_workspace_roots\": [\"/w\"]}",
       "",
       [](const NodePolicy& p) {
         EXPECT_EQ(p.deny_tools, (Tools{"read", "mcp"}));
         EXPECT_EQ(p.allowed_workspace_roots, (Tools{"/w"}));
       }},
      {"   \n", path + ": ", nullptr},
      {"\xEF\xBB\xBF{}", path + ": ", nullptr},
      {"{} x", path + ": ", nullptr},
      {"{\"deny_tools\": [], \"deny_tools\": []}", path + ": ", nullptr},
      {"{\"max_timeout_secs\": -1}", path + ": ", nullptr},
      {"{\"max_timeout_secs\": 1.5}", path + ": ", nullptr},
      {"{\"deny_tools\": \"shell\"}", path + ": ", nullptr},
      {"{\"force_sandbox\": null}", path + ": ", nullptr},
      {"{\"min_approval\": \"Ask\"}", "policy: min_approval must be auto, ask or deny", nullptr},
      {"{\"min_approval\": \"Ask\", \"force_sandbox\": \"docker\"}",
       "policy: min_approval must be auto, ask or deny", nullptr},
      {"{\"force_sandbox\": \"docker\"}", "policy: force_sandbox must be empty or bwrap", nullptr},
      {"{\"deny_tools\": [\"read\", \"Shell\", \"nope\"]}",
       "policy: unknown tool 'Shell' in deny_tools", nullptr},
  };
  for (const Case& c : cases) {
    write_policy(c.text);
    Result<NodePolicy> loaded = load_policy(home());
    if (c.error_prefix.empty()) {
      ASSERT_TRUE(loaded) << c.text << ": " << loaded.error();
      c.check(*loaded);
    } else if (c.error_prefix.back() == ' ') {
      ASSERT_FALSE(loaded) << c.text;
      EXPECT_EQ(loaded.error().rfind(c.error_prefix, 0), 0u) << loaded.error();
      // Requiring more than the prefix proves a reason was actually appended.
      EXPECT_GT(loaded.error().size(), c.error_prefix.size()) << c.text;
    } else {
      ASSERT_FALSE(loaded) << c.text;
      EXPECT_EQ(loaded.error(), c.error_prefix) << c.text;
    }
  }

  // Replacing the file with a folder of the same name makes reading fail, and the error is the
  // path followed by the system text.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_TRUE(create_directories(path));
  Result<NodePolicy> unreadable = load_policy(home());
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(), path + ": Is a directory");
}

// The pretty form has two-space indents, no trailing newline and a fixed, non-alphabetical key
// order, so this string pins the formatting and the field order together.
TEST(PolicyText, PrettyFormOfTheDefaults) {
  EXPECT_EQ(policy_pretty_json(proto::default_node_policy()),
            "{\n"
            "  \"allowed_workspace_roots\": [],\n"
            "  \"deny_tools\": [],\n"
            "  \"force_sandbox\": \"\",\n"
            "  \"min_approval\": \"auto\",\n"
            "  \"max_timeout_secs\": 0,\n"
            "  \"allowed_agents\": []\n"
            "}");
}

TEST_F(PolicyTest, WorkspaceResolution) {
  proto::JobSpec j = job();
  // With no folder in the job or the agent spec, the workspace is workspaces/<agent id> under the
  // home.
  EXPECT_EQ(resolve_job_workspace(j, home()), home() + "/workspaces/agent");
  // The agent's folder is used after surrounding whitespace is trimmed.
  j.spec.workspace = "  /agent/folder \n";
  EXPECT_EQ(resolve_job_workspace(j, home()), "/agent/folder");
  // A job folder that is blank after trimming falls back to the agent's folder, while a non-blank
  // one takes precedence over it.
  j.workspace = " ";
  EXPECT_EQ(resolve_job_workspace(j, home()), "/agent/folder");
  j.workspace = "\t/job/folder ";
  EXPECT_EQ(resolve_job_workspace(j, home()), "/job/folder");
}

TEST_F(PolicyTest, RootsCompareNormalisedWholeComponents) {
  // Expected paths are built on the resolved home so they match the symlink-resolved paths the
  // policy compares.
  const std::string h = real(home());
  ASSERT_TRUE(create_directories(h + "/work/inside"));
  ASSERT_TRUE(create_directories(h + "/outside"));
  // work/escape leads outside the root and alias leads to work, so cases can check that links are
  // followed both in the workspace and in the roots.
  ASSERT_EQ(::symlink((h + "/outside").c_str(), (h + "/work/escape").c_str()), 0);
  ASSERT_EQ(::symlink((h + "/work").c_str(), (h + "/alias").c_str()), 0);
  struct Case {
    std::string workspace;
    std::vector<std::string> roots;
    bool inside;
  };
  // A workspace is inside when it equals a root or sits below it by whole components, after dots
  // and doubled slashes are folded and existing links are followed. workshop is not inside work,
  // escape is not inside because it leads to outside, and folders that do not exist yet, such as
  // new/deeper, still count. One matching root is enough, '/' admits everything, '..' above '/'
  // stays at '/', and an empty root list admits nothing.
  const std::vector<Case> cases = {
      {h + "/work", {h + "/work"}, true},
      {h + "/work/new/deeper", {h + "/work"}, true},
      {h + "/work/./inside//x", {h + "/work/"}, true},
      {h + "/work/inside", {h + "/./work/."}, true},
      {h + "/alias/inside", {h + "/work"}, true},
      {h + "/work/inside", {h + "/alias"}, true},
      {h + "/work/../outside", {h + "/work"}, false},
      {h + "/work/inside/../../outside/x", {h + "/work"}, false},
      {h + "/workshop", {h + "/work"}, false},
      {h + "/work/escape", {h + "/work"}, false},
      {h + "/work/escape/new", {h + "/work"}, false},
      {h + "/outside", {h + "/nope", h + "/outside"}, true},
      {"/anything/at/all", {"/"}, true},
      {"/../../etc", {"/etc"}, true},
      {h + "/work", {}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_inside_allowed_roots(c.workspace, c.roots), c.inside) << c.workspace;
  }
  // The escape link is followed to outside, new/.. cancels, and x is appended, giving outside/x.
  EXPECT_EQ(normalize_for_roots(h + "/work/escape/new/../x"), h + "/outside/x");
  // '..' at the root is dropped, '.' removed and the trailing slash trimmed: /../a/./b/ becomes
  // /a/b.
  EXPECT_EQ(normalize_for_roots("/../a/./b/"), "/a/b");
}

// The tool list and the notes a case expects after the policy is applied.
struct Expected {
  Tools tools;
  std::vector<std::string> notes;
};

TEST_F(PolicyTest, ToolRules) {
  // The default set is pinned in order because the expanded lists below are built from it.
  const Tools defaults = default_tool_set();
  ASSERT_EQ(defaults, (Tools{"read", "write", "edit", "multiedit", "glob", "grep", "shell", "ssh",
                             "webfetch", "todo", "task"}));
  Tools without_shell = defaults;
  std::erase(without_shell, "shell");
  Tools without_shell_plus_mcp = without_shell;
  // mcp__* stands for every MCP tool; it joins an expanded list only while mcp itself is not
  // denied.
  without_shell_plus_mcp.push_back("mcp__*");

  struct Case {
    std::string name;
    Tools deny;
    Tools agent_tools;
    Expected expected;
    bool mcp_cleared;
  };
  const std::string deny_shell = "this node denies the tools shell";
  const std::string deny_all =
      "this node denies the tools read, write, edit, multiedit, glob, grep, shell, ssh, "
      "webfetch, todo, task";
  const std::vector<Case> cases = {
      {"no deny list", {}, {}, {{}, {}}, false},
      {"default set minus shell keeps MCP",
       {"shell"},
       {},
       {without_shell_plus_mcp, {deny_shell}},
       false},
      {"mcp denied", {"mcp"}, {}, {defaults, {"this node denies the tools mcp"}}, true},
      {"untouched list", {"shell"}, {"read", "grep"}, {{"read", "grep"}, {}}, false},
      {"explicit denied names go",
       {"shell", "ssh"},
       {"shell", "read", "ssh"},
       {{"read"}, {"this node denies the tools shell, ssh"}},
       false},
      {"everything denied", defaults, {"read"}, {{"todo"}, {deny_all}}, false},
      {"every default tool denied, MCP kept", defaults, {}, {{"mcp__*"}, {deny_all}}, false},
      {"all denied",
       [&] {
         Tools t = defaults;
         t.push_back("mcp");
         return t;
       }(),
       {},
       {{"todo"}, {deny_all + ", mcp"}},
       true},
      {"pattern cannot bring a denied tool back",
       {"grep"},
       {"gr*", "mcp__*"},
       {{"mcp__*"}, {"this node denies the tools grep"}},
       false},
      {"star expands", {"shell"}, {"*"}, {without_shell_plus_mcp, {deny_shell}}, false},
      {"star under mcp denial",
       {"mcp"},
       {"*"},
       {defaults, {"this node denies the tools mcp"}},
       true},
      {"patterns away from the deny list stay",
       {"shell"},
       {"re*", "mcp__fs*"},
       {{"re*", "mcp__fs*"}, {}},
       false},
      {"mcp patterns and names go under mcp denial",
       {"mcp"},
       {"read", "mcp__fs*", "mcp__x__y"},
       {{"read"}, {"this node denies the tools mcp"}},
       true},
      {"s* keeps the other s tools", {"shell"}, {"s*"}, {{"ssh"}, {deny_shell}}, false},
  };
  for (const Case& c : cases) {
    // Only deny_tools is set, so these cases isolate tool filtering from the other rules.
    NodePolicy policy;
    policy.deny_tools = c.deny;
    proto::JobSpec j = job();
    j.spec.tools = c.agent_tools;
    Result<AdjustedJob> adjusted = check_job_against_policy(policy, home(), j);
    ASSERT_TRUE(adjusted) << c.name << ": " << adjusted.error();
    EXPECT_EQ(adjusted->job.spec.tools, c.expected.tools) << c.name;
    EXPECT_EQ(adjusted->notes, c.expected.notes) << c.name;
    // The fixture's one MCP server is removed only under mcp denial.
    EXPECT_EQ(adjusted->job.spec.mcp_servers.empty(), c.mcp_cleared) << c.name;
  }
}

// The first case shows the fixture's spec starts at sandbox none, approval ask and 900 s, so the
// other cases change one rule or field at a time.
TEST_F(PolicyTest, TighteningRulesAndTheirNotes) {
  struct Case {
    std::string name;
    std::function<void(NodePolicy&)> policy;
    std::function<void(proto::AgentSpec&)> agent;
    std::string sandbox;
    std::string approval;
    std::uint64_t timeout;
    std::vector<std::string> notes;
  };
  // Approval runs auto, ask, deny, with an empty string counted strictest, so a floor raises a
  // weaker mode and leaves an equal or stricter one alone. The timeout cap lowers longer runs but
  // keeps shorter ones and 0. A forced sandbox adds a note only when it changes the value. With
  // every rule set, notes follow the order tools, sandbox, approval, timeout.
  const std::vector<Case> cases = {
      {"defaults change nothing",
       [](NodePolicy&) {},
       [](proto::AgentSpec&) {},
       "none",
       "ask",
       900,
       {}},
      {"forced sandbox",
       [](NodePolicy& p) { p.force_sandbox = "bwrap"; },
       [](proto::AgentSpec&) {},
       "bwrap",
       "ask",
       900,
       {"this node forces the bwrap sandbox"}},
      {"sandbox already forced",
       [](NodePolicy& p) { p.force_sandbox = "bwrap"; },
       [](proto::AgentSpec& a) { a.sandbox = "bwrap"; },
       "bwrap",
       "ask",
       900,
       {}},
      {"approval raised",
       [](NodePolicy& p) { p.min_approval = "ask"; },
       [](proto::AgentSpec& a) { a.approval = "auto"; },
       "none",
       "ask",
       900,
       {"this node requires approval mode 'ask' or stricter (the job asked for 'auto')"}},
      {"deny floor",
       [](NodePolicy& p) { p.min_approval = "deny"; },
       [](proto::AgentSpec&) {},
       "none",
       "deny",
       900,
       {"this node requires approval mode 'deny' or stricter (the job asked for 'ask')"}},
      {"empty approval is strictest",
       [](NodePolicy& p) { p.min_approval = "deny"; },
       [](proto::AgentSpec& a) { a.approval = ""; },
       "none",
       "",
       900,
       {}},
      {"deny never lowered",
       [](NodePolicy& p) { p.min_approval = "ask"; },
       [](proto::AgentSpec& a) { a.approval = "deny"; },
       "none",
       "deny",
       900,
       {}},
      {"time cap",
       [](NodePolicy& p) { p.max_timeout_secs = 600; },
       [](proto::AgentSpec&) {},
       "none",
       "ask",
       600,
       {"this node limits runs to 600 s"}},
      {"shorter time stays",
       [](NodePolicy& p) { p.max_timeout_secs = 600; },
       [](proto::AgentSpec& a) { a.timeout_secs = 300; },
       "none",
       "ask",
       300,
       {}},
      {"zero time stays",
       [](NodePolicy& p) { p.max_timeout_secs = 600; },
       [](proto::AgentSpec& a) { a.timeout_secs = 0; },
       "none",
       "ask",
       0,
       {}},
      {"all rules in order",
       [](NodePolicy& p) {
         p.deny_tools = {"ssh"};
         p.force_sandbox = "bwrap";
         p.min_approval = "deny";
         p.max_timeout_secs = 60;
       },
       [](proto::AgentSpec& a) {
         a.tools = {"ssh", "read"};
       },
       "bwrap",
       "deny",
       60,
       {"this node denies the tools ssh", "this node forces the bwrap sandbox",
        "this node requires approval mode 'deny' or stricter (the job asked for 'ask')",
        "this node limits runs to 60 s"}},
  };
  for (const Case& c : cases) {
    NodePolicy policy;
    c.policy(policy);
    proto::JobSpec j = job();
    c.agent(j.spec);
    // The copy confirms the job passed in is left as it was; only the returned job carries the
    // changes.
    const proto::JobSpec before = j;
    Result<AdjustedJob> adjusted = check_job_against_policy(policy, home(), j);
    ASSERT_TRUE(adjusted) << c.name << ": " << adjusted.error();
    EXPECT_EQ(j, before) << c.name;
    EXPECT_EQ(adjusted->job.spec.sandbox, c.sandbox) << c.name;
    EXPECT_EQ(adjusted->job.spec.approval, c.approval) << c.name;
    EXPECT_EQ(adjusted->job.spec.timeout_secs, c.timeout) << c.name;
    EXPECT_EQ(adjusted->notes, c.notes) << c.name;
    // Tightening never alters the job's workspace.
    EXPECT_EQ(adjusted->job.workspace, j.workspace) << c.name;
  }
}

TEST_F(PolicyTest, RefusalsInRuleOrder) {
  const std::string h = real(home());
  ASSERT_TRUE(create_directories(h + "/workspaces"));
  ASSERT_TRUE(create_directories(h + "/secret"));
  // workspaces/link leads to secret, so a folder can leave the default root through a link.
  ASSERT_EQ(::symlink((h + "/secret").c_str(), (h + "/workspaces/link").c_str()), 0);
  struct Case {
    std::string name;
    std::function<void(NodePolicy&)> policy;
    std::optional<std::string> workspace;
    std::string refusal;  // empty: accepted
  };
  // Each refusal is the first rule that fails: an unlisted agent is refused although its folder is
  // relative too, so the agent check runs before the folder checks. Folders are trimmed and must
  // be absolute. The refusal shows the folder resolved through '..' and the link, but lists the
  // roots as written, with the default root spelled from the unresolved home. '/nowhere/ab' is not
  // under '/nowhere/a', and a listed root is compared after resolving, so a path through the link
  // into secret is accepted.
  const std::vector<Case> cases = {
      {"default root", [](NodePolicy&) {}, std::nullopt, ""},
      {"trimmed absolute folder", [](NodePolicy&) {}, "  " + home() + "/workspaces/p  ", ""},
      {"agent not listed", [](NodePolicy& p) { p.allowed_agents = {"other"}; }, "proj",
       "agent 'agent' is not allowed to run on this node"},
      {"agent listed",
       [](NodePolicy& p) {
         p.allowed_agents = {"other", "agent"};
       },
       std::nullopt, ""},
      {"relative folder", [](NodePolicy&) {}, " proj ",
       "the project folder 'proj' must be an absolute path"},
      {"dot-dot out of the default root", [](NodePolicy&) {}, home() + "/workspaces/../secret/x",
       "the folder " + h + "/secret/x is outside the folders this node allows (" + home() +
           "/workspaces)"},
      {"link out of the default root", [](NodePolicy&) {}, home() + "/workspaces/link",
       "the folder " + h + "/secret is outside the folders this node allows (" + home() +
           "/workspaces)"},
      {"roots as written",
       [&](NodePolicy& p) {
         p.allowed_workspace_roots = {"/nowhere/a", h + "/workspaces"};
       },
       "/nowhere/ab",
       "the folder /nowhere/ab is outside the folders this node allows (/nowhere/a, " + h +
           "/workspaces)"},
      {"listed root", [&](NodePolicy& p) { p.allowed_workspace_roots = {h + "/secret"}; },
       home() + "/workspaces/link/deep", ""},
  };
  for (const Case& c : cases) {
    NodePolicy policy;
    c.policy(policy);
    proto::JobSpec j = job();
    // std::nullopt leaves the job without its own folder, so the default root under the home
    // applies.
    j.workspace = c.workspace;
    Result<AdjustedJob> adjusted = check_job_against_policy(policy, home(), j);
    if (c.refusal.empty()) {
      EXPECT_TRUE(adjusted) << c.name << ": " << adjusted.error();
    } else {
      ASSERT_FALSE(adjusted) << c.name;
      EXPECT_EQ(adjusted.error(), c.refusal) << c.name;
    }
  }
}

}  // namespace
}  // namespace velmora::node
