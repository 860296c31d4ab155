// One run through the real worker program against the fake model provider.
#include <gtest/gtest.h>
#include <unistd.h>

#include "node/runs/fixture.h"
#include "peers/fake_provider.h"

namespace velmora::node::testing {
namespace {

class RealWorker : public RunFixture {};

TEST_F(RealWorker, JobEndsWithTheModelsAnswer) {
  const std::string worker = std::string(VELMORA_PROGRAM_DIR) + "/velmora-worker";
  ASSERT_EQ(::access(worker.c_str(), X_OK), 0) << worker << " is not built";
  velmora::testing::FakeProvider fake;
  if (!fake.problem().empty()) GTEST_SKIP() << fake.problem();
  ASSERT_TRUE(fake.script(Json::array({Json{
      {"content",
       Json::array({Json{{"type", "text"}, {"text", "The answer is 42."}, {"split", 5}}})}}})));
  env_.set("VELMORA_WORKER", worker);
  env_.set("HOME", dir_.path());

  RunContext c = context("What is six times seven?");
  c.spec.model = "m1";
  c.spec.approval = "auto";
  c.spec.prompt = "Answer briefly.";
  c.provider.kind = "anthropic";
  c.provider.api_key = "sk-test-key-123456";
  c.provider.base_url = fake.url();
  proto::Outcome outcome = run_job(c);
  ASSERT_TRUE(outcome.ok) << outcome.error;
  EXPECT_EQ(outcome.output, "The answer is 42.");
  EXPECT_FALSE(outcome.session.empty());
  EXPECT_GE(outcome.steps, 1u);
  std::vector<Json> done = of_type("done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_FALSE(done[0].contains("output"));

  // The model server saw the agent's role prompt and the task, with the job's key.
  Json requests = fake.requests();
  ASSERT_FALSE(requests.empty());
  const std::string body = requests[0]["body"];
  EXPECT_NE(body.find("Answer briefly."), std::string::npos);
  EXPECT_NE(body.find("What is six times seven?"), std::string::npos);
  bool keyed = false;
  for (const Json& header : requests[0]["headers"])
    if (header[1] == "sk-test-key-123456") keyed = true;
  EXPECT_TRUE(keyed);
}

// Under the "deny" approval mode the run answers the worker's question no by policy: the
// model hears why the command needed approval and that no one could give it, not that a
// person declined.
TEST_F(RealWorker, APolicyNoReachesTheModelAsNoOnesAnswer) {
  const std::string worker = std::string(VELMORA_PROGRAM_DIR) + "/velmora-worker";
  ASSERT_EQ(::access(worker.c_str(), X_OK), 0) << worker << " is not built";
  velmora::testing::FakeProvider fake;
  if (!fake.problem().empty()) GTEST_SKIP() << fake.problem();
  const Json call = {{"type", "tool_use"},
                     {"id", "t1"},
                     {"name", "shell"},
                     {"input", {{"command", "touch made"}}}};
  ASSERT_TRUE(fake.script(Json::array({
      Json{{"content", Json::array({call})}},
      Json{{"content", Json::array({Json{{"type", "text"}, {"text", "done"}}})}},
  })));
  env_.set("VELMORA_WORKER", worker);
  env_.set("HOME", dir_.path());

  RunContext c = context("Make a file.");
  c.spec.model = "m1";
  c.spec.approval = "deny";
  c.provider.kind = "anthropic";
  c.provider.api_key = "sk-test-key-123456";
  c.provider.base_url = fake.url();
  proto::Outcome outcome = run_job(c);
  ASSERT_TRUE(outcome.ok) << outcome.error;
  std::vector<Json> approvals = of_type("approval");
  ASSERT_EQ(approvals.size(), 1u);
  EXPECT_EQ(approvals[0]["by"], "policy");
  EXPECT_EQ(approvals[0]["reply"], "no");

  Json requests = fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string body = requests[1]["body"];
  EXPECT_NE(body.find("This action needs approval because no permission rule allows `touch "
                      "made`, and no one was there to give it"),
            std::string::npos)
      << body;
  EXPECT_EQ(body.find("The user declined"), std::string::npos) << body;
}

}  // namespace
}  // namespace velmora::node::testing
