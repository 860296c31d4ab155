// The worker's output turned into run events and the outcome.
#include <gtest/gtest.h>

#include "base/text.h"
#include "node/runs/fixture.h"

namespace velmora::node::testing {
namespace {

// Empty subclass that only gives these tests their own suite name; every helper comes from
// RunFixture.
class Output : public RunFixture {};

TEST_F(Output, LinesBecomeEventsAndTheDoneLineLosesItsOutput) {
  // 600 characters, above the 500-character cut applied to log lines.
  const std::string long_line(600, 'z');
  RunContext c = context(script({
      {{"op", "line"}, {"text", "hello"}},
      {{"op", "line"}, {"text", long_line}},
      {{"op", "line"}, {"text", "with CR\r"}},
      {{"op", "line"}, {"text", ""}},
      {{"op", "emit"}, {"event", {{"type", "tool"}, {"name", "read"}, {"input", {{"path", "a"}}}}}},
      {{"op", "emit"}, {"event", {{"type", "result"}, {"ok", true}, {"output", "x"}, {"seq", 99}}}},
      {{"op", "emit"}, {"event", Json::array({1, 2})}},
      {{"op", "emit"}, {"event", {{"type", 7}}}},
      {{"op", "bytes"}, {"hex", "ff7b7d41"}},  // not UTF-8: one bad byte, then {}A
      {{"op", "bytes"}, {"hex", "7b2274797065223a226e6f7465222c2274657874223a2261ff227d"}},
      {{"op", "log"}, {"record", {{"msg", "to the log file"}}}},
      {{"op", "done"}, {"output", "42"}, {"steps", 3}},
  }));
  proto::Outcome outcome = run_job(c);
  EXPECT_TRUE(outcome.ok) << outcome.error;
  EXPECT_EQ(outcome.output, "42");
  EXPECT_EQ(outcome.steps, 3u);
  EXPECT_EQ(outcome.session, "fake-session");
  EXPECT_EQ(outcome.error, "");

  std::vector<Json> all = events();
  ASSERT_GE(all.size(), 2u);
  std::vector<Json> worker(all.begin() + 2, all.end());  // after start and the empty note
  // Plain lines become log events with the trailing CR stripped and long ones cut; JSON events
  // pass as written, even an array or a numeric type, but result loses seq and done loses output;
  // bad bytes become the replacement character.
  std::vector<Json> want = {
      {{"type", "session"}, {"id", "fake-session"}},
      {{"type", "log"}, {"text", "hello"}},
      {{"type", "log"}, {"text", truncate_chars(long_line, 500)}},
      {{"type", "log"}, {"text", "with CR"}},
      {{"type", "log"}, {"text", ""}},
      {{"type", "tool"}, {"name", "read"}, {"input", {{"path", "a"}}}},
      {{"type", "result"}, {"ok", true}, {"output", "x"}},
      Json::array({1, 2}),
      {{"type", 7}},
      {{"type", "log"}, {"text", "\xef\xbf\xbd{}A"}},
      {{"type", "note"}, {"text", "a\xef\xbf\xbd"}},
      {{"type", "done"}, {"steps", 3}},
  };
  EXPECT_EQ(worker, want);
  // The log's own numbering replaced the worker's.
  EXPECT_TRUE(has_event([](const Json& e) { return e.value("type", "") == "result"; }));
  // The log step produces no event; it writes one JSON record per line to out/worker.log.
  EXPECT_EQ(read_file(c.run_dir + "/out/worker.log").value_or(""),
            "{\"msg\":\"to the log file\"}\n");
}

// A worker that writes steadily in small pieces, then goes quiet, then writes a burst, then
// steadily again: the pump pauses and reads on its own while the stream is steady and hands
// the pipe back when it is not. Every line arrives once, in order.
TEST_F(Output, StreamsInBurstsAndPausesArriveWholeAndInOrder) {
  std::vector<Json> steps;
  int n = 0;
  auto note = [&] {
    return Json{{"op", "emit"}, {"event", {{"type", "note"}, {"text", std::to_string(n++)}}}};
  };
  auto pause = [](double secs) { return Json{{"op", "sleep"}, {"secs", secs}}; };
  for (int i = 0; i < 40; ++i) {  // steady: a line about every millisecond
    steps.push_back(note());
    steps.push_back(pause(0.001));
  }
  steps.push_back(pause(0.05));  // quiet: the pump waits in the follower's loop again
  for (int i = 0; i < 300; ++i) steps.push_back(note());  // a burst, written back to back
  for (int i = 0; i < 40; ++i) {
    steps.push_back(note());
    steps.push_back(pause(0.002));
  }
  steps.push_back({{"op", "long"}, {"n", 100000}, {"char", "q"}});  // more than one read
  for (int i = 0; i < 20; ++i) {
    steps.push_back(note());
    steps.push_back(pause(0.001));
  }
  steps.push_back({{"op", "done"}, {"output", "ok"}});
  RunContext c = context(script(steps));
  proto::Outcome outcome = run_job(c);
  ASSERT_TRUE(outcome.ok) << outcome.error;
  std::vector<std::string> got;
  // Only the digit-only texts are kept, so the count starts from the worker's first note.
  for (const Json& e : of_type("note")) {
    const std::string text = e.value("text", "");
    // The worker's notes only, not the node's own about the empty workspace.
    if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos)
      got.push_back(text);
  }
  std::vector<std::string> want;
  // n counts every note the script made, so got must be 0 to n-1 in full and in order; a lost,
  // doubled or swapped line fails.
  for (int i = 0; i < n; ++i) want.push_back(std::to_string(i));
  EXPECT_EQ(got, want);
  // The 100000-byte line is the only plain line, so it is the one log event, cut to 500
  // characters.
  ASSERT_EQ(of_type("log").size(), 1u);
  EXPECT_EQ(of_type("log")[0]["text"], truncate_chars(std::string(100000, 'q'), 500));
}

TEST_F(Output, VeryLongLinesArriveWhole) {
  // A 300000-byte line arrives as one log event, cut only to 500 characters and without the notice
  // the next test expects.
  RunContext c = context(
      script({{{"op", "long"}, {"n", 300000}, {"char", "q"}}, {{"op", "done"}, {"output", "ok"}}}));
  ASSERT_TRUE(run_job(c).ok);
  std::vector<Json> logs = of_type("log");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0]["text"], truncate_chars(std::string(300000, 'q'), 500));
}

TEST_F(Output, OverlongLinesAreCutAndTheRunGoesOn) {
  RunContext c = context(script({{{"op", "long"}, {"n", kMaxWorkerLine + 4096}, {"char", "q"}},
                                 {{"op", "done"}, {"output", "ok"}}}));
  ASSERT_TRUE(run_job(c).ok);
  std::vector<Json> logs = of_type("log");
  ASSERT_EQ(logs.size(), 1u);
  // Expected: 501 q's cut to 500 plus the ellipsis, then the notice naming kMaxWorkerLine; the run
  // still succeeds.
  EXPECT_EQ(logs[0]["text"], truncate_chars(std::string(500, 'q') + "q", 500) +
                                 " [the node cut this line: it was longer than its limit of " +
                                 std::to_string(kMaxWorkerLine) + " bytes]");
}

// What the node itself put into mcp.json and the worker's environment comes back from a
// peer (an MCP server echoing its token, a model quoting its key): redacted everywhere.
TEST_F(Output, SecretsOfTheRunFilesAreRedactedInEventsAndOutcome) {
  env_.set("SECN_MCP_TOKEN", "tok-from-env-4711");
  RunContext c = context(script({
      {{"op", "emit"},
       {"event", {{"type", "tool"}, {"text", "env tok-from-env-4711, header Bearer lit-0815x"}}}},
      {{"op", "error"}, {"message", "provider said: bad key sk-prov-key-42"}},
  }));
  // Secrets from three sources: an MCP env value expanded from the daemon's variable, a literal
  // header value, and the provider key below.
  c.spec.mcp_servers = Json::parse(R"({"srv": {"command": "srv",
      "env": {"TOKEN": "${SECN_MCP_TOKEN}", "SHORT": "abc"},
      "headers": {"Authorization": "Bearer lit-0815x"}}})");
  c.provider.api_key = "sk-prov-key-42";
  proto::Outcome outcome = run_job(c);
  EXPECT_FALSE(outcome.ok);
  for (const Json& e : events()) {
    const std::string text = to_json_text(e);
    for (const char* secret : {"tok-from-env-4711", "lit-0815x", "sk-prov-key-42"})
      EXPECT_EQ(text.find(secret), std::string::npos) << text;
  }
  // The whole header value, Bearer included, is replaced by one marker, and the text around it is
  // kept.
  EXPECT_TRUE(has_event(
      [](const Json& e) { return e.value("text", "") == "env [redacted], header [redacted]"; }));
  EXPECT_EQ(outcome.error.find("sk-prov-key-42"), std::string::npos) << outcome.error;
  // The error keeps its own words around the marker.
  EXPECT_NE(outcome.error.find("bad key [redacted]"), std::string::npos) << outcome.error;
}

// steps_count is the expected outcome.steps and error_events the expected number of error events.
struct OutcomeCase {
  const char* name;
  std::vector<Json> steps;
  bool ok;
  std::string error;
  std::uint64_t steps_count;
  std::size_t error_events;
};

TEST_F(Output, OutcomeRulesTable) {
  std::string many_lines;
  for (int i = 0; i < 250; ++i)
    many_lines += "line " + std::to_string(1000 + i) + " of the error output\n";
  // 250 lines of 30 bytes make 7500, well past the 4000 bytes at which the kept tail is cut.
  ASSERT_GT(many_lines.size(), 7000u);
  std::vector<OutcomeCase> cases = {
      {"blank answer",
       {{{"op", "done"}, {"output", "  \n"}, {"steps", 3}}},
       false,
       "the agent finished without writing an answer (empty reply from the model)",
       3,
       1},
      {"error line without a message",
       {{{"op", "error"}, {"steps", 2}}, {{"op", "exit"}, {"code", 1}}},
       false,
       "worker error",
       2,
       1},
      {"error line with a known failure gets its hint",
       {{{"op", "error"}, {"message", "Error sending request: Connection refused"}},
        {{"op", "exit"}, {"code", 1}}},
       false,
       "Error sending request: Connection refused\n\nHint: Cannot reach the model server. Check "
       "the provider's Base URL under Providers and that the server is running.",
       1,
       1},
      {"exit 1 with standard error",
       {{{"op", "stderr"}, {"text", "boom\n"}}, {{"op", "exit"}, {"code", 1}}},
       false,
       "worker exited unexpectedly (exit code: 1): boom",
       0,
       1},
      {"exit 0 without a last line", {}, false, "worker exited unexpectedly (exit code: 0)", 0, 1},
      {"death by a signal",
       {{{"op", "signal"}, {"signal", 9}}},
       false,
       "worker exited unexpectedly (signal 9)",
       0,
       1},
      // A run ends once: the worker's first end is its end.
      {"an error line after done is no second end",
       {{{"op", "done"}, {"output", "fine"}, {"steps", 4}},
        {{"op", "error"}, {"message", "late"}, {"steps", 5}},
        {{"op", "exit"}, {"code", 3}}},
       true,
       "",
       4,
       0},
      {"a done line after an error is no second end",
       {{{"op", "error"}, {"message", "first"}, {"steps", 2}},
        {{"op", "done"}, {"output", "fine"}, {"steps", 6}},
        {{"op", "done"}, {"output", "again"}, {"steps", 7}}},
       false,
       "first",
       2,
       1},
      {"negative steps count as 0",
       {{{"op", "done"}, {"output", "fine"}, {"steps", -4}}},
       true,
       "",
       0,
       0},
  };
  for (const OutcomeCase& test : cases) {
    SCOPED_TRACE(test.name);
    reset();
    proto::Outcome outcome = run_job(context(script(test.steps)));
    EXPECT_EQ(outcome.ok, test.ok);
    EXPECT_EQ(outcome.error, test.error);
    EXPECT_EQ(outcome.steps, test.steps_count);
    EXPECT_FALSE(outcome.cancelled);
    EXPECT_FALSE(outcome.timed_out);
    // In every case the run's events end once, at the end.
    EXPECT_TRUE(ends_once_at_the_end()) << Json(events()).dump();
    std::vector<Json> errors = of_type("error");
    EXPECT_EQ(errors.size(), test.error_events);
    if (!errors.empty()) {
      // The last error event carries the same text as outcome.error.
      EXPECT_EQ(errors.back()["message"], outcome.error);
    }
  }

  // A long standard error: the message quotes at most 800 characters of its last part.
  reset();
  proto::Outcome outcome = run_job(
      context(script({{{"op", "stderr"}, {"text", many_lines}}, {{"op", "exit"}, {"code", 2}}})));
  const std::string prefix = "worker exited unexpectedly (exit code: 2): ";
  ASSERT_EQ(outcome.error.rfind(prefix, 0), 0u) << outcome.error;
  std::string quoted = outcome.error.substr(prefix.size());
  // At most 800 characters quoted, plus an ellipsis that shows the cut.
  EXPECT_EQ(quoted.size(), 800 + std::string("…").size());
  // The kept tail is the end of the stream (cut back to 3,000 bytes whenever it passes 4,000).
  EXPECT_NE(many_lines.find(quoted.substr(0, 800)), std::string::npos);
  // The quote must start inside the last 4001 bytes: with 7500 bytes of stream, at an offset above
  // 3499.
  EXPECT_GT(many_lines.find(quoted.substr(0, 800)), many_lines.size() - 4001);
}

TEST_F(Output, InvalidUtf8OnStandardErrorIsKeptLossily) {
  proto::Outcome outcome = run_job(context(
      script({{{"op", "stderr"}, {"hex", "6261642066ff0a"}}, {{"op", "exit"}, {"code", 4}}})));
  // The invalid byte becomes the replacement character, and the trailing newline is dropped from
  // the quote.
  EXPECT_EQ(outcome.error, "worker exited unexpectedly (exit code: 4): bad f\xef\xbf\xbd");
}

}  // namespace
}  // namespace velmora::node::testing
