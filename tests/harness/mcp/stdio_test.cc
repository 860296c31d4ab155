// The stdio transport and the handshake against misbehaving fake servers.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/file_io.h"
#include "harness/mcp/peer_fixture.h"
#include "platform/env.h"
#include "support/process_watch.h"

namespace velmora::harness {
namespace {

using mcp_test::fake_stdio;
using mcp_test::load_servers;

class McpStdio : public ::testing::Test {
 protected:
  void SetUp() override { platform::ignore_sigpipe(); }
  testing::TempDir dir_;
};

TEST_F(McpStdio, ServersThatStillConnect) {
  struct Case {
    const char* mode;
    std::vector<std::string> tools;
    const char* count;  // as the status and the log line give it
  };
  const std::vector<Case> cases = {
      {"plain", {"read.file", "echo"}, "2 tools"},
      {"banner", {"read.file", "echo"}, "2 tools"},
      {"ping_first", {"read.file", "echo"}, "2 tools"},
      {"crlf", {"read.file", "echo"}, "2 tools"},
      {"bad_utf8", {"read.file", "echo"}, "2 tools"},
      {"paging", {"a", "b", "c"}, "3 tools"},
      {"single", {"echo"}, "1 tool"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    McpRegistry r = load_servers(dir_, Json{{"srv", fake_stdio(c.mode)}});
    ASSERT_EQ(r.reports.size(), 1u);
    EXPECT_EQ(r.reports[0]["state"], "ok") << to_json_text(r.reports[0]);
    EXPECT_EQ(r.reports[0]["tools"], Json(c.tools));
    EXPECT_EQ(r.reports[0]["message"], c.count);
    ASSERT_EQ(r.notes.size(), 1u);
    EXPECT_EQ(r.notes[0], std::string("srv: ") + c.count);
    ASSERT_EQ(r.connected.size(), 1u);
    // The connection stays usable after the handshake (ids keep rising).
    ToolOutput out = call_mcp_server_tool(r, "srv", c.tools[0], Json{{"k", 1}});
    EXPECT_TRUE(out.ok) << out.text;
    EXPECT_EQ(out.text, "called " + c.tools[0] + " with {\"k\": 1}\n");
  }
}

TEST_F(McpStdio, ServersThatFail) {
  struct Case {
    const char* mode;
    const char* message;
    int timeout;  // seconds: short where waiting it out is the case, ample where it is not
  };
  const std::vector<Case> cases = {
      {"exit", "MCP server timed out or exited", 60},
      {"string_ids", "MCP server timed out or exited", 1},
      {"stderr_only", "MCP server timed out or exited", 1},
      {"paging_loop", "tools/list paging stopped: the server repeated a cursor", 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    McpRegistry r = load_servers(dir_, Json{{"srv", fake_stdio(c.mode, c.timeout)}});
    ASSERT_EQ(r.reports.size(), 1u);
    EXPECT_EQ(to_json_text(r.reports[0]), to_json_text(Json{{"message", c.message},
                                                            {"name", "srv"},
                                                            {"state", "error"},
                                                            {"tools", Json::array()},
                                                            {"transport", "stdio"}}));
    EXPECT_EQ(r.notes, std::vector<std::string>{std::string("srv: ") + c.message});
    EXPECT_TRUE(r.connected.empty());
  }
}

TEST_F(McpStdio, ToolResults) {
  McpRegistry r =
      load_servers(dir_, Json{{"err", fake_stdio("is_error")}, {"img", fake_stdio("image")}});
  ASSERT_EQ(r.connected.size(), 2u);
  ToolOutput failed = call_mcp_server_tool(r, "err", "echo", Json::object());
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.text, "it broke\n");
  ToolOutput empty = call_mcp_server_tool(r, "err", "echo", Json{{"empty", true}});
  EXPECT_FALSE(empty.ok);
  EXPECT_EQ(empty.text, "");
  ToolOutput image = call_mcp_server_tool(r, "img", "echo", Json::object());
  EXPECT_TRUE(image.ok);
  EXPECT_EQ(image.text, "a\n[image content omitted]\n");
}

// A server that sends more than any real message, or nests its reply past what is read,
// fails the call at once with a sentence naming the cause (not after the call's time-out,
// which a slow machine would reach first only if the wait ran on).
TEST_F(McpStdio, HostileRepliesFailTheCallAtOnce) {
  const std::string too_large = "the MCP server sent a message larger than the limit of 8 MiB";
  struct Case {
    const char* mode;
    std::string error;
  } cases[] = {
      {"huge_line", too_large},
      {"huge_result", too_large},
      {"deep", "the MCP server sent a message nested more than 128 levels deep"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    McpRegistry r = load_servers(dir_, Json{{"srv", fake_stdio(c.mode, 60)}});
    ASSERT_EQ(r.connected.size(), 1u) << to_json_text(r.reports);
    ToolOutput out = call_mcp_server_tool(r, "srv", "echo", Json::object());
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.text, c.error);
  }
}

TEST_F(McpStdio, EnvAndWorkingFolderReachTheChild) {
  // The plain fake echoes its arguments; env and cwd are checked through a tiny shell
  // wrapper that exports them into the arguments of the call result.
  std::string script = dir_.file("wrap.sh");
  std::ofstream(script)
      << "#!/bin/sh\nprintf '%s %s\\n' \"$MCP_TEST_VALUE\" \"$(pwd)\" > \"$OUT_FILE\"\n"
      << "exec /usr/bin/python3 " << mcp_test::peer("mcp_fake_stdio.py") << " plain\n";
  Json entry{
      {"command", "/bin/sh"},
      {"args", {script}},
      {"env", {{"MCP_TEST_VALUE", "value-123456"}, {"OUT_FILE", dir_.file("seen.txt")}, {"N", 5}}},
      {"cwd", dir_.path()}};
  McpRegistry r = load_servers(dir_, Json{{"w", entry}});
  ASSERT_EQ(r.connected.size(), 1u) << to_json_text(r.reports);
  Result<std::string> seen = read_file(dir_.file("seen.txt"));
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, "value-123456 " + dir_.path() + "\n");
}

TEST_F(McpStdio, DroppingTheServerEndsItsGrandchildren) {
  std::string pid_file = dir_.file("grandchild.pid");
  {
    McpRegistry r = load_servers(dir_, Json{{"g", fake_stdio("grandchild", 10, pid_file)}});
    ASSERT_EQ(r.connected.size(), 1u) << to_json_text(r.reports);
  }
  Result<std::string> text = read_file(pid_file);
  ASSERT_TRUE(text);
  pid_t pid = std::stoi(*text);
  // The grandchild is no child of ours: once killed, init reaps it. Bounded wait.
  const bool gone = velmora::testing::wait_until(
      [pid] { return velmora::testing::process_gone(pid); }, std::chrono::seconds(5));
  EXPECT_TRUE(gone) << "grandchild " << pid << " survived the server";
  if (!gone) ::kill(pid, SIGKILL);
}

}  // namespace
}  // namespace velmora::harness
