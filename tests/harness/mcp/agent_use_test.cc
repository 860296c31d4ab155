// How the agent uses the registry: offered definitions, lookup by full name, the
// permission question with action "mcp" on "server/tool", then the call.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness/mcp/peer_fixture.h"
#include "harness/perm/rules.h"
#include "platform/env.h"

namespace velmora::harness {
namespace {

class ScriptedUi : public AgentUi {
 public:
  explicit ScriptedUi(Approval answer) : answer_(answer) {}
  void text(std::string_view) override {}
  void text_done() override {}
  void tool(std::string_view, std::string_view, const Json&) override {}
  void result(std::string_view, std::string_view, bool, std::string_view) override {}
  void note(std::string_view) override {}
  Approval ask(std::string_view action, std::string_view resource, std::string_view) override {
    asked.push_back(std::string(action) + " " + std::string(resource));
    return answer_;
  }
  std::vector<std::string> asked;

 private:
  Approval answer_;
};

// The router's MCP branch as the agent runs it.
ToolOutput route(McpRegistry& registry, Permissions& permissions, AgentUi& ui,
                 const std::string& name, const Json& input) {
  std::optional<std::string> label = mcp_tool_label(registry, name);
  if (!label) return ToolOutput::error("unknown tool");
  if (std::optional<std::string> denied = request_permission(permissions, "mcp", *label, ui)) {
    return ToolOutput::error(*denied);
  }
  return call_mcp_tool(registry, name, input);
}

TEST(McpAgentUse, DefinitionsLookupPermissionAndCall) {
  platform::ignore_sigpipe();
  testing::TempDir dir;
  Json entry = mcp_test::fake_stdio("plain");
  entry["allowTools"] = Json::array({"read.file"});
  McpRegistry r = mcp_test::load_servers(dir, Json{{"my server", entry}});
  ASSERT_EQ(r.connected.size(), 1u) << to_json_text(r.reports);

  EXPECT_EQ(r.tool_definitions(),
            Json::parse(R"([{"description":"Reads a file","input_schema":{"type":"object",
                "properties":{"path":{"type":"string"}}},"name":"mcp__my_server__read_file"}])"));
  ASSERT_NE(r.find_tool("mcp__my_server__read_file"), nullptr);
  EXPECT_EQ(r.find_tool("mcp__my_server__echo"), nullptr);  // not in allowTools
  EXPECT_EQ(r.reports[0]["full"], Json::array({"mcp__my_server__read_file"}));
  EXPECT_EQ(r.reports[0]["tool_info"],
            Json::parse(R"([{"description":"Reads a file","name":"read.file"}])"));

  Permissions permissions = default_permissions(false);
  ScriptedUi refuse(Approval::kNo);
  ToolOutput denied =
      route(r, permissions, refuse, "mcp__my_server__read_file", Json{{"path", "a"}});
  EXPECT_FALSE(denied.ok);
  EXPECT_EQ(refuse.asked, std::vector<std::string>{"mcp my server/read.file"});

  ScriptedUi allow(Approval::kYes);
  ToolOutput done = route(r, permissions, allow, "mcp__my_server__read_file", Json{{"path", "a"}});
  EXPECT_TRUE(done.ok) << done.text;
  EXPECT_EQ(done.text, "called read.file with {\"path\": \"a\"}\n");
  EXPECT_EQ(allow.asked, std::vector<std::string>{"mcp my server/read.file"});
}

TEST(McpAgentUse, CutNamesThatCoincideReachTheFirstTool) {
  platform::ignore_sigpipe();
  testing::TempDir dir;
  std::string server(60, 'n');
  McpRegistry r = mcp_test::load_servers(dir, Json{{server, mcp_test::fake_stdio("plain")}});
  ASSERT_EQ(r.tool_index.size(), 2u);
  EXPECT_EQ(r.tool_index[0].full_name, r.tool_index[1].full_name);
  EXPECT_EQ(r.tool_index[0].full_name.size(), 64u);
  ToolOutput out = call_mcp_tool(r, r.tool_index[0].full_name, Json::object());
  EXPECT_EQ(out.text, "called read.file with {}\n");
}

}  // namespace
}  // namespace velmora::harness
