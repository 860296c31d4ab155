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
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace velmora {
namespace {

using testing::FakeProvider;
using testing::TempDir;

// True once /proc shows the process gone or a zombie (ours no longer: init reaps it).
bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  if (!stat.good() || line.empty()) return true;
  std::size_t close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

// Polls `done` every 25 ms for at most `limit`.
template <class Done>
bool wait_for(Done done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return true;
}

std::optional<pid_t> read_pid(const std::string& path) {
  Result<std::string> text = read_file(path);
  if (!text || text->empty()) return std::nullopt;
  try {
    return static_cast<pid_t>(std::stol(*text));
  } catch (...) {
    return std::nullopt;
  }
}

TEST(WorkerMcpOrphan, KilledWorkerLeavesNoStdioServerBehind) {
  FakeProvider fake;
  if (!fake.problem().empty()) GTEST_SKIP() << fake.problem();
  TempDir dir;
  const std::string root = dir.path() + "/ws";
  std::filesystem::create_directories(root);
  const std::string pid_file = dir.path() + "/server.pid";
  const std::string config = dir.path() + "/mcp.json";
  std::ofstream(config) << to_json_text(Json{
      {"mcpServers",
       {{"p",
         {{"command", "/usr/bin/python3"},
          {"args", {std::string(VELMORA_SOURCE_DIR) + "/tests/peers/mcp_fake_stdio.py", "pid",
                    pid_file}}}}}}});
  // The model keeps the worker waiting, with its server connected, until it is killed.
  ASSERT_TRUE(fake.script(Json::array(
      {Json{{"stall_after", 0}, {"stall_ms", 60000}, {"content", {{{"type", "text"}, {"text", "x"}}}}}})));

  platform::ProcessSpec spec;
  spec.argv = {testing::program_path("velmora-worker"), "--json", "--root", root,
               "--provider", "anthropic", "--model", "m1", "go"};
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
  bool asked = wait_for([&] { return !fake.requests().empty(); }, std::chrono::seconds(60));
  std::optional<pid_t> server = read_pid(pid_file);
  ::kill(worker->pid, SIGKILL);
  int status = 0;
  ::waitpid(worker->pid, &status, 0);
  ASSERT_TRUE(asked) << "the worker never asked the model";
  ASSERT_TRUE(server) << "the MCP server did not start";

  bool gone = wait_for([&] { return process_gone(*server); }, std::chrono::seconds(30));
  if (!gone) ::kill(*server, SIGKILL);
  EXPECT_TRUE(gone) << "MCP server " << *server << " outlived its killed worker";
}

}  // namespace
}  // namespace velmora
