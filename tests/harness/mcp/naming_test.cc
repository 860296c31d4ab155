// Server entries, tool naming, result texts and the file-level parts of loading (no
// server is started here).
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "harness/mcp/client.h"
#include "harness/mcp/registry.h"
#include "support/env_guard.h"
#include "support/temp_dir.h"

namespace velmora::harness {
namespace {

TEST(McpTransportKind, Table) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {R"({"type":"SSE","url":"http://h/mcp"})", "sse"},
      {R"({"type":"Streamable-HTTP"})", "http"},
      {R"({"type":"streamable_http"})", "http"},
      {R"({"type":"streamablehttp"})", "http"},
      {R"({"type":"stdio","url":"http://h/sse"})", "stdio"},
      {R"({"type":5,"transport":"sse"})", "sse"},
      {R"({"type":"websocket"})", "stdio"},
      {R"({"type":"websocket","url":"http://h/sse/"})", "sse"},
      {R"({"url":"http://h/SSE"})", "http"},
      {R"({"url":"http://h/sse///"})", "sse"},
      {R"({"url":""})", "http"},
      {R"({"command":"x"})", "stdio"},
      {R"(7)", "stdio"},
  };
  for (const auto& [entry, want] : cases) {
    EXPECT_EQ(mcp_transport_kind(Json::parse(entry)), want) << entry;
  }
}

TEST(McpSeconds, OnlyPositiveIntegersCount) {
  const std::vector<std::pair<const char*, long>> cases = {
      {R"({"connectTimeout":5})", 5},     {R"({"connectTimeout":0})", 30},
      {R"({"connectTimeout":-3})", 30},   {R"({"connectTimeout":2.5})", 30},
      {R"({"connectTimeout":"10"})", 30}, {R"({})", 30},
  };
  for (const auto& [entry, want] : cases) {
    EXPECT_EQ(mcp_seconds(Json::parse(entry), "connectTimeout", 30), std::chrono::seconds(want))
        << entry;
  }
}

TEST(McpFullToolName, SanitisedAndCut) {
  EXPECT_EQ(mcp_full_tool_name("my server", "read.file"), "mcp__my_server__read_file");
  EXPECT_EQ(mcp_full_tool_name("caf\xc3\xa9", "t\xf0\x9f\x98\x80x"), "mcp__caf___t_x");
  EXPECT_EQ(mcp_full_tool_name("a-b_C9", "x"), "mcp__a-b_C9__x");
  std::string cut = mcp_full_tool_name(std::string(40, 's'), std::string(40, 't'));
  EXPECT_EQ(cut.size(), 64u);
  EXPECT_EQ(cut, "mcp__" + std::string(40, 's') + "__" + std::string(17, 't'));
}

TEST(McpAllowTools, KeepsOnlyListedStringNames) {
  std::vector<Json> tools = {Json{{"name", "a"}}, Json{{"name", "b"}}, Json{{"name", 3}},
                             Json{{"title", "x"}}};
  retain_allowed_tools(tools, Json::parse(R"(["b", 3, "zz"])"));
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0]["name"], "b");
  retain_allowed_tools(tools, Json::array());
  EXPECT_TRUE(tools.empty());
}

TEST(McpCallOutput, Table) {
  struct Case {
    const char* result;
    bool ok;
    std::string text;
  };
  const std::vector<Case> cases = {
      {R"({"content":[{"type":"text","text":"a"},{"type":"image","data":"x"}]})", true,
       "a\n[image content omitted]\n"},
      {R"({"content":[{"type":"text"},{"text":"no type"},{"type":"text","text":"b"}]})", true,
       "\nb\n"},
      {R"({"isError":true})", false, ""},
      {R"({"isError":"yes","content":[]})", true, ""},
      {R"({"isError":true,"content":[{"type":"text","text":"bad"}]})", false, "bad\n"},
      {R"("not an object")", true, ""},
  };
  for (const Case& c : cases) {
    ToolOutput got = mcp_call_output(Json::parse(c.result));
    EXPECT_EQ(got.ok, c.ok) << c.result;
    EXPECT_EQ(got.text, c.text) << c.result;
  }
}

TEST(McpCallOutput, LongTextIsCutAtACharacterBoundary) {
  std::string text(29998, 'x');
  text += "\xc3\xa9\xc3\xa9";  // the second é crosses byte 30000
  ToolOutput got = mcp_call_output(Json{{"content", {{{"type", "text"}, {"text", text}}}}});
  EXPECT_EQ(got.text, std::string(29998, 'x') + "\xc3\xa9" + "\n[output truncated]");
}

TEST(McpConfigPath, EnvironmentRules) {
  testing::EnvGuard env;
  env.set("KELM_MCP_CONFIG", "");
  EXPECT_EQ(mcp_config_path(), "");
  env.set("KELM_MCP_CONFIG", "/x/y.json");
  EXPECT_EQ(mcp_config_path(), "/x/y.json");
  env.unset("KELM_MCP_CONFIG");
  env.set("HOME", "/home/u");
  EXPECT_EQ(mcp_config_path(), "/home/u/.config/kelmharness/mcp.json");
  env.unset("HOME");
  EXPECT_EQ(mcp_config_path(), "./.config/kelmharness/mcp.json");
}

TEST(McpConfigSources, ProjectFileNeedsTrust) {
  testing::EnvGuard env;
  env.set("KELM_MCP_CONFIG", "/nowhere/mcp.json");
  testing::TempDir root;
  EXPECT_EQ(mcp_config_sources(root.path(), false), std::vector<std::string>{"/nowhere/mcp.json"});
  std::ofstream(root.file("kelmharness.json")) << "{}";
  EXPECT_EQ(mcp_config_sources(root.path(), false), std::vector<std::string>{"/nowhere/mcp.json"});
  EXPECT_EQ(mcp_config_sources(root.path(), true),
            (std::vector<std::string>{"/nowhere/mcp.json", root.file("kelmharness.json")}));
}

TEST(McpLoad, FileLevelProblemsBecomeNotesAndReports) {
  testing::TempDir dir;
  std::ofstream(dir.file("bad.json")) << "{not json";
  std::ofstream(dir.file("servers.json")) << R"({"mcpServers":{
      "b-off":{"command":"x","disabled":true},
      "c-yes":{"url":"http://127.0.0.1:1/sse","disabled":"yes","connectTimeout":1},
      "a-nocmd":{"args":["x"]},
      "d-nourl":{"type":"http"},
      "e-spawn":{"command":"/nonexistent/mcp-server"}}})";
  std::ofstream(dir.file("array.json")) << "[1,2]";
  McpRegistry r = load_mcp_servers({dir.file("missing.json"), dir.file("bad.json"),
                                    dir.file("array.json"), dir.file("servers.json")});
  EXPECT_TRUE(r.connected.empty());
  ASSERT_EQ(r.reports.size(), 5u);
  EXPECT_EQ(
      to_json_text(r.reports[0]),
      R"({"message":"missing \"command\"","name":"a-nocmd","state":"error","tools":[],"transport":"stdio"})");
  EXPECT_EQ(
      to_json_text(r.reports[1]),
      R"({"message":"disabled","name":"b-off","state":"disabled","tools":[],"transport":"stdio"})");
  EXPECT_EQ(r.reports[2]["state"], "error");
  EXPECT_EQ(r.reports[2]["transport"], "sse");
  EXPECT_EQ(r.reports[3]["message"], "missing \"url\"");
  EXPECT_EQ(r.reports[4]["message"], "spawn /nonexistent/mcp-server: No such file or directory");
  ASSERT_EQ(r.notes.size(), 5u);
  EXPECT_EQ(r.notes[0], "invalid JSON in " + dir.file("bad.json"));
  EXPECT_EQ(r.notes[1], "a-nocmd: missing \"command\"");
  EXPECT_EQ(r.notes[2].rfind("c-yes: ", 0), 0u);
  EXPECT_EQ(r.notes[4], "e-spawn: spawn /nonexistent/mcp-server: No such file or directory");
}

TEST(McpRegistryCalls, UnknownNamesAndMissingServers) {
  McpRegistry r;
  r.notes = {"x: boom", "y: 0 tools"};
  EXPECT_EQ(call_mcp_tool(r, "mcp__x__t", Json()).text, "unknown MCP tool");
  ToolOutput out = call_mcp_server_tool(r, "x", "t", Json());
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.text,
            "the MCP server 'x' has no tool 't' (or could not be reached: x: boom; y: 0 tools)");
  EXPECT_FALSE(mcp_tool_label(r, "mcp__x__t"));
  EXPECT_EQ(r.tool_definitions(), Json::array());
}

}  // namespace
}  // namespace velmora::harness
