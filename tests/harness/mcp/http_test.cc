// The legacy SSE and streamable-HTTP transports against the fake HTTP peer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/http.h"
#include "harness/log.h"
#include "harness/mcp/peer_fixture.h"
#include "platform/env.h"
#include "platform/process.h"

namespace velmora::harness {
namespace {

using mcp_test::load_servers;

class McpHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::ignore_sigpipe();
    platform::ProcessSpec spec;
    spec.argv = {"/usr/bin/python3", mcp_test::peer("mcp_fake_http.py")};
    spec.stdout_mode = platform::Stream::kPipe;
    spec.stdin_mode = platform::Stream::kNull;
    Result<platform::Child> child = platform::spawn_process(spec);
    ASSERT_TRUE(child) << child.error();
    child_ = *child;
    std::string line;
    char c;
    while (::read(child_.stdout_fd, &c, 1) == 1 && c != '\n' && line.size() < 16) line += c;
    ASSERT_FALSE(line.empty()) << "the fake HTTP server did not start";
    base_ = "http://127.0.0.1:" + line;
  }
  void TearDown() override {
    if (child_.pid > 0) platform::kill_process_tree(child_.pid);
    if (child_.stdout_fd >= 0) ::close(child_.stdout_fd);
  }

  Json posts() {
    HttpClient client;
    HttpRequest request;
    request.url = base_ + "/log";
    Result<HttpResponse> response = client.send(request);
    EXPECT_TRUE(response);
    return response ? Json::parse(response->body) : Json::array();
  }

  platform::Child child_;
  std::string base_;
  testing::TempDir dir_;
};

TEST_F(McpHttp, SseStreamsThatConnect) {
  struct Case {
    const char* path;
    const char* post_path;
  };
  const std::vector<Case> cases = {{"/sse", "/messages?sid=1"},
                                   {"/sub/rel/sse", "/sub/rel/post?sid=2"},
                                   {"/split/sse", "/messages?sid=4"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    McpRegistry r =
        load_servers(dir_, Json{{"s", {{"url", base_ + c.path}, {"connectTimeout", 10}}}});
    ASSERT_EQ(r.connected.size(), 1u) << to_json_text(r.reports);
    EXPECT_EQ(r.reports[0]["transport"], "sse");
    ToolOutput out = call_mcp_server_tool(r, "s", "echo", Json{{"x", 2}});
    EXPECT_TRUE(out.ok) << out.text;
    EXPECT_EQ(out.text, "echo {\"x\": 2}\n");
    Json seen = posts();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back()["path"], c.post_path);
  }
}

TEST_F(McpHttp, SseStreamsThatFail) {
  struct Case {
    std::string path;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"/foreign/sse", "SSE endpoint origin does not match"},
      {"/quiet/sse", "SSE stream gave no endpoint event"},
      {"/nothing/sse", "HTTP 404: no such stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    McpRegistry r =
        load_servers(dir_, Json{{"s",
                                 {{"url", base_ + c.path},
                                  {"connectTimeout", 1},
                                  {"headers", {{"Authorization", "Bearer foreign-secret-1"}}}}}});
    ASSERT_EQ(r.reports.size(), 1u);
    EXPECT_EQ(r.reports[0]["state"], "error");
    EXPECT_EQ(r.reports[0]["message"], c.message);
  }
  // The foreign host never saw a POST (nor the token).
  for (const Json& p : posts()) EXPECT_NE(p["auth"], "Bearer foreign-secret-1");
}

TEST_F(McpHttp, StreamableHttpSessionVersionAndBatches) {
  McpRegistry r = load_servers(
      dir_,
      Json{
          {"h", {{"url", base_ + "/mcp"}, {"headers", {{"Authorization", "Bearer tok-abcdef"}}}}}});
  ASSERT_EQ(r.connected.size(), 1u) << to_json_text(r.reports);
  EXPECT_EQ(r.reports[0]["transport"], "http");
  ToolOutput out = call_mcp_server_tool(r, "h", "echo", Json{{"y", 1}});
  EXPECT_TRUE(out.ok) << out.text;
  EXPECT_EQ(out.text, "echo {\"y\": 1}\n");
  Json seen = posts();
  ASSERT_EQ(seen.size(), 5u) << seen.dump();  // initialize, initialized, list, call, ping answer
  EXPECT_TRUE(seen[0]["session"].is_null());
  EXPECT_TRUE(seen[0]["version"].is_null());
  for (std::size_t i = 1; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i]["session"], "sess-42");
    EXPECT_EQ(seen[i]["version"], "2025-06-18");
    EXPECT_EQ(seen[i]["auth"], "Bearer tok-abcdef");
  }
  EXPECT_EQ(Json::parse(seen[4]["body"].get<std::string>()),
            Json::parse(R"({"id":"srv-ping","jsonrpc":"2.0","result":{}})"));
  // Header values are secrets: they never reach the log in the clear.
  EXPECT_EQ(redact_secrets("Bearer tok-abcdef").find("tok-abcdef"), std::string::npos);
}

// Replies larger than any real message, or nested past what is read, fail the call at
// once with a sentence naming the cause, on both HTTP transports and in both answer forms.
TEST_F(McpHttp, HostileRepliesFailTheCallAtOnce) {
  const std::string too_large = "the MCP server sent a message larger than the limit of 8 MiB";
  const std::string too_deep = "the MCP server sent a message nested more than 128 levels deep";
  struct Case {
    const char* path;
    std::string error;
  } cases[] = {
      {"/mcp/huge", too_large}, {"/mcp/huge-sse", too_large}, {"/huge/sse", too_large},
      {"/mcp/deep", too_deep},  {"/mcp/deep-sse", too_deep},  {"/deep/sse", too_deep},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    McpRegistry r = load_servers(
        dir_, Json{{"s", {{"url", base_ + c.path}, {"connectTimeout", 10}, {"timeout", 60}}}});
    ASSERT_EQ(r.connected.size(), 1u) << to_json_text(r.reports);
    ToolOutput out = call_mcp_server_tool(r, "s", "echo", Json::object());
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.text, c.error);
  }
}

TEST_F(McpHttp, StreamableHttpErrors) {
  McpRegistry r =
      load_servers(dir_, Json{{"gone", {{"url", base_ + "/missing"}}},
                              {"refused",
                               {{"url", "http://user:hunter2pw@127.0.0.1:1/mcp?key=query-secret"},
                                {"connectTimeout", 2}}}});
  ASSERT_EQ(r.reports.size(), 2u);
  EXPECT_EQ(r.reports[0]["message"], "HTTP 404: <html>" + std::string(294, 'x'));
  std::string refused = r.reports[1]["message"];
  EXPECT_NE(refused.find("127.0.0.1:1"), std::string::npos) << refused;
  // User info and query never reach a report or note.
  for (const std::string& text : {refused, to_json_text(r.notes)}) {
    EXPECT_EQ(text.find("hunter2pw"), std::string::npos) << text;
    EXPECT_EQ(text.find("query-secret"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace velmora::harness
