// The worker's --mcp-check and --mcp-call against the npm reference server over all three
// transports, the conformance client scenarios, and the call file's own failure texts.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "platform/process.h"
#include "support/closed_port.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace velmora {
namespace {

// Paths are fixed from VELMORA_SOURCE_DIR, so the installed npm packages must be inside the source
// tree.
const std::string kNpm = std::string(VELMORA_SOURCE_DIR) + "/tests/npm/node_modules";
const std::string kEverything = kNpm + "/@modelcontextprotocol/server-everything/dist/index.js";
const std::string kConformance = kNpm + "/@modelcontextprotocol/conformance/dist/index.js";

// Returns an empty string when neither path is executable. SetUp then skips the test instead of
// failing it.
std::string node_path() {
  for (const char* p : {"/usr/bin/node", "/usr/local/bin/node"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "";
}

// Each worker run may take up to 120 seconds, because a server launched through node can be slow
// to start.
testing::ProgramRun run_worker(const std::string& option, const std::string& file) {
  testing::ProgramSpec spec;
  spec.argv = {testing::program_path("velmora-worker"), option, file};
  spec.env["KELM_CONFIG"] = "/nonexistent/config.json";
  spec.limit = std::chrono::milliseconds(120000);
  return testing::run_program(spec);
}

std::string write_file(const testing::TempDir& dir, const std::string& name, const Json& body) {
  std::string path = dir.file(name);
  std::ofstream(path) << to_json_text(body);
  return path;
}

// A connect to the loopback address succeeds only once something is listening on the port, which
// is what start_server waits for.
bool port_open(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

class McpEverything : public ::testing::Test {
 protected:
  void SetUp() override {
    node_ = node_path();
    if (node_.empty()) GTEST_SKIP() << "node is not installed";
    if (!std::filesystem::exists(kEverything)) {
      GTEST_SKIP() << "tests/npm is not installed (run scripts/install-deps)";
    }
  }
  void TearDown() override {
    // server_ starts at -1 and stays there for stdio tests. The whole process tree is killed so
    // that children of node are stopped too.
    if (server_ > 0) platform::kill_process_tree(server_);
  }

  // Starts the reference server on a loopback port with the given transport.
  int start_server(const std::string& transport) {
    // A port that is closed at the time of the call is passed to the server through PORT.
    int port = testing::closed_loopback_port();
    platform::ProcessSpec spec;
    spec.argv = {node_, kEverything, transport};
    spec.set_environment = {{"PORT", std::to_string(port)}};
    spec.stdin_mode = platform::Stream::kNull;
    spec.stdout_mode = platform::Stream::kNull;
    spec.stderr_mode = platform::Stream::kNull;
    Result<platform::Child> child = platform::spawn_process(spec);
    EXPECT_TRUE(child);
    if (!child) return 0;
    server_ = child->pid;
    // Polls up to 300 times, 50 ms apart, so the server has about 15 seconds to start listening.
    for (int i = 0; i < 300 && !port_open(port); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(port_open(port)) << "the reference server did not listen";
    return port;
  }

  Json stdio_entry() { return Json{{"command", node_}, {"args", {kEverything, "stdio"}}}; }

  void check_and_call(const Json& entry, const std::string& kind) {
    Json servers{{"every", entry}};
    std::string file = write_file(
        dir_, "mcp.json",
        Json{{"mcpServers", servers},
             {"call", {{"server", "every"}, {"tool", "echo"}, {"args", {{"message", "hello"}}}}}});
    testing::ProgramRun check = run_worker("--mcp-check", file);
    EXPECT_EQ(check.exit_code, 0) << check.err;
    // The check report must be exactly one line, with its only newline at the end.
    ASSERT_EQ(check.out.find('\n'), check.out.size() - 1) << check.out;
    Json report = Json::parse(check.out);
    ASSERT_EQ(report["servers"].size(), 1u) << check.out;
    const Json& s = report["servers"][0];
    EXPECT_EQ(s["state"], "ok") << check.out;
    EXPECT_EQ(s["transport"], kind);
    bool has_echo = false;
    for (const Json& t : s["tools"]) has_echo |= t == "echo";
    EXPECT_TRUE(has_echo) << check.out;
    // The log has exactly one entry, which gives the server name and its tool count.
    EXPECT_EQ(report["log"],
              Json::array({"every: " + std::to_string(s["tools"].size()) + " tools"}));

    testing::ProgramRun call = run_worker("--mcp-call", file);
    EXPECT_EQ(call.exit_code, 0) << call.err;
    // The echo tool's text comes back with a trailing newline, and the output is compared byte for
    // byte.
    EXPECT_EQ(call.out, "{\"ok\":true,\"text\":\"Echo: hello\\n\"}\n");

    // A failing call still exits 0 and reports through the line.
    std::string bad = write_file(
        dir_, "bad.json",
        Json{{"mcpServers", servers}, {"call", {{"server", "every"}, {"tool", "no-such-tool"}}}});
    testing::ProgramRun failed = run_worker("--mcp-call", bad);
    EXPECT_EQ(failed.exit_code, 0);
    Json line = Json::parse(failed.out);
    EXPECT_EQ(line["ok"], false);
    // Only the start of the failure text is compared, because any text after it is not checked.
    EXPECT_EQ(line["text"].get<std::string>().rfind(
                  "the MCP server 'every' has no tool 'no-such-tool'", 0),
              0u);
  }

  std::string node_;
  pid_t server_ = -1;
  testing::TempDir dir_;
};

TEST_F(McpEverything, Stdio) { check_and_call(stdio_entry(), "stdio"); }

TEST_F(McpEverything, LegacySse) {
  int port = start_server("sse");
  // The legacy SSE transport is served at /sse and reported as "sse". Streamable HTTP is served at
  // /mcp and reported as "http".
  check_and_call(Json{{"url", "http://127.0.0.1:" + std::to_string(port) + "/sse"}}, "sse");
}

TEST_F(McpEverything, StreamableHttp) {
  int port = start_server("streamableHttp");
  check_and_call(Json{{"url", "http://127.0.0.1:" + std::to_string(port) + "/mcp"}}, "http");
}

TEST_F(McpEverything, ConformanceClientScenarios) {
  std::string wrapper = std::string(VELMORA_SOURCE_DIR) + "/tests/peers/mcp_conformance_client.py";
  for (const char* scenario : {"initialize", "tools_call"}) {
    SCOPED_TRACE(scenario);
    testing::ProgramSpec spec;
    // The conformance package runs the worker through a Python wrapper as its client. The outcome
    // is judged only from the words it prints, not from its exit code.
    spec.argv = {node_,
                 kConformance,
                 "client",
                 "--scenario",
                 scenario,
                 "--command",
                 "/usr/bin/python3 " + wrapper + " " + testing::program_path("velmora-worker"),
                 "-o",
                 dir_.file(std::string("results-") + scenario)};
    spec.limit = std::chrono::milliseconds(120000);
    testing::ProgramRun run = testing::run_program(spec);
    std::string all = run.out + run.err;
    EXPECT_NE(all.find("OVERALL: PASSED"), std::string::npos) << all;
    EXPECT_EQ(all.find("FAILURE"), std::string::npos) << all;
  }
}

TEST(McpCallFile, FailuresInTheLine) {
  testing::TempDir dir;
  struct Case {
    std::string content;
    std::string line;
  };
  // Every failure is reported as an ok:false line with exit code 0. A server that has no entry and
  // a disabled server give the same text, with nothing after "reached: ". A spawn failure adds its
  // own reason. A tool error from the fake stdio server is reported with the server's tool count.
  const std::vector<Case> cases = {
      {"not json", R"J({"ok":false,"text":"unreadable call file"})J"},
      {R"J({"call":{"server":"s","tool":"t"}})J",
       R"J({"ok":false,"text":"the MCP server 's' has no tool 't' (or could not be reached: )"})J"},
      {R"J({"mcpServers":{"s":{"command":"x","disabled":true}},"call":{"server":"s","tool":"t"}})J",
       R"J({"ok":false,"text":"the MCP server 's' has no tool 't' (or could not be reached: )"})J"},
      {R"J({"mcpServers":{"s":{"command":"/nonexistent/srv"}},"call":{"server":"s","tool":"t"}})J",
       R"J({"ok":false,"text":"the MCP server 's' has no tool 't' (or could not be reached: s: spawn /nonexistent/srv: No such file or directory)"})J"},
      {R"J({"mcpServers":{"s":{"command":"/usr/bin/python3","args":[")J" +
           std::string(VELMORA_SOURCE_DIR) +
           R"J(/tests/peers/mcp_fake_stdio.py","is_error"]}},"call":{"server":"s","tool":"echo","args":{"empty":true}}})J",
       R"J({"ok":false,"text":"could not call s/echo; s: 2 tools"})J"},
  };
  for (const Case& c : cases) {
    std::string path = dir.file("call.json");
    std::ofstream(path) << c.content;
    testing::ProgramRun run = run_worker("--mcp-call", path);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, c.line + "\n") << c.content;
  }
  testing::ProgramRun missing = run_worker("--mcp-check", dir.file("missing.json"));
  // A missing check file gives an empty report. An unreadable one names the file in the log.
  EXPECT_EQ(missing.out, "{\"log\":[],\"servers\":[]}\n");
  std::ofstream(dir.file("bad.json")) << "{";
  testing::ProgramRun bad = run_worker("--mcp-check", dir.file("bad.json"));
  EXPECT_EQ(bad.out,
            "{\"log\":[\"invalid JSON in " + dir.file("bad.json") + "\"],\"servers\":[]}\n");
}

}  // namespace
}  // namespace velmora
