// `velmora-node run` as a process against the fake server: a stop request ends it with
// exit 0, a rejection by the server with exit 3.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "base/file_io.h"
#include "node/commands/node_program.h"
#include "node/link/fake_server.h"
#include "node/link/process.h"
#include "support/closed_port.h"
#include "support/patience.h"
#include "support/temp_dir.h"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;

// A welcome allowing protocol version 1 only, with empty acks and forget lists; pushed after the
// hello it brings the program's session up, which the first heartbeat then shows.
const char* const kWelcome =
    R"({"type":"welcome","session_id":"s1","heartbeat_ms":30000,"min_version":1,)"
    R"("max_version":1,"acks":[],"forget":[]})";

// Each test gets a temporary node home whose config points at the fake server over plain http with
// no pinned server key; a test that needs another server or key rewrites the file.
class Run : public NodeProgramTest {
 protected:
  void SetUp() override {
    NodeProgramTest::SetUp();
    // When the base fixture skipped or failed there is no usable server_ to take the URL from, so
    // the config is not written.
    if (set_up_stopped()) return;
    write_config(server_->http_url(), "");
  }

  // The credential is always "run-secret" and the node id "run-node"; `server` and `server_key`
  // are pasted into the JSON text unescaped, so they must hold no quote or backslash.
  void write_config(const std::string& server, const std::string& server_key) {
    ASSERT_TRUE(write_file_atomic(home_.path() + "/node/config.json",
                                  "{\"server\": \"" + server +
                                      "\", \"credential\": \"run-secret\", \"node_id\": "
                                      "\"run-node\", \"server_key\": \"" +
                                      server_key + "\"}"));
  }

  // Both streams of the program go to files in the home folder; a failed start is only a non-fatal
  // expectation, so the caller still gets the object and its wait or signal.
  std::unique_ptr<BackgroundProgram> start() {
    auto program = std::make_unique<BackgroundProgram>(
        std::vector<std::string>{node_program(), "run"}, env_, home_.path());
    EXPECT_TRUE(program->started());
    return program;
  }

  // Waits until the hello arrived and answers it with `reply`.
  void answer_hello(const std::string& reply) {
    // The fake server's own timeout is 20 s for the one long-poll message, the hello, to arrive
    // before the reply is pushed.
    server_->must({{"cmd", "lp_received"}, {"count", 1}, {"timeout", 20}});
    server_->must({{"cmd", "lp_push"}, {"text", reply}});
  }

  // Waits (bounded) until the program's standard error holds `text`.
  bool err_shows(const BackgroundProgram& program, const std::string& text) {
    // Re-reads the error file every 50 ms; on reaching the deadline it returns false rather than
    // failing, so the caller's assertion can print the log.
    const auto deadline = std::chrono::steady_clock::now() + velmora::testing::kEventWait;
    while (program.err().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }
};

TEST_F(Run, StopSignalsEndTheDaemonWithExitZero) {
  struct Case {
    int signal;
    std::string server_key;
  };
  // The second case pins a server key, so the "no server key is pinned" warning is expected only
  // in the first; both programs talk to the same fake server.
  const Case cases[] = {{SIGTERM, ""}, {SIGINT, "a2V5"}};
  int hellos = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signal);
    write_config(server_->http_url(), c.server_key);
    auto program = start();
    hellos += 1;
    // The fake server keeps every long-poll message of earlier cases, so the count is cumulative:
    // the first case waits for 1 message, the second for its total after the first case plus 1.
    server_->must({{"cmd", "lp_received"}, {"count", hellos}, {"timeout", 20}});
    server_->must({{"cmd", "lp_push"}, {"text", kWelcome}});
    // The first heartbeat follows the welcome: the session is up.
    Json got = server_->must({{"cmd", "lp_received"}, {"count", hellos + 1}, {"timeout", 20}});
    // Resyncs the running total with what the server holds, since more than one heartbeat may
    // already have arrived; e.g. 3 messages after the first case make the second case wait for 4,
    // then 5.
    hellos = static_cast<int>(got["messages"].size());
    // The close requests already recorded, so the final wait looks for exactly one more, sent by
    // this program.
    std::size_t closes =
        server_->must({{"cmd", "requests"}, {"route", "/node/close"}})["requests"].size();
    program->signal(c.signal);
    std::optional<int> code = program->wait(velmora::testing::kEventWait);
    ASSERT_TRUE(code.has_value()) << program->err();
    EXPECT_EQ(*code, 0) << program->err();
    std::string err = program->err();
    // The start banner must name the data folder under the home and the default log level.
    EXPECT_NE(err.find("node 'run-node' starting \u00b7 1 slot(s) \u00b7 data in " + home_.path() +
                       "/node \u00b7 log level Info "
                       "(VELMORA_NODE_LOG=quiet|info|debug)"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("connecting to " + server_->http_url() + " as 'run-node'"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("stopping"), std::string::npos) << err;
    EXPECT_EQ(err.find("ERROR"), std::string::npos) << err;
    EXPECT_EQ(err.find("reconnecting"), std::string::npos) << err;
    // The pinning warning must appear exactly when this case's key is empty.
    EXPECT_EQ(err.find("no server key is pinned") != std::string::npos, c.server_key.empty())
        << err;
    // The credential from the config must never reach the log.
    EXPECT_EQ(err.find("run-secret"), std::string::npos) << err;
    // The link was closed politely on the way out.
    server_->must({{"cmd", "wait_requests"}, {"route", "/node/close"}, {"count", closes + 1}});
  }
}

TEST_F(Run, RejectionByTheServerEndsWithExitThree) {
  struct Case {
    std::string name;
    bool at_connect;  // a 401 to the long-poll connect, else a reject message
    std::string reason;
  };
  const Case cases[] = {
      {"reject message", false, "node retired"},
      {"long-poll 401", true, "unknown node"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The 401 is scripted before the start so the program's very first connect meets it.
    if (c.at_connect) {
      server_->must({{"cmd", "http_script"},
                     {"route", "/node/connect"},
                     {"status", 401},
                     {"body", {{"error", c.reason}}}});
    }
    auto program = start();
    if (!c.at_connect) {
      server_->must({{"cmd", "lp_received"}, {"count", 1}, {"timeout", 20}});
      server_->must({{"cmd", "lp_push"},
                     {"text", R"({"type":"reject","reason":")" + c.reason +
                                  R"(","min_version":1,"max_version":1})"}});
    }
    // No signal is sent here: the program must end by itself after the rejection.
    std::optional<int> code = program->wait(velmora::testing::kEventWait);
    ASSERT_TRUE(code.has_value()) << program->err();
    EXPECT_EQ(*code, 3) << program->err();
    std::string err = program->err();
    // The reason is searched from the first ERROR onwards, so it must be on or after the error
    // line.
    std::size_t error_line = err.find("ERROR");
    ASSERT_NE(error_line, std::string::npos) << err;
    EXPECT_NE(err.find(c.reason, error_line), std::string::npos) << err;
    EXPECT_EQ(err.find("reconnecting"), std::string::npos) << err;
    EXPECT_EQ(program->out(), "");
  }
}

TEST_F(Run, StopDuringTheBackoffWaitEndsWithExitZero) {
  // A loopback port with nothing listening; 0 means none was found and the test cannot go on.
  const int port = testing::closed_loopback_port();
  ASSERT_NE(port, 0);
  write_config("http://127.0.0.1:" + std::to_string(port), "a2V5");
  auto program = start();
  // Waiting for the back-off line makes the signal land during the wait, not during a connection
  // attempt.
  ASSERT_TRUE(err_shows(*program, "reconnecting in ")) << program->err();
  program->signal(SIGTERM);
  std::optional<int> code = program->wait(velmora::testing::kEventWait);
  ASSERT_TRUE(code.has_value()) << program->err();
  EXPECT_EQ(*code, 0) << program->err();
  std::string err = program->err();
  // The failed connection is logged as an error, yet a stop during the following wait still ends
  // with exit 0.
  EXPECT_NE(err.find("ERROR  cannot reach the server"), std::string::npos) << err;
  EXPECT_NE(err.find("stopping"), std::string::npos) << err;
}

TEST_F(Run, SettingsErrorsExitWithTwoBeforeAnyConnection) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"--slots", "4294967296"}, "--slots must be a number"},
      {{"--id", "Upper"}, "node id 'Upper' must be 1-48 chars of a-z 0-9 - _"},
      {{"--server", "ftp://x"}, "the server must be a URL starting with http:// or https://"},
  };
  // Each case adds one bad setting to `run` and runs the program to its end.
  for (const Case& c : cases) {
    std::vector<std::string> argv = {node_program(), "run"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ProgramResult r = run_program(argv, env_, velmora::testing::kEventWait);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "error: " + c.error + "\n");
    EXPECT_EQ(r.out, "");
  }
  // No request at all reached the fake server, so settings are checked before any connection.
  EXPECT_TRUE(server_->must({{"cmd", "requests"}})["requests"].empty());
}

}  // namespace
}  // namespace velmora::test
