// A background job that a shell command of the worker leaves behind ends with the worker,
// standalone, under the node's run shepherd and serving: a real loop, started the ways a
// command can leave one (plain, in a session of its own, forked twice), is gone once the
// worker has exited. Standalone the worker starts its commands through a guard of its own;
// under the shepherd, which ends the tree itself and says so, it does not.
#include <gtest/gtest.h>
#include <poll.h>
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

// The job a command leaves behind: it never sleeps and starts a new program at every turn,
// so that its tree keeps changing while the worker ends and whatever ends it must catch it
// between two forks.
constexpr const char* kLoop = "while pwd >/dev/null; do ls >/dev/null; done";

struct LeftJob {
  const char* name;
  std::string command;  // leaves the loop running and its pid in loop.pid
};

std::vector<LeftJob> left_jobs() {
  const std::string loop = kLoop;
  return {
      {"plain", loop + " & echo $! > loop.pid"},
      // setsid execs the shell in place (a background job leads no group): $! is the loop.
      {"own session", "setsid sh -c '" + loop + "' & echo $! > loop.pid"},
      {"forked twice", "( sh -c '" + loop + " & echo $! > loop.pid' & )"},
  };
}

// The loop is gone within a bounded wait; one that outlived the worker is killed so that
// the machine is left clean either way.
void expect_gone(pid_t loop, const char* after) {
  bool gone = wait_until([&] { return process_gone(loop); }, std::chrono::seconds(20));
  if (!gone) ::kill(loop, SIGKILL);
  EXPECT_TRUE(gone) << "the background loop " << loop << " outlived the worker (" << after << ")";
}

Json shell_call(const std::string& command) {
  return {{"content",
           {{{"type", "tool_use"},
             {"id", "s1"},
             {"name", "shell"},
             {"input", {{"command", command}}}}}}};
}
Json text_reply(const std::string& text) {
  return {{"content", {{{"type", "text"}, {"text", text}}}}};
}

class WorkerBackground : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fake_.problem().empty()) GTEST_SKIP() << fake_.problem();
    root_ = dir_.path() + "/ws";
    std::filesystem::create_directories(root_);
  }

  std::vector<std::pair<std::string, std::string>> environment() const {
    return {{"HOME", dir_.path()},
            {"KELM_CONFIG", dir_.path() + "/no-config.json"},
            {"KELM_MCP_CONFIG", dir_.path() + "/no-mcp.json"},
            {"ANTHROPIC_API_KEY", "sk-test-key-123456"},
            {"ANTHROPIC_BASE_URL", fake_.url()}};
  }

  FakeProvider fake_;
  TempDir dir_{"velmora-bg"};
  std::string root_;
};

// What the command also writes: the grandparent of the worker's program (its shell's
// parent), which is the process that started the worker when exactly one process sits
// between them, and whether the variable through which a reaper speaks to the worker
// reached the command.
constexpr const char* kFacts =
    "up=$(awk '{print $4}' /proc/$PPID/stat); awk '{print $4}' /proc/$up/stat > above.pid; "
    "echo \"${VELMORA_TREE_REAPER-unset}\" > reaper.txt; ";

TEST_F(WorkerBackground, AJobLeftByACommandEndsWithTheStandaloneOrShepherdedWorker) {
  struct Start {
    const char* name;
    std::vector<std::string> prefix;  // what the worker's command line is started under
  };
  const Start starts[] = {
      // The command runs below the worker's guard, below the worker, below this process.
      {"standalone", {}},
      // The command runs right below the worker (no guard), below the shepherd, below this
      // process.
      {"under the run shepherd",
       {testing::program_path("velmora-run-shepherd"), "--run-shepherd", std::to_string(::getpid()),
        "--"}},
  };
  for (const Start& start : starts) {
    for (const LeftJob& job : left_jobs()) {
      SCOPED_TRACE(std::string(start.name) + ", " + job.name);
      for (const char* file : {"loop.pid", "above.pid", "reaper.txt"})
        std::filesystem::remove(root_ + "/" + file);
      ASSERT_TRUE(fake_.reset());
      ASSERT_TRUE(
          fake_.script(Json::array({shell_call(kFacts + job.command), text_reply("left it")})));
      testing::ProgramSpec spec;
      spec.argv = start.prefix;
      for (std::string arg :
           {testing::program_path("velmora-worker"), std::string("--json"), std::string("--yes"),
            std::string("--root"), root_, std::string("--provider"), std::string("anthropic"),
            std::string("--model"), std::string("m1"), std::string("go")})
        spec.argv.push_back(std::move(arg));
      for (const auto& [name, value] : environment()) spec.env[name] = value;
      for (const char* name : {"KELM_LOG_FILE", "KELM_VERBOSE", "OPENAI_API_KEY", "OPENAI_BASE_URL",
                               "VELMORA_TREE_REAPER"})
        spec.env[name] = std::nullopt;
      spec.cwd = root_;
      spec.limit = std::chrono::seconds(60);
      testing::ProgramRun run = testing::run_program(spec);
      std::optional<pid_t> loop = read_pid_file(root_ + "/loop.pid");
      ASSERT_TRUE(loop) << "the command did not leave its loop: " << run.out << run.err;
      EXPECT_EQ(run.exit_code, 0) << run.err;
      expect_gone(*loop, start.name);
      EXPECT_EQ(read_pid_file(root_ + "/above.pid"), std::optional<pid_t>(::getpid()))
          << "a guard too many or too few between the command and the worker";
      EXPECT_EQ(read_file(root_ + "/reaper.txt").value_or(""), "unset\n");
    }
  }
}

TEST_F(WorkerBackground, AJobLeftByACommandEndsWithTheServingWorker) {
  for (const LeftJob& job : left_jobs()) {
    SCOPED_TRACE(job.name);
    std::filesystem::remove(root_ + "/loop.pid");
    ASSERT_TRUE(fake_.reset());
    ASSERT_TRUE(fake_.script(Json::array({shell_call(job.command), text_reply("left it")})));
    platform::ProcessSpec spec;
    spec.argv = {testing::program_path("velmora-worker"),
                 "--serve",
                 "--yes",
                 "--port",
                 "0",
                 "--root",
                 root_,
                 "--provider",
                 "anthropic",
                 "--model",
                 "m1"};
    spec.set_environment = environment();
    spec.set_environment.emplace_back("KELM_TOKEN", "0123456789abcdef");
    spec.remove_environment = {"KELM_USER", "KELM_PASSWORD", "KELM_LOG_FILE", "OPENAI_API_KEY"};
    spec.stdin_mode = platform::Stream::kNull;
    spec.stdout_mode = platform::Stream::kNull;
    spec.stderr_mode = platform::Stream::kPipe;
    Result<platform::Child> worker = platform::spawn_process(spec);
    ASSERT_TRUE(worker) << worker.error();

    // The address line: "... http://127.0.0.1:PORT/?token=...".
    std::string err;
    const std::string head = "http://127.0.0.1:";
    wait_until(
        [&] {
          pollfd entry{worker->stderr_fd, POLLIN, 0};
          if (::poll(&entry, 1, 25) > 0) {
            char buffer[4096];
            ssize_t n = ::read(worker->stderr_fd, buffer, sizeof buffer);
            if (n <= 0) return true;
            err.append(buffer, static_cast<std::size_t>(n));
          }
          std::size_t at = err.find(head);
          return at != std::string::npos && err.find('\n', at) != std::string::npos;
        },
        std::chrono::seconds(30));
    std::size_t at = err.find(head);
    std::string port =
        at == std::string::npos
            ? ""
            : err.substr(at + head.size(), err.find('/', at + head.size()) - at - head.size());

    testing::ProgramRun chat;
    if (!port.empty()) {
      testing::ProgramSpec curl;
      curl.argv = {"/usr/bin/curl",
                   "-sN",
                   "-H",
                   "x-kelm-token: 0123456789abcdef",
                   "--data-binary",
                   R"({"text":"go"})",
                   "http://127.0.0.1:" + port + "/api/chat"};
      curl.limit = std::chrono::seconds(60);
      chat = testing::run_program(curl);
    }
    std::optional<pid_t> loop = read_pid_file(root_ + "/loop.pid");
    // The loop runs for as long as the worker serves, and ends when it is told to stop.
    bool loop_running = loop && !process_gone(*loop);
    ::kill(worker->pid, SIGTERM);
    std::optional<platform::ExitStatus> status =
        platform::wait_exit(worker->pid, std::chrono::seconds(30));
    if (!status) platform::kill_process_tree(worker->pid);
    ::close(worker->stderr_fd);
    ASSERT_FALSE(port.empty()) << err;
    ASSERT_TRUE(loop) << "the command did not leave its loop: " << chat.out;
    EXPECT_TRUE(loop_running);
    ASSERT_TRUE(status) << "the worker did not end on SIGTERM";
    EXPECT_TRUE(status->signaled && status->signal == SIGTERM) << status->describe();
    expect_gone(*loop, "--serve");
  }
}

}  // namespace
}  // namespace velmora
