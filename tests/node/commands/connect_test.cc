// Opening the link (gateways first, long-poll last) and the reconnection back-off.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "node/commands/stderr_capture.h"
#include "node/link/connect.h"
#include "node/link/fake_server.h"
#include "support/closed_port.h"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;
using node::backoff_delay_ms;

// backoff_delay_ms(attempt, r) is expected to give 500 + r % span, where span is highest - 500 +
// 1. For attempt 0 the span is 1000, so r = 0 gives 500, r = 999 gives 1499, and r = 1000 wraps
// back to 500.
TEST(Backoff, EachAttemptDrawsFromItsRange) {
  struct Case {
    std::uint32_t attempt;
    std::uint64_t highest;  // the range is 500..highest
  };
  // The top of the range grows with the attempt up to attempt 5 and stays at 60499 from attempt 6
  // on. Attempts 40 and 0xFFFFFFFF check that a huge attempt count still lands on that cap.
  const Case cases[] = {{0, 1499},  {1, 2499},  {2, 4499},  {3, 8499},   {4, 16499},
                        {5, 32499}, {6, 60499}, {7, 60499}, {40, 60499}, {0xFFFFFFFFu, 60499}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attempt);
    std::uint64_t span = c.highest - 500 + 1;
    EXPECT_EQ(backoff_delay_ms(c.attempt, 0), 500u);
    EXPECT_EQ(backoff_delay_ms(c.attempt, span - 1), c.highest);
    EXPECT_EQ(backoff_delay_ms(c.attempt, span), 500u);
    // The largest possible r must still go through the modulo before 500 is added, because adding
    // 500 to ~0ull first would wrap past 2^64 and give a different value.
    EXPECT_EQ(backoff_delay_ms(c.attempt, ~0ull), 500 + ~0ull % span);
    // Real random draws must also stay inside the same bounds, fifty per attempt.
    for (int i = 0; i < 50; ++i) {
      std::uint64_t d = backoff_delay_ms(c.attempt, node::random_number());
      EXPECT_GE(d, 500u);
      EXPECT_LE(d, c.highest);
    }
  }
}

// Twenty draws at attempt 6 fall in a span of 60000 values. More than ten distinct results shows
// the draws are not fixed, while leaving room for a few chance collisions.
TEST(Backoff, JitterDiffersBetweenCalls) {
  std::set<std::uint64_t> delays;
  for (int i = 0; i < 20; ++i) {
    delays.insert(backoff_delay_ms(6, node::random_number()));
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_GT(delays.size(), 10u);
}

TEST(Backoff, XorshiftStepAndSeed) {
  // A fixed input and output pair pins the exact xorshift step, so a change to any shift amount or
  // to their order fails here.
  EXPECT_EQ(node::xorshift64(1), 0x40822041u);
  // A nonzero state must change after one step.
  EXPECT_NE(node::xorshift64(0x9E3779B97F4A7C15ull), 0x9E3779B97F4A7C15ull);
  // The seed mixes in the process id, so two daemons started together still differ.
  std::uint64_t seed = node::time_pid_seed();
  // This rebuilds the pid term the test expects the seed to hold: the pid is narrowed to 32 bits,
  // widened, and multiplied with wrap-around modulo 2^64.
  std::uint64_t pid_part =
      static_cast<std::uint64_t>(static_cast<std::uint32_t>(::getpid())) * 0x9E3779B97F4A7C15ull;
  // XOR is its own inverse, so XOR-ing the pid term out of the seed leaves only the time term.
  std::uint64_t time_part = seed ^ pid_part;
  // The clock is read after the seed is made. Only bits above 2^30 are compared, so a gap of a
  // second or two between the readings matters only if it crosses a multiple of 2^30 seconds.
  std::uint64_t now_s = static_cast<std::uint64_t>(::time(nullptr));
  // s XOR n with n below 2^30 leaves the bits of s above 2^30 alone.
  EXPECT_EQ(time_part >> 30, now_s >> 30);
}

TEST(Gateways, SplitTrimmedWithoutEmptyPieces) {
  struct Case {
    std::string text;
    std::vector<std::string> gateways;
  };
  const Case cases[] = {
      {"", {}},
      {" , ,", {}},
      {"ws://a/gw", {"ws://a/gw"}},
      {" ws://a/gw ,, wss://b/gw ,", {"ws://a/gw", "wss://b/gw"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(node::split_gateways(c.text), c.gateways) << c.text;
  }
}

// The fixture points the settings at the fake server's HTTP address and gives a credential. ws_url
// stays empty unless a test sets it, and with no gateways the connection uses long-poll.
class ConnectTransport : public WithServer {
 protected:
  void SetUp() override {
    WithServer::SetUp();
    // When set_up_stopped() is true the rest of the setup is skipped, so server_ is not touched.
    if (set_up_stopped()) return;
    settings_.server = server_->http_url();
    settings_.credential = "secret-credential";
  }

  // Which link the message went over: "ws", "long-poll" or "none".
  std::string route_of_send(core::Transport& link) {
    // The heartbeat is sent once, and the server is then asked which side received it.
    EXPECT_TRUE(link.send(R"({"type":"heartbeat","active":0})"));
    // Long-poll is asked first, with the shorter wait. The WebSocket side is only given its longer
    // wait if long-poll saw nothing, so a WebSocket link always costs at least the long-poll wait.
    Json lp = server_->command({{"cmd", "lp_received"}, {"count", 1}, {"timeout", 0.5}});
    if (lp.value("ok", false)) return "long-poll";
    Json ws = server_->command({{"cmd", "ws_received"}, {"count", 1}, {"timeout", 2}});
    if (ws.value("ok", false)) return "ws";
    // Neither side got the message within its wait.
    return "none";
  }

  core::Settings settings_;
};

TEST_F(ConnectTransport, NoGatewaysMeansLongPollWithoutWarnings) {
  StderrCapture capture;
  std::string address;
  // address receives the address of the link that was chosen.
  std::shared_ptr<core::Transport> link = node::connect_transport(settings_, nullptr, &address);
  std::string log = capture.finish();
  // With no gateways configured nothing at all is written to stderr, not even the long-poll
  // notice.
  EXPECT_EQ(log, "");
  EXPECT_EQ(address, settings_.server);
  EXPECT_EQ(route_of_send(*link), "long-poll");
  link->close();
}

TEST_F(ConnectTransport, FailingGatewaysWarnBeforeTheOneThatAnswers) {
  std::string dead = "ws://127.0.0.1:" + std::to_string(testing::closed_loopback_port());
  // Three entries with spaces around the commas: a dead gateway, the live one, and another dead
  // one. List order is the order they are tried, so the first dead entry fails before the live one
  // answers.
  settings_.ws_url = dead + "/one, " + server_->ws_url("/live") + " ," + dead + "/two";
  StderrCapture capture;
  std::string address;
  std::shared_ptr<core::Transport> link = node::connect_transport(settings_, nullptr, &address);
  std::string log = capture.finish();
  EXPECT_EQ(address, server_->ws_url("/live"));  // the link in use, not the server setting
  // At most two warnings, since the bound allows the gateway after the live one to be either tried
  // or skipped.
  EXPECT_LE(count_of(log, " unavailable ("), 2u) << log;
  // Every unavailable line carries WARN, and no other line does.
  EXPECT_EQ(count_of(log, "WARN"), count_of(log, " unavailable (")) << log;
  // A gateway answered, so the long-poll notice must not appear.
  EXPECT_EQ(log.find("long-polling"), std::string::npos) << log;
  EXPECT_EQ(route_of_send(*link), "ws");
  link->close();
}

TEST_F(ConnectTransport, NoGatewayReachableFallsBackToLongPoll) {
  std::string dead = "ws://127.0.0.1:" + std::to_string(testing::closed_loopback_port());
  // The token in the first URL's query must not reach the log.
  settings_.ws_url = dead + "/one?token=hidden-token," + dead + "/two";
  StderrCapture capture;
  std::string address;
  std::shared_ptr<core::Transport> link = node::connect_transport(settings_, nullptr, &address);
  std::string log = capture.finish();
  EXPECT_EQ(address, settings_.server);
  // Each dead gateway is named exactly once, printed only up to its path.
  EXPECT_EQ(count_of(log, "WebSocket " + dead + "/one unavailable ("), 1u) << log;
  EXPECT_EQ(count_of(log, "WebSocket " + dead + "/two unavailable ("), 1u) << log;
  EXPECT_EQ(count_of(log, "no WebSocket gateway reachable; using HTTP long-polling"), 1u) << log;
  EXPECT_EQ(log.find("hidden-token"), std::string::npos) << log;
  // The long-polling line comes after both gateway lines.
  EXPECT_GT(log.find("long-polling"), log.rfind("unavailable"));
  EXPECT_EQ(route_of_send(*link), "long-poll");
  link->close();
}

}  // namespace
}  // namespace velmora::test
