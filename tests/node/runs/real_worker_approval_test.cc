// A question the real worker asks in the "ask" approval mode, answered through the run: the
// model hears a person's refusal only when the server said no.
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>

#include "node/runs/fixture.h"
#include "peers/fake_provider.h"

namespace velmora::node::testing {
namespace {

class RealWorkerApproval : public RunFixture {};

TEST_F(RealWorkerApproval, TheModelHearsWhetherAPersonSaidNo) {
  const std::string worker = std::string(VELMORA_PROGRAM_DIR) + "/velmora-worker";
  ASSERT_EQ(::access(worker.c_str(), X_OK), 0) << worker << " is not built";
  constexpr const char* kDeclined = "The user declined this action.";
  constexpr const char* kUnanswered =
      "This action needs approval because no permission rule allows `touch made`, and no one "
      "was there to give it";
  struct Case {
    const char* name;
    bool server_answers;  // the server says no; otherwise the wait runs out
    const char* told;
    const char* not_told;
  } cases[] = {
      {"the server says no", true, kDeclined, kUnanswered},
      {"nobody answers in time", false, kUnanswered, kDeclined},
  };
  velmora::testing::FakeProvider fake;
  if (!fake.problem().empty()) GTEST_SKIP() << fake.problem();
  env_.set("VELMORA_WORKER", worker);
  env_.set("HOME", dir_.path());
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    reset();
    ASSERT_TRUE(fake.reset());
    const Json call = {{"type", "tool_use"},
                       {"id", "t1"},
                       {"name", "shell"},
                       {"input", {{"command", "touch made"}}}};
    ASSERT_TRUE(fake.script(Json::array({
        Json{{"content", Json::array({call})}},
        Json{{"content", Json::array({Json{{"type", "text"}, {"text", "done"}}})}},
    })));
    // Long enough that the server's answer is never late on a busy machine; short where
    // nobody answers.
    run_timings().approval_wait =
        test.server_answers ? std::chrono::milliseconds(60'000) : std::chrono::milliseconds(200);

    RunContext c = context("Make a file.");
    c.spec.model = "m1";
    c.spec.approval = "ask";
    c.provider.kind = "anthropic";
    c.provider.api_key = "sk-test-key-123456";
    c.provider.base_url = fake.url();
    auto run = std::async(std::launch::async, [c] { return run_job(c); });
    if (test.server_answers) {
      ASSERT_TRUE(wait_for_pending());
      EXPECT_TRUE(reply_approval(*handle_, "no"));
    }
    proto::Outcome outcome = run.get();
    ASSERT_TRUE(outcome.ok) << outcome.error;
    // The server reads the same approval event either way.
    std::vector<Json> approvals = of_type("approval");
    ASSERT_EQ(approvals.size(), 1u);
    EXPECT_EQ(approvals[0]["reply"], "no");
    EXPECT_EQ(approvals[0]["by"], "human");

    Json requests = fake.requests();
    ASSERT_EQ(requests.size(), 2u);
    const std::string body = requests[1]["body"];
    EXPECT_NE(body.find(test.told), std::string::npos) << body;
    EXPECT_EQ(body.find(test.not_told), std::string::npos) << body;
  }
}

}  // namespace
}  // namespace velmora::node::testing
