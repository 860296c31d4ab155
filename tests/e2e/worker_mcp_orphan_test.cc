// A worker killed outright takes its stdio MCP servers with it: nothing of a run may
// outlive the run.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "base/file_io.h"
#include "base/json.h"
#include "peers/fake_provider.h"
#include "platform/process.h"
#include "support/process_watch.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace velmora {
namespace {

using testing::FakeProvider;
using testing::process_gone;
using testing::read_pid_file;
using testing::TempDir;
using testing::wait_until;

TEST(WorkerMcpOrphan, KilledWorkerLeavesNoStdioServerBehind) {
  FakeProvider fake;
  if (!fake.problem().empty()) GTEST_SKIP() << fake.problem();
  TempDir dir;
  const std::string root = dir.path() + "/ws";
  std::filesystem::create_directories(root);
  const std::string pid_file = dir.path() + "/server.pid";
  const std::string config = dir.path() + "/mcp.json";
  std::ofstream(config) << to_json_text(
      Json{{"mcpServers",
            {{"p",
              {{"command", "/usr/bin/python3"},
               {"args",
                {std::string(VELMORA_SOURCE_DIR) + "/tests/peers/mcp_fake_stdio.py", "pid",
                 pid_file}}}}}}});
  // The model keeps the worker waiting, with its server connected, until it is killed.
  ASSERT_TRUE(fake.script(Json::array({Json{{"stall_after", 0},
                                            {"stall_ms", 60000},
                                            {"content", {{{"type", "text"}, {"text", "x"}}}}}})));

  platform::ProcessSpec spec;
  spec.argv = {testing::program_path("velmora-worker"),
               "--json",
               "--root",
               root,
               "--provider",
               "anthropic",
               "--model",
               "m1",
               "go"};
  spec.set_environment = {{"HOME", dir.path()},
                          {"KELM_CONFIG", dir.path() + "/no-config.json"},
                          {"KELM_MCP_CONFIG", config},
                          {"ANTHROPIC_API_KEY", "sk-test-key-123456"},
                          {"ANTHROPIC_BASE_URL", fake.url()}};
  spec.remove_environment = {"KELM_LOG_FILE", "KELM_VERBOSE", "OPENAI_API_KEY", "OPENAI_BASE_URL"};
  spec.stdin_mode = platform::Stream::kNull;
  spec.stdout_mode = platform::Stream::kNull;
  spec.stderr_mode = platform::Stream::kNull;
  Result<platform::Child> worker = platform::spawn_process(spec);
  ASSERT_TRUE(worker) << worker.error();

  // The model request comes after the servers are connected.
  bool asked = wait_until([&] { return !fake.requests().empty(); }, std::chrono::seconds(60));
  std::optional<pid_t> server = read_pid_file(pid_file);
  ::kill(worker->pid, SIGKILL);
  int status = 0;
  ::waitpid(worker->pid, &status, 0);
  ASSERT_TRUE(asked) << "the worker never asked the model";
  ASSERT_TRUE(server) << "the MCP server did not start";

  bool gone = wait_until([&] { return process_gone(*server); }, std::chrono::seconds(30));
  if (!gone) ::kill(*server, SIGKILL);
  EXPECT_TRUE(gone) << "MCP server " << *server << " outlived its killed worker";
}

}  // namespace
}  // namespace velmora
