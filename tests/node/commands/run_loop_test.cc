// The connection loop with scripted sessions: the back-off attempts, the typed rejection,
// and both ways a stop takes effect (during a session and during a back-off wait).
#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <thread>

#include "node/commands/run_loop.h"
#include "node/commands/stderr_capture.h"
#include "support/patience.h"
#include "support/temp_dir.h"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;

// A link that only records what the loop does with it; recv waits until it is closed.
class FakeLink final : public core::Transport {
 public:
  Status send(std::string_view) override { return {}; }
  void interrupt() override { closed_ = true; }
  bool is_closed() const override { return closed_; }
  std::string kind() const override { return "link"; }
  std::optional<std::string> detail() const override { return std::nullopt; }
  core::Received recv(std::chrono::milliseconds timeout) override {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (!closed_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    return closed_ ? core::Received::failure("link closed") : core::Received::timeout();
  }
  void close() override {
    ++closes_;
    closed_ = true;
  }
  int closes() const { return closes_; }

 private:
  std::atomic<bool> closed_{false};
  std::atomic<int> closes_{0};
};

// One scripted session: how long it lasts (or until its link closes) and how it ends.
struct Step {
  std::chrono::milliseconds lasts{0};
  Status ends;  // success: the link ended after a welcome
  bool until_closed = false;
};

class RunLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.server = "http://127.0.0.1:9/";
    settings_.credential = "secret";
    settings_.node_id = "loop-node";
    settings_.slots = 1;
    hooks_.stop_grace = 10ms;
    hooks_.long_session = 150ms;
    hooks_.connect = [this](const core::Settings&, node::TlsConfigPtr, std::string&) {
      ++connects_;
      auto link = std::make_shared<FakeLink>();
      std::lock_guard<std::mutex> guard(mutex_);
      links_.push_back(link);
      return link;
    };
    hooks_.session = [this](std::shared_ptr<node::Node> node,
                            std::shared_ptr<core::Transport> link) -> Status {
      EXPECT_EQ(node->server_host(), "127.0.0.1");
      Step step;
      {
        std::lock_guard<std::mutex> guard(mutex_);
        if (steps_.empty()) return Error{core::kRejected, "script exhausted"};
        step = steps_.front();
        steps_.pop_front();
      }
      if (step.until_closed) {
        session_started_.set_value();
        const auto give_up = std::chrono::steady_clock::now() + velmora::testing::kEventWait;
        while (!link->is_closed() && std::chrono::steady_clock::now() < give_up)
          std::this_thread::sleep_for(10ms);
        return Error{ErrorKind::other, "link closed"};
      }
      std::this_thread::sleep_for(step.lasts);
      return step.ends;
    };
    hooks_.cancel_runs = [this](node::Node&) { ++cancels_; };
    hooks_.backoff_delay = [this](std::uint32_t attempt) {
      std::lock_guard<std::mutex> guard(mutex_);
      attempts_.push_back(attempt);
      return delay_ms_;
    };
  }

  Status run(const StopToken& stop) {
    auto result = std::async(std::launch::async,
                             [&] { return node::run_node(settings_, home_.path(), stop, hooks_); });
    // A bound for a hung loop, not a speed check.
    if (result.wait_for(velmora::testing::kEventWait) != std::future_status::ready) {
      stop.request();
      ADD_FAILURE() << "run_node did not return";
    }
    return result.get();
  }

  testing::TempDir home_;
  core::Settings settings_;
  node::RunLoopHooks hooks_;
  std::mutex mutex_;
  std::deque<Step> steps_;
  std::vector<std::uint32_t> attempts_;
  std::vector<std::shared_ptr<FakeLink>> links_;
  std::uint64_t delay_ms_ = 0;
  std::atomic<int> connects_{0};
  std::atomic<int> cancels_{0};
  std::promise<void> session_started_;
};

TEST_F(RunLoop, ShortSessionsGrowTheBackoffAndOnlyATypedRejectionEndsTheLoop) {
  steps_ = {
      {0ms, Error{ErrorKind::other, "the link was Rejected"}},
      {0ms, Error{ErrorKind::other, "server said: rejected"}},
      {0ms, {}},
      {300ms, {}},  // longer than long_session
      {0ms, {}},
      {0ms, Error{core::kRejected, "server rejected this node: retired"}},
  };
  StderrCapture capture;
  Status result = run(StopToken());
  std::string log = capture.finish();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "server rejected this node: retired");
  EXPECT_TRUE(result.error_kind() == core::kRejected) << "the caller still knows why it ended";
  EXPECT_EQ(attempts_, (std::vector<std::uint32_t>{1, 2, 3, 0, 1}));
  EXPECT_EQ(connects_.load(), 6);
  EXPECT_EQ(cancels_.load(), 1);  // the rejection cancels the runs
  EXPECT_EQ(count_of(log, "reconnecting in 0.0 s"), 5u) << log;
  EXPECT_EQ(count_of(log, "connection to the server ended"), 1u) << log;
  EXPECT_EQ(count_of(log, "the link was Rejected"), 1u) << log;
  EXPECT_EQ(count_of(log, "connecting to http://127.0.0.1:9/ as 'loop-node'"), 6u) << log;
  // The loop leaves the message to its caller, which logs it once.
  EXPECT_EQ(log.find("retired"), std::string::npos) << log;
  for (const auto& link : links_) EXPECT_TRUE(link->is_closed());
}

TEST_F(RunLoop, StopDuringTheBackoffWaitEndsTheLoopWithoutConnectingAgain) {
  steps_ = {{0ms, Error{ErrorKind::other, "boom"}}};
  delay_ms_ = 600000;
  StopToken stop;
  std::thread raiser([&] {
    const auto give_up = std::chrono::steady_clock::now() + velmora::testing::kEventWait;
    while (std::chrono::steady_clock::now() < give_up) {
      {
        std::lock_guard<std::mutex> guard(mutex_);
        if (!attempts_.empty()) break;
      }
      std::this_thread::sleep_for(5ms);
    }
    stop.request();
  });
  StderrCapture capture;
  Status result = run(stop);
  std::string log = capture.finish();
  raiser.join();
  EXPECT_TRUE(result) << result.error();
  EXPECT_EQ(connects_.load(), 1);
  EXPECT_EQ(count_of(log, "reconnecting in 600.0 s"), 1u) << log;
  // The watcher still cancels the runs and closes the (already ended) link.
  EXPECT_EQ(cancels_.load(), 1);
}

TEST_F(RunLoop, StopDuringASessionCancelsRunsAndClosesTheLink) {
  steps_ = {Step{0ms, {}, true}};
  StopToken stop;
  std::future<void> started = session_started_.get_future();
  std::thread raiser([&] {
    if (started.wait_for(velmora::testing::kEventWait) == std::future_status::ready) stop.request();
  });
  StderrCapture capture;
  Status result = run(stop);
  std::string log = capture.finish();
  raiser.join();
  EXPECT_TRUE(result) << result.error();
  EXPECT_EQ(cancels_.load(), 1);
  ASSERT_EQ(links_.size(), 1u);
  EXPECT_EQ(links_[0]->closes(), 1);
  EXPECT_EQ(connects_.load(), 1);
  // Ending the session by the stop is no error worth an ERROR line, nor a reconnection.
  EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
  EXPECT_EQ(log.find("reconnecting"), std::string::npos) << log;
}

TEST_F(RunLoop, PreparationEndsBeforeAnyConnection) {
  struct Case {
    std::string name;
    bool stop_first;
    std::string ca_file;
    std::optional<std::string> result_prefix;
  };
  const Case cases[] = {
      {"stop already raised", true, "", std::nullopt},
      {"missing CA file", false, home_.file("missing.pem"), home_.file("missing.pem") + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings_.ca_file = c.ca_file;
    connects_ = 0;
    StopToken stop;
    if (c.stop_first) stop.request();
    Status result = run(stop);
    EXPECT_EQ(connects_.load(), 0);
    ASSERT_EQ(!result, c.result_prefix.has_value());
    if (!result) {
      EXPECT_EQ(result.error().rfind(*c.result_prefix, 0), 0u) << result.error();
    }
  }
}

// Nothing looks at the stop on a timer: the request itself must wake the back-off wait and
// the watcher, and the loop's own end must release the watcher.
TEST_F(RunLoop, TheRequestAndTheLoopsEndWakeEveryWait) {
  // The session's end as plain fields: the optimiser's uninitialised-use check misreads an
  // optional member copied out of a table.
  struct Case {
    const char* name;
    const char* error;  // the session's error, or null when it lasts until closed
    bool rejected;
    bool raise_during_backoff;
    const char* result;  // null: the loop ends without an error
  };
  const Case cases[] = {
      {"rejection, no stop", "retired", true, false, "retired"},
      {"stop during the back-off", "boom", false, true, nullptr},
      {"stop during a session", nullptr, false, false, nullptr},
  };
  hooks_.stop_grace = 300ms;
  // A miss shows as a 30 s hang bound in run(), then at most this delay: bounded either way.
  delay_ms_ = 60000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Step step;
    if (c.error) step.ends = Error{c.rejected ? core::kRejected : ErrorKind::other, c.error};
    step.until_closed = c.error == nullptr;
    steps_ = {step};
    connects_ = 0;
    cancels_ = 0;
    session_started_ = std::promise<void>();
    StopToken stop;
    std::promise<void> backoff_started;
    hooks_.backoff_delay = [&](std::uint32_t) {
      backoff_started.set_value();
      return delay_ms_;
    };
    std::future<void> waiting =
        c.raise_during_backoff ? backoff_started.get_future() : session_started_.get_future();
    const bool raises = c.raise_during_backoff || step.until_closed;
    std::thread raiser([&] {
      if (raises && waiting.wait_for(velmora::testing::kEventWait) == std::future_status::ready)
        stop.request();
    });
    StderrCapture capture;
    Status result = run(stop);
    capture.finish();
    raiser.join();
    EXPECT_EQ(result ? std::nullopt : std::optional<std::string>(result.error()),
              c.result ? std::optional<std::string>(c.result) : std::nullopt);
    EXPECT_EQ(connects_.load(), 1);
    EXPECT_EQ(cancels_.load(), 1);  // by the stop's watcher, or by the rejection
    ASSERT_EQ(links_.size(), 1u);
    EXPECT_TRUE(links_[0]->is_closed());
    links_.clear();
  }
}

}  // namespace
}  // namespace velmora::test
