// Approvals, cancellation, the time limit and the end of a worker whose descendants keep
// its pipes open.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <future>

#include "base/text.h"
#include "node/runs/fixture.h"
#include "platform/process.h"

namespace velmora::node::testing {
namespace {

Json ask_step(const std::string& resource = "rm -rf build") {
  return {{"op", "ask"}, {"action", "shell"}, {"resource", resource}};
}
Json done_step() { return {{"op", "done"}, {"output", "finished"}}; }

std::string note_text(const Json& e) {
  return e.value("type", "") == "note" ? e.value("text", "") : "";
}

class Control : public RunFixture {
 protected:
  std::future<proto::Outcome> start(RunContext c) {
    return std::async(std::launch::async, [c] { return run_job(c); });
  }
  // Runs `c` and ends it by a cancel once an event of the type `after` is out, or (cancel
  // false) by a time limit of 1 s.
  proto::Outcome end_by_cancel_or_limit(RunContext c, bool cancel, const char* after) {
    c.spec.timeout_secs = cancel ? 3600 : 1;
    auto run = start(c);
    if (cancel) {
      EXPECT_TRUE(wait_for_event([after](const Json& e) { return e.value("type", "") == after; }));
      cancel_run(*handle_);
    }
    return run.get();
  }
  bool saw_note(const std::string& text) {
    return has_event([&](const Json& e) { return note_text(e) == text; });
  }
  // Process ids the fake worker reported for its grandchildren.
  std::vector<pid_t> grandchildren() {
    std::vector<pid_t> out;
    for (const Json& e : of_type("note")) {
      std::string text = e["text"];
      if (text.rfind("grandchild ", 0) == 0) out.push_back(std::stoi(text.substr(11)));
    }
    return out;
  }
  void wait_for_grandchildren(std::size_t count) {
    ASSERT_TRUE(wait_for_event([&](const Json&) { return grandchildren().size() >= count; }));
  }
  void expect_all_gone(const std::vector<pid_t>& pids) {
    for (pid_t p : pids) {
      EXPECT_FALSE(platform::process_alive(p)) << "process " << p << " survived";
      if (platform::process_alive(p)) ::kill(p, SIGKILL);
    }
  }
};

// The line the worker reads for a no that no person gave.
constexpr const char* kNobodysNo = "{\"answered\":false,\"reply\":\"no\"}";

struct ReplyCase {
  const char* sent;
  const char* delivered;
};

TEST_F(Control, AskModeWaitsForTheServersAnswer) {
  std::vector<ReplyCase> cases = {
      {"yes", "yes"}, {"always", "always"}, {"no", "no"}, {"ALWAYS", "no"}, {" yes", "no"}};
  for (const ReplyCase& test : cases) {
    SCOPED_TRACE(test.sent);
    reset();
    RunContext c = context(script({ask_step(), done_step()}));
    c.spec.approval = "ask";
    auto run = start(c);
    ASSERT_TRUE(wait_for_pending());
    EXPECT_TRUE(reply_approval(*handle_, test.sent));
    EXPECT_FALSE(reply_approval(*handle_, "yes"));  // answered already
    proto::Outcome outcome = run.get();
    EXPECT_TRUE(outcome.ok) << outcome.error;
    // The server's answer, a no included, reaches the worker as a person's answer.
    EXPECT_TRUE(saw_note(std::string("reply: {\"reply\":\"") + test.delivered + "\"}"));
    EXPECT_EQ(
        of_type("ask"),
        (std::vector<Json>{{{"type", "ask"}, {"action", "shell"}, {"resource", "rm -rf build"}}}));
    EXPECT_EQ(of_type("approval"), (std::vector<Json>{{{"type", "approval"},
                                                       {"action", "shell"},
                                                       {"resource", "rm -rf build"},
                                                       {"reply", test.delivered},
                                                       {"by", "human"}}}));
  }
  EXPECT_FALSE(reply_approval(*handle_, "yes"));  // nothing pending
}

TEST_F(Control, OtherModesAnswerNoByPolicyAtOnce) {
  for (const char* mode : {"deny", "auto", "Ask", ""}) {
    SCOPED_TRACE(mode);
    reset();
    RunContext c = context(script({ask_step(std::string(2000, 'r')), done_step()}));
    c.spec.approval = mode;
    proto::Outcome outcome = run_job(c);
    EXPECT_TRUE(outcome.ok) << outcome.error;
    EXPECT_TRUE(of_type("ask").empty());
    EXPECT_EQ(of_type("approval"),
              (std::vector<Json>{{{"type", "approval"},
                                  {"action", "shell"},
                                  {"resource", truncate_chars(std::string(2000, 'r'), 500)},
                                  {"reply", "no"},
                                  {"by", "policy"}}}));
    EXPECT_TRUE(saw_note(std::string("reply: ") + kNobodysNo));
    EXPECT_EQ(handle_->waited_ms.load(), 0u);
  }
}

TEST_F(Control, UnansweredApprovalExpiresAsNoAndCountsAsWaitedTime) {
  run_timings().approval_wait = std::chrono::milliseconds(300);
  RunContext c = context(script({ask_step(std::string(2000, 'r')), done_step()}));
  c.spec.approval = "ask";
  proto::Outcome outcome = run_job(c);
  EXPECT_TRUE(outcome.ok) << outcome.error;
  EXPECT_TRUE(saw_note(std::string("reply: ") + kNobodysNo));
  EXPECT_GE(handle_->waited_ms.load(), 300u);
  ASSERT_EQ(of_type("ask").size(), 1u);
  EXPECT_EQ(of_type("ask")[0]["resource"], std::string(2000, 'r'));
  EXPECT_EQ(of_type("approval")[0]["resource"], truncate_chars(std::string(2000, 'r'), 500));
  // What the server reads stays as it was: a no by a human.
  EXPECT_EQ(of_type("approval")[0]["reply"], "no");
  EXPECT_EQ(of_type("approval")[0]["by"], "human");
  EXPECT_FALSE(approval_pending(*handle_));
}

TEST_F(Control, TimeLimitLeavesApprovalWaitsOut) {
  // A limit of 2 s and an answer after 3 s: the wait alone is longer than the limit, the
  // work (starting the worker included, on a busy machine too) is well below it.
  run_timings().approval_wait = std::chrono::seconds(30);
  RunContext c = context(script({ask_step(), done_step()}));
  c.spec.approval = "ask";
  c.spec.timeout_secs = 2;
  auto run = start(c);
  ASSERT_TRUE(wait_for_pending());
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_TRUE(reply_approval(*handle_, "yes"));
  proto::Outcome outcome = run.get();
  EXPECT_TRUE(outcome.ok) << outcome.error;
  EXPECT_FALSE(outcome.timed_out);
  EXPECT_GT(handle_->waited_ms.load(), 2000u);  // the 3 s held counted as waiting
}

TEST_F(Control, CancelDuringAnApprovalAnswersNoAndKillsTheRun) {
  RunContext c = context(script({ask_step(), {{"op", "sleep"}, {"secs", 30}}, done_step()}));
  c.spec.approval = "ask";
  auto run = start(c);
  ASSERT_TRUE(wait_for_pending());
  cancel_run(*handle_);
  proto::Outcome outcome = run.get();
  EXPECT_TRUE(outcome.cancelled);
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.error, "cancelled");
  EXPECT_EQ(of_type("approval")[0]["reply"], "no");
  EXPECT_EQ(of_type("approval")[0]["by"], "human");
  EXPECT_EQ(of_type("error"), std::vector<Json>{error_event("cancelled")});
}

TEST_F(Control, CancelKillsTheWholeTreeIncludingADetachedGrandchild) {
  const std::string tmp = dir_.path();
  RunContext c = context(script({{{"op", "spawn"}, {"setsid", true}, {"secs", 60}},
                                 {{"op", "spawn"}, {"secs", 60}},
                                 {{"op", "sleep"}, {"secs", 60}}}));
  auto run = start(c);
  wait_for_grandchildren(2);
  std::vector<pid_t> pids = grandchildren();
  ASSERT_NE(handle_->pid.load(), 0u);
  cancel_run(*handle_);
  proto::Outcome outcome = run.get();
  EXPECT_TRUE(outcome.cancelled);
  EXPECT_EQ(outcome.error, "cancelled");
  EXPECT_EQ(of_type("error"), std::vector<Json>{error_event("cancelled")});
  EXPECT_EQ(handle_->pid.load(), 0u);
  expect_all_gone(pids);
  // A late cancel finds no process id to kill.
  cancel_run(*handle_);
}

TEST_F(Control, TimeLimitKillsTheWholeTree) {
  RunContext c = context(
      script({{{"op", "spawn"}, {"setsid", true}, {"secs", 60}}, {{"op", "sleep"}, {"secs", 60}}}));
  c.spec.timeout_secs = 0;
  proto::Outcome outcome = run_job(c);
  EXPECT_TRUE(outcome.timed_out);
  EXPECT_FALSE(outcome.cancelled);
  EXPECT_EQ(outcome.error, "timed out after 0s");
  EXPECT_EQ(of_type("error"), std::vector<Json>{error_event("timed out after 0s")});
  expect_all_gone(grandchildren());
}

// A worker that never stops writing steadily still meets its time limit and a cancel.
TEST_F(Control, SteadyStreamStillEndsAtTheTimeLimitAndOnCancel) {
  const Json flood = {{"op", "flood"}, {"rate", 1000}, {"secs", 30}};
  struct Case {
    const char* name;
    bool cancel;
  };
  for (const Case& test : {Case{"time limit", false}, Case{"cancel", true}}) {
    SCOPED_TRACE(test.name);
    reset();
    proto::Outcome outcome =
        end_by_cancel_or_limit(context(script({flood, done_step()})), test.cancel, "text");
    EXPECT_EQ(outcome.cancelled, test.cancel);
    EXPECT_EQ(outcome.timed_out, !test.cancel);
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(handle_->pid.load(), 0u);
  }
}

// A worker that has said `done` has finished the run, even while it is still exiting: a
// cancel that lands then, or the time limit that passes then, adds no second end and leaves
// the outcome the worker's answer, as the kept answer has it for a restart.
TEST_F(Control, ACancelOrTimeLimitAfterDoneLeavesTheRunFinished) {
  struct Case {
    const char* name;
    bool cancel;  // else the time limit passes while the worker lingers
  } cases[] = {{"cancel", true}, {"time limit", false}};
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    reset();
    RunContext c = context(script({done_step(), {{"op", "sleep"}, {"secs", 60}}}));
    proto::Outcome outcome = end_by_cancel_or_limit(c, test.cancel, "done");
    EXPECT_TRUE(ends_once_at_the_end()) << Json(events()).dump();
    // On a machine so busy that the limit passed before the worker answered, the run timed
    // out instead: it still ended once, as its outcome says.
    if (!test.cancel && of_type("done").empty()) {
      EXPECT_TRUE(outcome.timed_out);
      continue;
    }
    EXPECT_TRUE(outcome.ok) << outcome.error;
    EXPECT_FALSE(outcome.cancelled);
    EXPECT_FALSE(outcome.timed_out);
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.output, "finished");
    EXPECT_EQ(of_type("done"), (std::vector<Json>{{{"type", "done"}, {"steps", 1}}}));
    Result<std::string> kept = read_file(c.run_dir + "/node-answer.json");
    ASSERT_TRUE(kept) << kept.error();
    Result<proto::Outcome> answer = proto::parse_outcome(*kept);
    ASSERT_TRUE(answer) << *kept;
    EXPECT_EQ(proto::outcome_to_json(*answer), proto::outcome_to_json(outcome));
  }
}

// A cancel answers a waiting question no before it kills the worker, and a worker can read
// that answer, finish and write `done` before the kill lands. The server cancelled first,
// so the run ends cancelled. Here the kill comes only once the worker has ended by itself,
// so its `done` always follows the cancel's answer; a blank answer is no answer either.
TEST_F(Control, ADoneWrittenAfterTheCancelsAnswerLeavesTheRunCancelled) {
  const Json answers[] = {done_step(), {{"op", "done"}, {"output", " "}}};
  for (const Json& answer : answers) {
    SCOPED_TRACE(answer.dump());
    reset();
    RunContext c = context(script({ask_step(), answer}));
    c.spec.approval = "ask";
    auto run = start(c);
    ASSERT_TRUE(wait_for_pending());
    // cancel_run's first two steps; its kill follows once the worker is gone.
    handle_->cancel.request();
    ASSERT_TRUE(reply_approval(*handle_, "no"));
    proto::Outcome outcome = run.get();
    kill_worker_tree(*handle_);
    // The worker went on after the answer, as a quick one does.
    EXPECT_TRUE(saw_note(std::string("reply: ") + kNobodysNo));
    EXPECT_TRUE(outcome.cancelled);
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.error, "cancelled");
    EXPECT_EQ(outcome.output, "");
    EXPECT_EQ(outcome.steps, 1u);
    EXPECT_TRUE(of_type("done").empty()) << Json(events()).dump();
    EXPECT_EQ(ends(), std::vector<Json>{error_event("cancelled")});
    EXPECT_TRUE(ends_once_at_the_end()) << Json(events()).dump();
    // Nothing of the late answer is kept for a restart to report as finished.
    EXPECT_FALSE(std::filesystem::exists(c.run_dir + "/node-answer.json"));
  }
}

TEST_F(Control, CancelBeforeTheStartKillsTheWorkerRightAway) {
  handle_->cancel.request();
  RunContext c = context(script({{{"op", "sleep"}, {"secs", 60}}, done_step()}));
  c.spec.approval = "ask";
  proto::Outcome outcome = run_job(c);
  EXPECT_TRUE(outcome.cancelled);
  EXPECT_EQ(outcome.error, "cancelled");
  EXPECT_FALSE(outcome.ok);
}

TEST_F(Control, CancelledRunAnswersALaterAskWithoutWaiting) {
  run_timings().approval_wait = std::chrono::seconds(60);
  RunContext c = context(script({{{"op", "sleep"}, {"secs", 60}}}));
  handle_->cancel.request();  // as if cancel_run ran while no worker id was stored yet
  c.spec.approval = "ask";
  Json ask = {{"type", "ask"}, {"action", "a"}, {"resource", "r"}};
  ApprovalAnswer answer = handle_approval_request(*log_, *handle_, ask, c.spec);
  EXPECT_EQ(answer.reply, "no");
  EXPECT_FALSE(answer.answered);
  EXPECT_EQ(of_type("approval")[0]["by"], "human");
}

// The no a cancel gives a waiting question is the node's own, not the server's: the worker
// is told that nobody answered. The worker dies with the cancel, so the answer is read here.
TEST_F(Control, ACancelsNoIsNobodysAnswer) {
  RunContext c = context("");
  c.spec.approval = "ask";
  const Json ask = {{"type", "ask"}, {"action", "shell"}, {"resource", "make"}};
  auto asked = std::async(std::launch::async,
                          [&] { return handle_approval_request(*log_, *handle_, ask, c.spec); });
  ASSERT_TRUE(wait_for_pending());
  cancel_run(*handle_);  // no worker id is stored: nothing is killed
  ApprovalAnswer answer = asked.get();
  EXPECT_EQ(answer.reply, "no");
  EXPECT_FALSE(answer.answered);
  EXPECT_EQ(approval_reply_line(answer), std::string(kNobodysNo) + "\n");
  // The approval event is the same as for the server's no.
  EXPECT_EQ(of_type("approval"), (std::vector<Json>{{{"type", "approval"},
                                                     {"action", "shell"},
                                                     {"resource", "make"},
                                                     {"reply", "no"},
                                                     {"by", "human"}}}));
}

TEST_F(Control, DescendantsHoldingThePipesDoNotHoldTheRun) {
  struct HoldCase {
    const char* name;
    Json spawn;
    bool killed;  // whether the tree kill can still reach it
  };
  std::vector<HoldCase> cases = {
      {"background job holding standard error",
       {{"op", "spawn"}, {"hold", "stderr"}, {"secs", 60}},
       true},
      {"background job holding standard output",
       {{"op", "spawn"}, {"hold", "stdout"}, {"secs", 60}},
       true},
      {"detached job holding both (out of reach once the worker is gone)",
       {{"op", "spawn"}, {"hold", "both"}, {"setsid", true}, {"secs", 60}},
       false},
  };
  for (const HoldCase& test : cases) {
    SCOPED_TRACE(test.name);
    reset();
    proto::Outcome outcome = run_job(context(script({test.spawn, done_step()})));
    EXPECT_TRUE(outcome.ok) << outcome.error;
    EXPECT_EQ(outcome.output, "finished");
    std::vector<pid_t> pids = grandchildren();
    ASSERT_EQ(pids.size(), 1u);
    if (test.killed) {
      expect_all_gone(pids);
    } else {
      ::kill(pids[0], SIGKILL);
    }
  }
}

TEST_F(Control, CancelAllRunsCancelsOnlyActiveRuns) {
  Node node(NodeConfig{}, Store{home_});
  auto active = std::make_shared<HeldRun>();
  auto finished = std::make_shared<HeldRun>();
  finished->outcome = proto::Outcome{};
  node.held_runs["run-a"] = active;
  node.held_runs["run-f"] = finished;
  cancel_all_runs(node);
  EXPECT_TRUE(active->handle->cancel.requested());
  EXPECT_FALSE(finished->handle->cancel.requested());
}

}  // namespace
}  // namespace velmora::node::testing
