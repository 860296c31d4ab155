// The worker at a terminal, driven through tmux: one-shot prompts, the "> " loop with its
// commands, and the y/a/n permission question.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/file_io.h"
#include "peers/fake_provider.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace velmora {
namespace {

using testing::FakeProvider;
using testing::ProgramSpec;
using testing::TempDir;

Json text(const std::string& t) {
  return {{"content", Json::array({{{"type", "text"}, {"text", t}}})}};
}
Json shell(const std::string& id, const std::string& command) {
  return {{"content", Json::array({{{"type", "tool_use"},
                                    {"id", id},
                                    {"name", "shell"},
                                    {"input", {{"command", command}}}}})}};
}

// One tmux server of our own (its own socket), with one window running the worker.
class Terminal {
 public:
  explicit Terminal(std::string socket) : socket_(std::move(socket)) {}
  ~Terminal() { tmux({"kill-server"}); }

  bool start(const std::vector<std::string>& command) {
    std::vector<std::string> args = {"new-session", "-d", "-x", "160", "-y", "50", "-s", "w"};
    args.insert(args.end(), command.begin(), command.end());
    return tmux(args).exit_code == 0;
  }
  void type(const std::string& keys) {
    tmux({"send-keys", "-t", "w", "-l", keys});
    tmux({"send-keys", "-t", "w", "Enter"});
  }
  std::string screen() { return tmux({"capture-pane", "-p", "-t", "w", "-S", "-200"}).out; }

  // Waits up to 20 s for the text on the screen.
  bool wait_for(const std::string& text) {
    for (int i = 0; i < 200; ++i) {
      if (screen().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

 private:
  testing::ProgramRun tmux(const std::vector<std::string>& args) {
    ProgramSpec spec;
    spec.argv = {"/usr/bin/tmux", "-L", socket_, "-f", "/dev/null"};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.limit = std::chrono::seconds(10);
    return testing::run_program(spec);
  }
  std::string socket_;
};

class WorkerTerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/tmux", X_OK) != 0) GTEST_SKIP() << "tmux is not installed";
    if (!fake_.problem().empty()) GTEST_SKIP() << fake_.problem();
    root_ = dir_.path() + "/ws";
    std::filesystem::create_directories(root_);
  }

  // The worker's command line inside the terminal, with a private environment.
  std::vector<std::string> command(std::vector<std::string> args) {
    std::vector<std::string> cmd = {"/usr/bin/env",
                                    "-i",
                                    "HOME=" + dir_.path(),
                                    "KELM_CONFIG=" + dir_.path() + "/none.json",
                                    "TERM=xterm",
                                    "ANTHROPIC_API_KEY=sk-test-key-123456",
                                    "ANTHROPIC_BASE_URL=" + fake_.url(),
                                    testing::program_path("velmora-worker"),
                                    "--root",
                                    root_};
    cmd.insert(cmd.end(), args.begin(), args.end());
    // Keep the window open after the worker ends, to read its last words.
    std::string joined;
    for (const std::string& part : cmd) joined += "'" + part + "' ";
    return {"/bin/sh", "-c", joined + "; echo \"[exit $?]\"; sleep 60"};
  }

  FakeProvider fake_;
  TempDir dir_;
  std::string root_;
  Terminal term_{"velmora-test-" + std::to_string(::getpid())};
};

TEST_F(WorkerTerminal, OneShotPromptShowsTheReply) {
  ASSERT_TRUE(fake_.script(Json::array({text("Hello from the model.")})));
  ASSERT_TRUE(term_.start(command({"say", "hello"})));
  ASSERT_TRUE(term_.wait_for("[exit 0]")) << term_.screen();
  EXPECT_NE(term_.screen().find("Hello from the model."), std::string::npos);
}

TEST_F(WorkerTerminal, PromptLoopWithItsCommands) {
  ASSERT_TRUE(fake_.script(Json::array({text("first answer"), text("second answer")})));
  ASSERT_TRUE(term_.start(command({})));
  // capture-pane drops trailing blanks: the prompt "> " shows as ">".
  ASSERT_TRUE(term_.wait_for("messages]\n>")) << term_.screen();
  term_.type("first question");
  ASSERT_TRUE(term_.wait_for("first answer")) << term_.screen();
  term_.type("/sessions");
  // The listing line "<id>\t<preview>" (the pane shows the tab as blanks), then a new prompt.
  ASSERT_TRUE(term_.wait_for(" first question\n>")) << term_.screen();
  term_.type("/new");
  ASSERT_TRUE(term_.wait_for("[session ")) << term_.screen();
  term_.type("second question");
  ASSERT_TRUE(term_.wait_for("second answer")) << term_.screen();
  term_.type("/exit");
  ASSERT_TRUE(term_.wait_for("[exit 0]")) << term_.screen();
  // The second question went to a fresh session: its request holds only that question.
  Json requests = fake_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1]["body"].get<std::string>().find("first question"), std::string::npos);
}

TEST_F(WorkerTerminal, PermissionQuestionTakesYesAlwaysOrNo) {
  ASSERT_TRUE(fake_.script(Json::array({
      shell("a", "echo one"),
      shell("b", "echo two"),
      shell("c", "echo two"),
      text("finished"),
  })));
  ASSERT_TRUE(term_.start(command({"run", "things"})));
  ASSERT_TRUE(term_.wait_for("? Allow shell: echo one")) << term_.screen();
  EXPECT_NE(term_.screen().find("[y]es / [a]lways / [n]o >"), std::string::npos);
  term_.type("n");
  ASSERT_TRUE(term_.wait_for("? Allow shell: echo two")) << term_.screen();
  term_.type("A");
  // "always" covers the third call: no third question.
  ASSERT_TRUE(term_.wait_for("[exit 0]")) << term_.screen();
  std::string screen = term_.screen();
  EXPECT_NE(screen.find("finished"), std::string::npos);
  EXPECT_EQ(screen.find("? Allow shell: echo two", screen.find("? Allow shell: echo two") + 1),
            std::string::npos);
  std::string last_body = fake_.requests().back()["body"];
  EXPECT_NE(last_body.find("The user declined this action."), std::string::npos);
}

}  // namespace
}  // namespace velmora
