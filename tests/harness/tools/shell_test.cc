/*
 * Tests for the shell tool. shell_tool runs through a ToolBench with a command and an optional
 * timeout, and the tests check its returned text and ok flag along with the tool_output events
 * logged while the command runs. They cover result texts and notes, permission rules and the
 * asking UI, the child's environment, and killing the whole process tree on timeout or stop. They
 * also cover the tail kept from large output, and forward_live_output and kept_tail_size on their
 * own. Tests that must act while a command runs coordinate through files in the bench: a GoSignal
 * lets the command continue, and a ready file tells a stopper thread to act.
 */
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "base/file_io.h"
#include "base/utf8.h"
#include "harness/tools/builtin.h"
#include "harness/tools/shell.h"
#include "harness/tools/tool_fixture.h"
#include "platform/confinement.h"
#include "support/process_watch.h"

namespace velmora::harness {
namespace {

using testing::ToolBench;
using velmora::testing::sleeps_of;

// A sleep duration no other process on the machine is likely to use.
std::string unique_sleep(int seconds) {
  // For 100 seconds and process id 4321 this gives 100.43211, a text that sleeps_of can look for
  // among running processes.
  return std::to_string(seconds) + "." + std::to_string(::getpid()) + "1";
}

// Joins the text of every tool_output record whose id equals the call id, in the order
// records_of_kind returns them.
std::string live_text(const std::vector<Json>& records, const std::string& id) {
  std::string out;
  for (const Json& r : testing::records_of_kind(records, "tool_output"))
    if (json_str(r, "id") == id) out += json_str(r, "text");
  return out;
}

// Waits (at most a minute) until the live events of call `id` since `mark` have carried
// at least `text`.
bool wait_for_live_text(std::uint64_t mark, const std::string& id, const std::string& text) {
  // Each round re-reads every record since mark and then blocks up to 100 ms for new log entries.
  // next only tracks how far the waiting has got, so text logged earlier is never missed.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  std::uint64_t next = mark;
  while (std::chrono::steady_clock::now() < deadline) {
    if (live_text(testing::log_records_since(mark), id).find(text) != std::string::npos)
      return true;
    std::vector<LogEntry> fresh =
        worker_log().wait_events_since(next, std::chrono::milliseconds(100));
    // Waiting resumes just after the first member of the newest entry seen.
    if (!fresh.empty()) next = fresh.back().first + 1;
  }
  return false;
}

// A file the test creates to let a running command go on: the command polls for it
// (bounded to about a minute, so a failed test never leaves it running).
class GoSignal {
 public:
  // The file is named go in the bench, the relative name that wait_command tests for.
  explicit GoSignal(const ToolBench& bench) : path_(bench.file("go")) {}
  // Giving on destruction ends any command still waiting, even when the test fails early.
  ~GoSignal() { give(); }
  std::string wait_command() const {
    // 3000 rounds of 0.02 s put the bound at about 60 s.
    return "i=0; until [ -e go ] || [ $i -ge 3000 ]; do sleep 0.02; i=$((i+1)); done";
  }
  void give() {
    // An empty file is enough. A failed open is ignored, and the command then ends at its bound.
    if (FILE* f = std::fopen(path_.c_str(), "w")) std::fclose(f);
  }

 private:
  std::string path_;
};

// Compares texts of tens of thousands of lines. EXPECT_EQ's line diff of two such texts
// costs minutes and gigabytes, which turns a failure into an apparent hang; this names
// the lengths and the first differing byte with a little context instead.
::testing::AssertionResult same_long_text(const std::string& got, const std::string& want) {
  // On a difference, reports both lengths and up to 120 bytes starting 40 bytes before the first
  // difference, or from the start when the difference is within the first 40.
  if (got == want) return ::testing::AssertionSuccess();
  const std::size_t common = std::min(got.size(), want.size());
  std::size_t at = 0;
  while (at < common && got[at] == want[at]) ++at;
  const std::size_t from = at < 40 ? 0 : at - 40;
  return ::testing::AssertionFailure()
         << "lengths " << got.size() << " and " << want.size() << " differ first at byte " << at
         << ":\n  got  " << ::testing::PrintToString(got.substr(from, 120)) << "\n  want "
         << ::testing::PrintToString(want.substr(from, 120));
}

// A null timeout leaves the timeout argument out of the call entirely.
ToolOutput run(ToolBench& bench, const std::string& command, Json timeout = nullptr,
               ShellRunOptions options = {}) {
  Json args = {{"command", command}};
  if (!timeout.is_null()) args["timeout"] = timeout;
  return shell_tool(bench.context, args, options);
}

struct RunCase {
  std::string name;
  std::string command;
  bool ok;
  std::string text;  // whole text; "ROOT" stands for the workspace root
};

class ShellRunTable : public ::testing::TestWithParam<RunCase> {};

TEST_P(ShellRunTable, ResultTextAndStatus) {
  ToolBench bench(true);
  ::unsetenv("KELM_MAX_TOOL_BYTES");
  // With KELM_MAX_TOOL_BYTES cleared just above, the kept tail has its default size.
  ToolOutput out = run(bench, GetParam().command);
  std::string want = GetParam().text;
  if (auto at = want.find("ROOT"); at != std::string::npos)
    want.replace(at, 4, bench.workspace.path());
  // Its own loopback, or no socket at all where the machine keeps the socket ban.
  std::string alternative = want;
  // CONFINED stands for the note on how the command was confined. want gets the loopback ending
  // and alternative the no-socket ending, and both become empty when the platform offers no
  // confinement.
  if (auto at = want.find("CONFINED"); at != std::string::npos) {
    const bool confines = platform::confinement_kind() != platform::ConfinementKind::kNone;
    const std::string note =
        "\n[ran confined: it could read the workspace and the system, write only a private "
        "temporary folder, and ";
    want.replace(at, 8, confines ? note + "reach nothing beyond its own loopback]" : "");
    alternative.replace(
        at, 8,
        confines ? note + "open no socket (this machine gives it no network of its own)]" : "");
  }
  EXPECT_EQ(out.ok, GetParam().ok) << out.text;
  // Either ending passes. want is compared, and shown in the failure, only when alternative does
  // not match.
  if (out.text != alternative) {
    EXPECT_EQ(out.text, want) << GetParam().name;
  }
}

// A nonzero exit makes ok false and appends the code, and a shell killed by a signal reports the
// signal number. stderr is merged with stdout in write order. stdin is empty, so cat ends at once.
INSTANTIATE_TEST_SUITE_P(
    Commands, ShellRunTable,
    ::testing::Values(RunCase{"ok", "echo hi", true, "hi\n"},
                      RunCase{"exit code", "echo out; exit 3", false, "out\n\n[exit code 3]"},
                      RunCase{"stderr joined in order", "echo a; echo b >&2; echo c", true,
                              "a\nb\nc\n"},
                      RunCase{"trailing comment", "echo hi # a comment", true, "hi\n"},
                      RunCase{"here document", "cat <<EOF\nx\nEOF", true, "x\n"},
                      // Allowed by the built-in rules alone, so confined where the machine can.
                      RunCase{"runs in the root", "pwd", true, "ROOT\nCONFINED"},
                      RunCase{"stdin is empty", "cat", true, ""},
                      RunCase{"killed by a signal", "kill -9 $$", false, "\n[exit code signal 9]"}),
    [](const auto& info) {
      // Test names may hold only letters, digits and underscores, so every other character of the
      // row name becomes _.
      std::string n = info.param.name;
      for (char& c : n)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
      return n;
    });

// sudo is denied by a rule before anything runs, and the text names the full command. The asking
// bench, built with no argument, puts the question to its UI instead. The UI declines, the file is
// not made, and exactly one question names the action and the command.
TEST(ShellTool, DeniedCommandDoesNotRun) {
  ToolBench bench(true);
  ToolOutput out = run(bench, "sudo touch " + bench.file("made"));
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.text, "Permission denied by rule: shell sudo touch " + bench.file("made"));
  ToolBench asking;
  ToolOutput declined = run(asking, "touch made");
  EXPECT_EQ(declined.text, "The user declined this action. Ask what they want instead.");
  EXPECT_NE(::access(asking.file("made").c_str(), F_OK), 0);
  ASSERT_EQ(asking.ui->questions.size(), 1u);
  EXPECT_EQ(asking.ui->questions[0],
            std::make_pair(std::string("shell"), std::string("touch made")));
}

// Two token-style variables must read as unset inside the command, while an ordinary variable from
// the test's environment passes through.
TEST(ShellTool, SecretsStayOutOfTheChildEnvironment) {
  ToolBench bench(true);
  ::setenv("KELM_TOKEN", "token-value-123", 1);
  ::setenv("ANTHROPIC_API_KEY", "key-value-123", 1);
  ::setenv("VELMORA_TEST_VISIBLE", "seen", 1);
  ToolOutput out =
      run(bench, "echo \"${KELM_TOKEN:-none} ${ANTHROPIC_API_KEY:-none} $VELMORA_TEST_VISIBLE\"");
  ::unsetenv("KELM_TOKEN");
  ::unsetenv("ANTHROPIC_API_KEY");
  EXPECT_EQ(out.text, "none none seen\n");
}

// The command starts three sleeps carrying the unique marker, one in a new session through setsid,
// so signalling only the shell's process group would miss it. The watcher confirms all three ran
// at once, and after the 3000 ms limit none may be left.
TEST(ShellTool, TimeLimitKillsTheWholeTree) {
  ToolBench bench(true);
  const std::string marker = unique_sleep(100);
  const std::string command =
      "sh -c 'sleep " + marker + " & setsid sleep " + marker + " & sleep " + marker + "'";
  std::atomic<bool> running{true};
  std::atomic<std::size_t> most_seen{0};
  std::thread watcher([&] {
    for (int i = 0; i < 2000 && running; ++i) {  // bounded: at most about 20 s
      std::size_t n = sleeps_of(marker).size();
      if (n > most_seen) most_seen = n;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  ToolOutput out = run(bench, command, 3000);
  running = false;
  watcher.join();
  EXPECT_FALSE(out.ok);
  // The note stands alone because the sleeps printed nothing.
  EXPECT_EQ(out.text, "\n[timed out after 3000 ms]");
  EXPECT_EQ(most_seen.load(), 3u) << "the tree never formed";
  EXPECT_TRUE(sleeps_of(marker).empty());
}

TEST(ShellTool, StopFromTheFrontEndKillsTheTree) {
  ToolBench bench(true);
  const std::string marker = unique_sleep(101);
  const std::string ready = bench.file("ready");
  // The user stops once the tree has formed (at most 60 s of looking).
  std::thread stopper([&ready, stop = bench.context.stop] {
    for (int i = 0; i < 6000 && ::access(ready.c_str(), F_OK) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Called once ready exists, or after about 60 s if it never appears.
    stop.request();
  });
  // ready is touched after the background sleep has started, so the stop comes while both sleeps
  // run. The text keeps what was printed before the stop.
  ToolOutput out =
      run(bench, "echo started; sleep " + marker + " & touch ready; sleep " + marker, 60000);
  stopper.join();
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.text, "started\n\n[stopped by user]");
  EXPECT_TRUE(sleeps_of(marker).empty());
}

// A 0 ms limit times out even a short command, and the largest uint64_t limit must not wrap into a
// tiny deadline.
TEST(ShellTool, ZeroTimeLimitAndHugeLimitsDoNotWrap) {
  ToolBench bench(true);
  ToolOutput zero = run(bench, "sleep 5", 0);
  EXPECT_EQ(zero.text, "\n[timed out after 0 ms]");
  ToolOutput huge = run(bench, "echo fine", Json(std::numeric_limits<std::uint64_t>::max()));
  EXPECT_TRUE(huge.ok) << huge.text;
  EXPECT_EQ(huge.text, "fine\n");
}

// The background sleep keeps the command's output open after the shell exits. With output_wait at
// 200 ms, the tool returns what it has, with a note in front, rather than waiting for the sleep.
// The sleep is killed by marker afterwards.
TEST(ShellTool, BackgroundProcessHoldingTheOutput) {
  ToolBench bench(true);
  bench.context.call_id = "call-held-" + std::to_string(::getpid());
  // Outlives any output wait; killed below once the tool has returned.
  const std::string marker = unique_sleep(120);
  ShellRunOptions options;
  options.output_wait = std::chrono::milliseconds(200);
  std::uint64_t mark = testing::log_mark();
  // The shell exits only once "early" has reached the collector, so a slow collector
  // cannot make the captured text empty.
  GoSignal go(bench);
  ToolOutput out;
  std::thread runner([&] {
    out = run(bench, "echo early; sleep " + marker + " & " + go.wait_command(), nullptr, options);
  });
  EXPECT_TRUE(wait_for_live_text(mark, bench.context.call_id, "early\n"));
  go.give();
  runner.join();
  for (pid_t pid : sleeps_of(marker)) ::kill(pid, SIGKILL);
  EXPECT_TRUE(out.ok) << out.text;
  EXPECT_EQ(out.text,
            "[a background process is still running and holding the output; returning what was "
            "captured]\nearly\n");
}

TEST(ShellTool, LiveOutputArrivesInOrderAndWholeCharacters) {
  ToolBench bench(true);
  bench.context.call_id = "call-live-" + std::to_string(::getpid());
  std::uint64_t mark = testing::log_mark();
  // The é is cut between two writes; the second waits until the first has gone out as
  // an event, however slowly the collector runs.
  GoSignal go(bench);
  ToolOutput out;
  std::thread runner([&] {
    out = run(bench, "printf 'a\\303'; " + go.wait_command() +
                         "; printf '\\251b\\n'; echo two; echo three");
  });
  // At this point only a can have been sent; the lone first byte of é must stay pending.
  EXPECT_TRUE(wait_for_live_text(mark, bench.context.call_id, "a"));
  go.give();
  runner.join();
  ASSERT_TRUE(out.ok) << out.text;
  EXPECT_EQ(out.text,
            "a\xC3\xA9"
            "b\ntwo\nthree\n");
  std::vector<Json> records = testing::log_records_since(mark);
  EXPECT_EQ(live_text(records, bench.context.call_id), out.text);
  std::size_t events = 0;
  // Every event for the call must be valid UTF-8 with no replacement character, logged at info
  // with an empty msg. At least two events show the text went out in parts.
  for (const Json& r : testing::records_of_kind(records, "tool_output")) {
    if (json_str(r, "id") != bench.context.call_id) continue;
    ++events;
    std::string_view text = json_str(r, "text");
    EXPECT_TRUE(is_valid_utf8(text));
    EXPECT_EQ(text.find("\xEF\xBF\xBD"), std::string_view::npos) << "split character";
    EXPECT_EQ(json_str(r, "lvl"), "info");
    EXPECT_EQ(json_str(r, "msg"), "");
  }
  EXPECT_GE(events, 2u);
}

TEST(ShellTool, KeptTailAndNote) {
  ToolBench bench(true);
  ::unsetenv("KELM_MAX_TOOL_BYTES");
  // 2000 lines of ten bytes: 20000 bytes.
  const std::string command =
      "i=0; while [ $i -lt 2000 ]; do printf '%09d\\n' $i; i=$((i+1)); done";
  // 20000 bytes with the default 12000 kept means the tail starts at byte 8000, after the note.
  ToolOutput out = run(bench, command);
  std::string all;
  for (int i = 0; i < 2000; ++i) {
    char line[16];
    std::snprintf(line, sizeof line, "%09d\n", i);
    all += line;
  }
  ASSERT_TRUE(out.ok);
  EXPECT_EQ(out.text,
            "[output truncated: showing the last 12000 of 20000 bytes. Narrow the command (grep, "
            "head, tail, awk, --format) instead of printing everything.]\n" +
                all.substr(8000));

  // 7000 two-byte characters and a line break: the cut at byte 2001 falls inside a
  // character, so the tail starts on the next one.
  ToolOutput wide =
      run(bench, "i=0; while [ $i -lt 7000 ]; do printf '\\303\\251'; i=$((i+1)); done; echo");
  // 7000 × 2 + 1 = 14001 bytes. Keeping 12000 would start at byte 2001, the second byte of
  // character 1000, so the tail starts at byte 2002. That leaves 5999 characters and the line
  // break, 11999 bytes, while the note still says 12000.
  std::string expected_tail;
  for (int i = 0; i < 5999; ++i) expected_tail += "\xC3\xA9";
  expected_tail += "\n";
  const std::string note =
      "[output truncated: showing the last 12000 of 14001 bytes. Narrow the "
      "command (grep, head, tail, awk, --format) instead of printing "
      "everything.]\n";
  EXPECT_EQ(wide.text, note + expected_tail);
}

TEST(ShellTool, LargeOutputIsBoundedAndLiveEventsCapped) {
  ToolBench bench(true);
  bench.context.call_id = "call-big-" + std::to_string(::getpid());
  std::uint64_t mark = testing::log_mark();
  ShellRunOptions options;
  options.kept_bytes = kKeptTailMax;
  // With kept_bytes at kKeptTailMax, the last 200000 of the 348894 bytes that seq prints are kept.
  ToolOutput out = run(bench, "seq 1 60000", nullptr, options);
  std::string all;
  for (int i = 1; i <= 60000; ++i) all += std::to_string(i) + "\n";
  ASSERT_TRUE(out.ok);
  EXPECT_TRUE(same_long_text(
      out.text, "[output truncated: showing the last 200000 of " + std::to_string(all.size()) +
                    " bytes. Narrow the command (grep, head, tail, awk, --format) instead "
                    "of printing everything.]\n" +
                    all.substr(all.size() - 200000)));

  std::vector<Json> events;
  for (const Json& r : testing::records_of_kind(testing::log_records_since(mark), "tool_output"))
    if (json_str(r, "id") == bench.context.call_id) events.push_back(r);
  // Events before the last are at info and together form a prefix of the output. The last info
  // event crosses kLiveOutputCap, and a final warn event says live output stopped there.
  ASSERT_GE(events.size(), 2u);
  const Json& last = events.back();
  EXPECT_EQ(json_str(last, "lvl"), "warn");
  EXPECT_EQ(json_str(last, "text"),
            "\n[live output capped; the tail is returned when the command ends]\n");
  std::uint64_t before_last = 0;
  std::string live;
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    EXPECT_EQ(json_str(events[i], "lvl"), "info");
    // before_last is the live length just before the last info event is added.
    if (i + 2 == events.size()) before_last = live.size();
    live += json_str(events[i], "text");
  }
  EXPECT_LT(before_last, kLiveOutputCap);  // the last info event crossed the cap
  EXPECT_GE(live.size(), kLiveOutputCap);
  EXPECT_TRUE(same_long_text(live, all.substr(0, live.size())));
}

// run_shell_command is given a program that does not exist, so the system's message for the failed
// start becomes the text.
TEST(ShellTool, MissingShellProgramReportsTheStartFailure) {
  ToolBench bench(true);
  platform::ProcessSpec process;
  process.argv = {"/nonexistent/velmora-no-such-program"};
  ToolOutput out = run_shell_command(process, bench.context, 1000);
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.text, "Failed to start process: No such file or directory");
}

// One call of forward_live_output: the pending bytes, whether the output has ended, the text it
// must send, and the bytes it must leave pending.
struct ForwardCase {
  std::string name;
  std::string pending;
  bool final;
  std::string sent;       // text of the event ("" for none)
  std::string remaining;  // pending afterwards
};

class ForwardTable : public ::testing::TestWithParam<ForwardCase> {};

TEST_P(ForwardTable, SendsWholeCharacters) {
  LiveOutput state;
  state.call_id = "fwd-" + GetParam().name;
  std::string pending = GetParam().pending;
  std::uint64_t mark = testing::log_mark();
  // Bytes of a character that may still be completed stay pending until final, when they go out as
  // one replacement character. Bytes that can never form part of a character are each replaced at
  // once.
  forward_live_output(state, pending, GetParam().final);
  EXPECT_EQ(live_text(testing::log_records_since(mark), state.call_id), GetParam().sent);
  EXPECT_EQ(pending, GetParam().remaining);
}

INSTANTIATE_TEST_SUITE_P(
    Pending, ForwardTable,
    ::testing::Values(ForwardCase{"valid", "ab", false, "ab", ""},
                      ForwardCase{"cut character waits", "a\xE2\x82", false, "a", "\xE2\x82"},
                      ForwardCase{"cut character final", "a\xE2\x82", true, "a\xEF\xBF\xBD", ""},
                      ForwardCase{"only a cut character", "\xC3", false, "", "\xC3"},
                      ForwardCase{"four bad bytes go", "a\xFF\xFF\xFF\xFF", false,
                                  "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", ""},
                      ForwardCase{"empty", "", true, "", ""}),
    [](const auto& info) {
      std::string n = info.param.name;
      for (char& c : n)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
      return n;
    });

// Unset, negative, suffixed, empty, bare + and overflowing texts give the default 12000. Other
// values are clamped to 2000..200000, and a leading + is accepted.
TEST(KeptTailSize, FromTheEnvironmentText) {
  struct Case {
    std::optional<std::string> value;
    std::uint64_t size;
  };
  for (const Case& c :
       {Case{std::nullopt, 12000}, Case{"-5", 12000}, Case{"12k", 12000}, Case{"", 12000},
        Case{"+", 12000}, Case{"0", 2000}, Case{"1999", 2000}, Case{"+5000", 5000},
        Case{"999999", 200000}, Case{"99999999999999999999999", 12000}}) {
    EXPECT_EQ(kept_tail_size(c.value), c.size) << c.value.value_or("<unset>");
  }
}

}  // namespace
}  // namespace velmora::harness
