// The held-run table: what restart recovery takes back, confirmations, and the event log.
#include "node/state/state.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <thread>

#include "base/clock.h"
#include "base/file_io.h"
#include "node/process/run_process.h"
#include "node/record/answer.h"
#include "node/record/run_folder.h"
#include "node/runs/events.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace velmora::node {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

NodeConfig test_config(std::uint32_t slots = 2) {
  NodeConfig config;
  config.node_id = "test-node";
  config.credential = "secret";
  config.slots = slots;
  return config;
}

void put(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  ASSERT_TRUE(write_file_atomic(path, text));
}

std::string slurp(const std::string& path) {
  Result<std::string> text = read_file(path);
  return text ? *text : "<missing>";
}

const std::string kDoneOutcome =
    R"({"ok":true,"cancelled":false,"timed_out":false,"output":"42","error":"","session":"s1","steps":3})";
const std::string kRestartOutcome =
    R"({"ok":false,"cancelled":false,"timed_out":false,"output":"","error":"the node restarted while this run was active; its work may be incomplete","session":"","steps":0})";

TEST(OpenNode, TakesBackRunsAndClosesInterruptedOnes) {
  TempDir home;
  const std::string runs = home.file("runs");
  // A finished run: taken back as it is, nothing rewritten.
  put(runs + "/done-1/node-events.jsonl",
      "{\"seq\":0,\"type\":\"start\"}\n{\"seq\":1,\"type\":\"done\"}\n");
  put(runs + "/done-1/node-outcome.json", kDoneOutcome);
  // An interrupted run with a damaged line: the line is dropped, its number stays its own
  // (a note says that the event was lost), and the restart error comes after the last number.
  put(runs + "/cut-2/node-events.jsonl",
      "{\"seq\":0,\"type\":\"start\"}\nnot json\n{\"seq\":2}\r\n");
  // An empty event file and a broken outcome: only the restart error, with seq 0.
  put(runs + "/empty-3/node-events.jsonl", "");
  put(runs + "/empty-3/node-outcome.json", "{broken");
  // Not runs: a folder without an event file, and a plain file.
  fs::create_directories(runs + "/stray");
  put(runs + "/plain-file", "x");

  Result<std::shared_ptr<Node>> opened = open_node(test_config(), Store{home.path()});
  ASSERT_TRUE(opened) << opened.error();
  Node& node = **opened;
  ASSERT_EQ(node.held_runs.size(), 3u);

  HeldRun& done = *node.held_runs.at("done-1");
  EXPECT_EQ(done.events.size(), 2u);
  EXPECT_EQ(proto::outcome_to_json(*done.outcome), kDoneOutcome);

  HeldRun& cut = *node.held_runs.at("cut-2");
  ASSERT_EQ(cut.events.size(), 4u);
  const std::string restart_line =
      R"({"message":"the node restarted while this run was active; its work may be incomplete","seq":3,"type":"error"})";
  EXPECT_EQ(
      cut.events[1],
      R"({"seq":1,"text":"this event was lost: the node restarted before it could write it to its disk","type":"note"})");
  EXPECT_EQ(cut.events[2], "{\"seq\":2}");
  EXPECT_EQ(cut.events[3], restart_line);
  EXPECT_EQ(slurp(runs + "/cut-2/node-events.jsonl"),
            "{\"seq\":0,\"type\":\"start\"}\nnot json\n{\"seq\":2}\r\n" + restart_line + "\n");
  EXPECT_EQ(slurp(runs + "/cut-2/node-outcome.json"), kRestartOutcome);

  HeldRun& empty = *node.held_runs.at("empty-3");
  ASSERT_EQ(empty.events.size(), 1u);
  EXPECT_NE(empty.events[0].find("\"seq\":0"), std::string::npos);
  EXPECT_EQ(empty.outcome->error, kRestartError);

  EXPECT_FALSE(fs::exists(runs + "/stray/node-outcome.json"));
  EXPECT_EQ(running_run_count(node), 0u);

  std::vector<proto::RunState> states = list_active_runs(node);
  ASSERT_EQ(states.size(), 3u);
  for (const proto::RunState& state : states) EXPECT_TRUE(state.finished) << state.run_id;
}

TEST(OpenNode, FailsWhenTheHomeCannotBeMade) {
  TempDir home;
  put(home.file("blocker"), "a file where a folder must go");
  Result<std::shared_ptr<Node>> opened = open_node(test_config(), Store{home.file("blocker")});
  EXPECT_FALSE(opened);
}

std::shared_ptr<HeldRun> add_run(Node& node, const std::string& id, std::size_t events,
                                 bool finished) {
  auto run = std::make_shared<HeldRun>();
  run->folder = node.runs_folder() + "/" + id;
  for (std::size_t i = 0; i < events; ++i)
    run->events.push_back("{\"seq\":" + std::to_string(i) + "}");
  if (finished) run->outcome = proto::Outcome{};
  node.held_runs.emplace(id, run);
  return run;
}

TEST(AcknowledgeRun, MovesTheSendPositionWithinTheHeldEvents) {
  TempDir home;
  auto node = *open_node(test_config(), Store{home.path()});
  auto run = add_run(*node, "run-a", 150, true);
  // The sender is woken only when the confirmation changes what it has to send.
  struct Case {
    std::uint64_t send_pos;
    bool finished_sent;
    std::uint64_t next_seq;
    std::uint64_t expected;
    bool woken;
  } cases[] = {
      {150, true, 100, 100, true}, {100, true, 0, 0, true},       {0, true, 999, 150, true},
      {150, true, 150, 150, true}, {150, false, 150, 150, false}, {150, false, 999, 150, false},
      {40, false, 40, 40, false},  {40, false, 60, 60, true},     {150, false, 100, 100, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.send_pos) +
                 (c.finished_sent ? " with the end sent, ack " : ", ack ") +
                 std::to_string(c.next_seq));
    run->send_pos = c.send_pos;
    run->finished_sent = c.finished_sent;
    const std::uint32_t before = node->send_signal().read();
    acknowledge_run(*node, "run-a", c.next_seq, false);
    EXPECT_EQ(run->send_pos, c.expected);
    EXPECT_FALSE(run->finished_sent);
    EXPECT_EQ(node->send_signal().read() != before, c.woken);
  }
  acknowledge_run(*node, "unknown", 5, false);  // nothing happens
  EXPECT_EQ(node->held_runs.size(), 1u);
}

TEST(AcknowledgeRun, FinishedRemovesTheRunAndItsFolderAndStopsAnActiveOne) {
  TempDir home;
  auto node = *open_node(test_config(), Store{home.path()});
  auto done = add_run(*node, "run-done", 1, true);
  auto active = add_run(*node, "run-active", 1, false);
  for (const auto& run : {done, active}) {
    put(run->folder + "/node-events.jsonl", "{}\n");
    put(run->folder + "/node-outcome.json", "{}");
    put(run->folder + "/task.md", "gone too");
    put(run->folder + "/out/worker.log", "gone too");
  }
  // A link the worker left in its folder is removed itself; its target stays.
  TempDir elsewhere;
  put(elsewhere.file("keep/me"), "kept");
  fs::create_directory_symlink(elsewhere.file("keep"), done->folder + "/out/link");
  acknowledge_run(*node, "run-done", 1, true);
  acknowledge_run(*node, "run-done", 1, true);  // a second confirmation does nothing
  acknowledge_run(*node, "run-active", 0, true);
  EXPECT_TRUE(node->held_runs.empty());
  for (const auto& run : {done, active}) EXPECT_FALSE(fs::exists(run->folder)) << run->folder;
  EXPECT_EQ(slurp(elsewhere.file("keep/me")), "kept");
  EXPECT_FALSE(done->handle->cancel.requested());
  EXPECT_TRUE(active->handle->cancel.requested());
}

// Killing a run's process tree may take seconds: it happens while the table is free for the
// send passes and the receive loop. The test holds the run's kill lock, so the cancel stops
// inside the kill until the table lock has been tried from here.
TEST(AcknowledgeRun, AnActiveRunIsKilledWithoutTheTableLock) {
  struct Case {
    const char* name;
    std::function<void(Node&)> stop;
    bool forgets;
  } cases[] = {
      {"forget_run", [](Node& node) { EXPECT_TRUE(forget_run(node, "run-busy")); }, true},
      {"cancel_all_runs", [](Node& node) { cancel_all_runs(node); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    auto node = *open_node(test_config(), Store{home.path()});
    auto run = add_run(*node, "run-busy", 1, false);
    put(run->folder + "/node-events.jsonl", "{}\n");
    run->handle->kill_mutex.lock();
    std::thread stopper([&] { c.stop(*node); });
    while (!run->handle->cancel.wait_for(std::chrono::hours(1))) {
    }
    // The worker is not dead yet: its run is still held, and its folder still in place.
    bool held = false;
    const bool table_free = node->table_mutex.try_lock();
    if (table_free) {
      held = node->held_runs.count("run-busy") == 1;
      node->table_mutex.unlock();
    }
    const bool folder_in_place = fs::exists(run->folder);
    run->handle->kill_mutex.unlock();
    stopper.join();
    EXPECT_TRUE(table_free);
    EXPECT_TRUE(held);
    EXPECT_TRUE(folder_in_place);
    EXPECT_EQ(node->held_runs.count("run-busy"), c.forgets ? 0u : 1u);
    EXPECT_EQ(fs::exists(run->folder), !c.forgets);
  }
}

TEST(ReplayGuard, RemembersUntilADayPastExpiry) {
  ReplayGuard guard;
  constexpr std::uint64_t kDay = ReplayGuard::kKeepAfterExpiry;
  EXPECT_TRUE(*guard.remember("run-1", 100, 50));
  EXPECT_FALSE(*guard.remember("run-1", 100, 60));
  EXPECT_TRUE(*guard.remember("run-2", 100, 60));
  EXPECT_FALSE(*guard.remember("run-1", 300, 101 + kDay - 1));  // a late replay
  EXPECT_TRUE(*guard.remember("run-1", 300, 101 + kDay));       // long gone
}

TEST(ReplayGuard, SeenIdsSurviveARestartAndExpiredOnesArePruned) {
  TempDir home;
  const std::uint64_t now = 1'800'000'000;
  {
    auto node = *open_node(test_config(), Store{home.path()});
    EXPECT_TRUE(*node->signed_jobs_seen().remember("run-live", now + 600, now));
    EXPECT_TRUE(*node->signed_jobs_seen().remember("run-old", 5, now));
    EXPECT_TRUE(*node->tool_calls_seen().remember("call-1", now + 600, now));
  }
  // The ids are on disk before remember returns; a new process reads them back.
  auto node = *open_node(test_config(), Store{home.path()});
  EXPECT_TRUE(node->signed_jobs_seen().seen("run-live", now));
  EXPECT_FALSE(*node->signed_jobs_seen().remember("run-live", now + 600, now + 1));
  EXPECT_FALSE(node->signed_jobs_seen().seen("run-old", now));
  EXPECT_TRUE(node->tool_calls_seen().seen("call-1", now));
  EXPECT_FALSE(node->tool_calls_seen().seen("run-live", now));  // separate kinds
}

TEST(ReplayGuard, AnUnwritableFileRefusesInsteadOfForgetting) {
  TempDir home;
  auto node = *open_node(test_config(), Store{home.path()});
  // A folder in place of the file makes every write fail.
  fs::remove(home.file("seen-runs.jsonl"));
  fs::create_directories(home.file("seen-runs.jsonl/x"));
  Result<bool> first = node->signed_jobs_seen().remember("run-1", 2'000'000'000, 1'800'000'000);
  ASSERT_FALSE(first);
  EXPECT_NE(first.error().find("seen-runs.jsonl"), std::string::npos) << first.error();
  EXPECT_FALSE(node->signed_jobs_seen().seen("run-1", 1'800'000'000));
}

// What a crash leaves between a job's receipt and the end of its clean-up, and what the
// next daemon makes of it: every received run gets exactly one outcome, and a run the
// server confirmed never comes back.
TEST(OpenNode, AccountsForEveryReceiptAndNothingInTheTrash) {
  TempDir home;
  const std::string runs = home.file("runs");
  const std::uint64_t now = unix_now();
  // Received (a signed job), never begun: its receipt alone.
  put(runs + "/run-rcpt1/node-receipt.json",
      "{\"digest\":\"d1\",\"expires_at\":" + std::to_string(now + 600) +
          ",\"run_id\":\"run-rcpt1\"}\n   ");
  // Received (a plain job), never begun.
  put(runs + "/run-rcpt2/node-receipt.json", "{\"run_id\":\"run-rcpt2\"}");
  // Received and begun: the event file exists, so the restart cannot say it did not run.
  put(runs + "/run-begun/node-receipt.json", "{\"run_id\":\"run-begun\"}");
  put(runs + "/run-begun/node-events.jsonl", "");
  // Received and finished: the receipt changes nothing.
  put(runs + "/run-fin/node-receipt.json", "{\"run_id\":\"run-fin\"}");
  put(runs + "/run-fin/node-events.jsonl", "{\"seq\":0,\"type\":\"done\"}\n");
  put(runs + "/run-fin/node-outcome.json", kDoneOutcome);
  // Confirmed runs caught in their clean-up: moved to the trash, or renamed in place.
  put(home.file("trash/run-conf-1/node-events.jsonl"), "{\"seq\":0}\n");
  put(runs + "/.trash-run-conf2-1/node-events.jsonl", "{\"seq\":0}\n");

  auto node = *open_node(test_config(), Store{home.path()});
  ASSERT_EQ(node->held_runs.size(), 4u);
  for (const char* id : {"run-rcpt1", "run-rcpt2"}) {
    HeldRun& run = *node->held_runs.at(id);
    ASSERT_TRUE(run.outcome) << id;
    EXPECT_EQ(run.outcome->error, kNeverStartedError) << id;
    ASSERT_EQ(run.events.size(), 1u) << id;
    EXPECT_EQ(run.events[0],
              std::string(R"({"message":")") + kNeverStartedError + R"(","seq":0,"type":"error"})");
    // What the next restart reads is the same.
    EXPECT_EQ(slurp(runs + "/" + id + "/node-events.jsonl"), run.events[0] + "\n");
    EXPECT_EQ(slurp(runs + "/" + id + "/node-outcome.json"), proto::outcome_to_json(*run.outcome));
  }
  EXPECT_EQ(node->held_runs.at("run-begun")->outcome->error, kRestartError);
  EXPECT_EQ(proto::outcome_to_json(*node->held_runs.at("run-fin")->outcome), kDoneOutcome);
  // The signed receipt put its message into the replay record.
  EXPECT_TRUE(node->signed_jobs_seen().seen_with("run-rcpt1", "d1", now));
  EXPECT_FALSE(node->signed_jobs_seen().seen_with("run-rcpt1", "d2", now));
  EXPECT_FALSE(node->signed_jobs_seen().seen("run-rcpt2", now));
  // The trash is emptied.
  EXPECT_TRUE(fs::is_empty(home.file("trash")));
  EXPECT_FALSE(fs::exists(runs + "/.trash-run-conf2-1"));

  // A second restart changes nothing: one outcome per run.
  node.reset();
  auto again = *open_node(test_config(), Store{home.path()});
  for (const char* id : {"run-rcpt1", "run-rcpt2", "run-begun"}) {
    HeldRun& run = *again->held_runs.at(id);
    EXPECT_EQ(run.events.size(), 1u) << id;
    EXPECT_EQ(slurp(runs + "/" + id + "/node-outcome.json"), proto::outcome_to_json(*run.outcome));
  }
}

// A run whose closing error line is on disk without its outcome (a stop between the two, at
// a restart or a refusal) is closed by the next restart with that line's outcome, never
// with a second error; so is a run whose end (its worker's `done`, or the error its end
// wrote) is among its last events, with the answer kept for a `done` (in its file or the
// receipt's room) or saying that it is lost. Any other run without an outcome gets the
// restart's error once, numbered after the last number its file holds.
TEST(OpenNode, ARunEndsOnceWhereverARestartWasStopped) {
  const std::string start = R"({"seq":0,"ts":7,"type":"start"})";
  const std::string restart_line = closing_error(kRestartError, 1).line;
  const std::string worker_error = R"({"message":"boom","seq":1,"ts":7,"type":"error"})";
  const std::string done = R"({"seq":1,"steps":3,"ts":7,"type":"done"})";
  const std::string later = R"({"seq":2,"text":"after","ts":7,"type":"log"})";
  // The outcome of a `done` whose answer a full disk lost: finished, its steps known, and
  // saying that the answer is lost.
  const std::string done_unkept =
      R"({"ok":true,"cancelled":false,"timed_out":false,"output":"","error":")" +
      std::string(kLostAnswerError) + R"(","session":"","steps":3})";
  const std::string worker_failed =
      R"({"ok":false,"cancelled":false,"timed_out":false,"output":"","error":"boom","session":"","steps":0})";
  struct Case {
    std::string id;
    std::string events;
    bool receipt;
    std::string error;               // the outcome's error after the restart
    std::uint64_t event_count;       // the events held after it (and after the next)
    std::string answer = {};         // the kept answer, if any
    std::string outcome = {};        // the outcome, when the run's own end gave it
    bool answer_in_receipt = false;  // the answer kept in the receipt's room, not its file
  };
  const Case cases[] = {
      {"run-restarted", start + "\n" + restart_line + "\n", false, kRestartError, 2},
      {"run-never", closing_error(kNeverStartedError, 0).line + "\n", true, kNeverStartedError, 1},
      {"run-refused", closing_error("refused by this node's policy: no", 0).line + "\n", true,
       "refused by this node's policy: no", 1},
      // The error the run's end wrote for its worker is the run's end.
      {"run-worker-err", start + "\n" + worker_error + "\n", false, "boom", 2, {}, worker_failed},
      // A line cut short by a kill: the restart's line starts on a line of its own.
      {"run-cut", start + "\n" + R"({"seq":1,"ts":7,"ty)", false, kRestartError, 2},
      // Stopped after the worker's `done` and before the outcome: the run finished, with the
      // answer kept for it, or without when the disk had no room for it.
      {"run-done", start + "\n" + done + "\n", true, "", 2, kDoneOutcome, kDoneOutcome},
      {"run-done-alone", start + "\n" + done + "\n", true, kLostAnswerError, 2, {}, done_unkept},
      {"run-done-failed", start + "\n" + done + "\n", true, kLostAnswerError, 2, kRestartOutcome,
       done_unkept},
      // The answer a full disk kept out of its own file, in the receipt's room.
      {"run-done-receipt", start + "\n" + done + "\n", true, "", 2, kDoneOutcome, kDoneOutcome,
       true},
      // A note an older node wrote after the end leaves the end the run's.
      {"run-done-then", start + "\n" + done + "\n" + later + "\n", true, "", 3, kDoneOutcome,
       kDoneOutcome},
      // A `done` cut short is no end: the run was interrupted.
      {"run-done-cut", start + "\n" + done.substr(0, done.size() - 3), true, kRestartError, 2,
       kDoneOutcome},
      // Part of a line left by a full disk, then a later line after events that never reached
      // the file: the restart's line is numbered after the last line's own number.
      {"run-gap",
       start + "\n" + R"({"seq":1,"ts":7,"ty)" + "\n" +
           R"({"seq":4,"text":"after","ts":7,"type":"log"})" + "\n",
       false, kRestartError, 6},
  };
  TempDir home;
  const std::string runs = home.file("runs");
  for (const Case& c : cases) {
    put(runs + "/" + c.id + "/node-events.jsonl", c.events);
    if (c.receipt) {
      std::string receipt = "{\"run_id\":\"" + c.id + "\"}\n";
      receipt.resize(kReceiptSize, ' ');
      put(runs + "/" + c.id + "/node-receipt.json", receipt);
    }
    if (c.answer_in_receipt) {
      FolderFd fd(::open((runs + "/" + c.id).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      ASSERT_TRUE(store_receipt_answer(fd.get(), c.answer));
    } else if (!c.answer.empty()) {
      put(runs + "/" + c.id + "/node-answer.json", c.answer);
    }
  }
  std::map<std::string, std::string> files_after_first;
  for (int restart = 0; restart < 2; ++restart) {
    auto node = *open_node(test_config(), Store{home.path()});
    for (const Case& c : cases) {
      SCOPED_TRACE(c.id + " at restart " + std::to_string(restart));
      HeldRun& run = *node->held_runs.at(c.id);
      ASSERT_TRUE(run.outcome);
      EXPECT_EQ(run.outcome->error, c.error);
      EXPECT_EQ(run.events.size(), c.event_count);
      EXPECT_EQ(Json::parse(run.events.back())["seq"], c.event_count - 1);
      if (!c.outcome.empty()) {
        EXPECT_EQ(proto::outcome_to_json(*run.outcome), c.outcome);
      } else {
        EXPECT_EQ(Json::parse(run.events.back())["message"], c.error);
      }
      const std::string file = slurp(runs + "/" + c.id + "/node-events.jsonl");
      EXPECT_EQ(slurp(runs + "/" + c.id + "/node-outcome.json"),
                proto::outcome_to_json(*run.outcome));
      if (restart == 0) {
        files_after_first[c.id] = file;
      } else {
        EXPECT_EQ(file, files_after_first[c.id]);
      }
    }
  }
  EXPECT_EQ(files_after_first["run-restarted"], start + "\n" + restart_line + "\n");
  EXPECT_EQ(files_after_first["run-done"], start + "\n" + done + "\n");
  EXPECT_EQ(files_after_first["run-cut"], start + "\n" + R"({"seq":1,"ts":7,"ty)" + "\n" +
                                              closing_error(kRestartError, 1).line + "\n");
}

// What killed writes left in the home goes when the node opens it: the temporaries of the
// atomic writes whose writer is gone, in the home, its app folder and the run folders. Not
// a link, a folder, another name, nor the temporary of a writer that still runs.
TEST(OpenNode, RemovesTheLeftoversOfKilledWrites) {
  TempDir home;
  TempDir elsewhere;
  const std::string runs = home.file("runs");
  // No process has this id (above any pid_max), so its writer is gone.
  const std::string gone = "2147483646";
  const std::string parent = std::to_string(::getppid());  // runs for as long as this test
  const std::string own = std::to_string(::getpid());
  put(runs + "/run-tmp/node-events.jsonl", "{\"seq\":0,\"ts\":1,\"type\":\"done\"}\n");
  put(runs + "/run-tmp/node-outcome.json", kDoneOutcome);
  struct Entry {
    std::string path;
    bool removed;
  };
  const Entry files[] = {
      {home.file("seen-runs.jsonl." + gone + ".0.tmp"), true},
      {home.file("seen-calls.jsonl." + own + ".1.tmp"), true},
      {home.file("settings.json." + gone + ".12.tmp"), true},
      {home.file("app/state.json." + gone + ".3.tmp"), true},
      {runs + "/run-tmp/.node-outcome.json-1765000000-a1b2c3.tmp", true},
      {runs + "/run-tmp/.node-receipt.json-1765000000-0000ff.tmp", true},
      {runs + "/run-tmp/seen.jsonl." + gone + ".0.tmp", true},
      {home.file("providers.json." + parent + ".0.tmp"), false},  // its writer still runs
      {home.file("notes.tmp"), false},
      {home.file("seen-runs.jsonl.12x.0.tmp"), false},
      {runs + "/run-tmp/.node-outcome.json-1765000000-a1b2c.tmp", false},
      {runs + "/run-tmp/out/x." + gone + ".0.tmp", false},  // the worker's own folder
  };
  for (const Entry& file : files) put(file.path, "left");
  const std::string target = elsewhere.file("target");
  put(target, "untouched");
  fs::create_symlink(target, home.file("known_hosts." + gone + ".0.tmp"));
  fs::create_directories(home.file("folder." + gone + ".0.tmp"));

  // Opened through a link its owner made to the home.
  const std::string home_link = elsewhere.file("home-link");
  fs::create_directory_symlink(home.path(), home_link);
  auto node = *open_node(test_config(), Store{home_link});
  for (const Entry& file : files) EXPECT_EQ(fs::exists(file.path), !file.removed) << file.path;
  EXPECT_TRUE(fs::is_symlink(home.file("known_hosts." + gone + ".0.tmp")));
  EXPECT_EQ(slurp(target), "untouched");
  EXPECT_TRUE(fs::is_directory(home.file("folder." + gone + ".0.tmp")));
  EXPECT_EQ(proto::outcome_to_json(*node->held_runs.at("run-tmp")->outcome), kDoneOutcome);
}

// The clean-up after a confirmation takes the folder out of the runs folder in one step,
// before the table lock is released; what is deleted afterwards is in the trash.
TEST(AcknowledgeRun, TheFolderLeavesTheRunsFolderInOneRename) {
  TempDir home;
  auto node = *open_node(test_config(), Store{home.path()});
  auto run = add_run(*node, "run-move", 1, true);
  put(run->folder + "/node-events.jsonl", "{}\n");
  put(run->folder + "/node-outcome.json", kDoneOutcome);
  const std::string moved = move_to_trash(home.path(), run->folder);
  EXPECT_FALSE(fs::exists(run->folder));
  EXPECT_EQ(fs::path(moved).parent_path(), fs::path(home.file("trash")));
  EXPECT_EQ(slurp(moved + "/node-outcome.json"), kDoneOutcome);
  EXPECT_EQ(move_to_trash(home.path(), run->folder), "");  // nothing left to move
  // The same id, received again and confirmed again, is trashed beside the first.
  put(run->folder + "/node-events.jsonl", "{}\n");
  const std::string second = move_to_trash(home.path(), run->folder);
  EXPECT_NE(second, moved);
  EXPECT_TRUE(fs::exists(moved) && fs::exists(second));
  acknowledge_run(*node, "run-move", 1, true);
  EXPECT_TRUE(node->held_runs.empty());
}

TEST(ReplayGuard, ADigestTellsANewAttemptFromAReplayAndOldLinesCoverEveryAttempt) {
  TempDir home;
  const std::uint64_t now = 1'800'000'000;
  // A line of an earlier build: the run id alone.
  put(home.file("seen-runs.jsonl"),
      "{\"expires_at\":" + std::to_string(now + 600) + ",\"id\":\"run-old\"}\n");
  {
    auto node = *open_node(test_config(), Store{home.path()});
    ReplayGuard& seen = node->signed_jobs_seen();
    EXPECT_TRUE(*seen.remember("run-a", now + 600, now, "d1"));
    EXPECT_FALSE(*seen.remember("run-a", now + 600, now, "d1"));  // the same message
    EXPECT_TRUE(*seen.remember("run-a", now + 900, now, "d2"));   // a new attempt
    EXPECT_FALSE(*seen.remember("run-old", now + 600, now, "d9"));
  }
  auto node = *open_node(test_config(), Store{home.path()});
  ReplayGuard& seen = node->signed_jobs_seen();
  struct Case {
    const char* id;
    const char* digest;
    bool seen;
  } cases[] = {{"run-a", "d1", true},
               {"run-a", "d2", true},
               {"run-a", "d3", false},
               {"run-old", "d9", true},
               {"run-b", "d1", false}};
  for (const Case& c : cases)
    EXPECT_EQ(seen.seen_with(c.id, c.digest, now), c.seen) << c.id << c.digest;
  // Every line still holds the id and the expiry an earlier build reads.
  Result<std::string> text = read_file(home.file("seen-runs.jsonl"));
  ASSERT_TRUE(text);
  for (const std::string& line : read_event_lines(*text)) {
    Json entry = Json::parse(line);
    EXPECT_TRUE(entry["id"].is_string() && entry["expires_at"].is_number_unsigned()) << line;
  }
}

TEST(OpenNode, APlantedLinkInTheRunsFolderIsNoRunAndIsNeverWritten) {
  TempDir home;
  TempDir target;
  // Looks like an interrupted run: restart recovery would append to its events and write
  // an outcome, through the link, into the target.
  put(target.file("node-events.jsonl"), "{\"seq\":0,\"type\":\"start\"}\n");
  fs::create_directories(home.file("runs"));
  fs::create_directory_symlink(target.path(), home.file("runs/run-link"));
  ::chmod(target.path().c_str(), 0755);
  auto node = *open_node(test_config(), Store{home.path()});
  EXPECT_EQ(node->held_runs.count("run-link"), 0u);
  EXPECT_EQ(slurp(target.file("node-events.jsonl")), "{\"seq\":0,\"type\":\"start\"}\n");
  EXPECT_FALSE(fs::exists(target.file("node-outcome.json")));
  struct stat st;
  ASSERT_EQ(::stat(target.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST(EventLog, NumbersStampsAndDeliversInOrder) {
  TempDir home;
  auto node = *open_node(test_config(), Store{home.path()});
  auto run = add_run(*node, "run-ev", 0, false);
  fs::create_directories(run->folder);
  const std::string path = run->folder + "/node-events.jsonl";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  EventLog log;
  log.set_sink(make_run_sink("run-ev", run, node, fd));
  const std::uint32_t before = node->send_signal().read();
  log.append(Json{{"type", "start"}, {"zeta", 1}, {"alpha", 2}});
  log.append(Json{{"type", "note"}, {"seq", 77}, {"ts", 1}});
  log.append(Json::array({1, 2}));  // not an object: left as it is
  EXPECT_EQ(log.size(), 3u);
  EXPECT_NE(node->send_signal().read(), before);

  ASSERT_EQ(run->events.size(), 3u);
  Json first = Json::parse(run->events[0]);
  EXPECT_EQ(first["seq"], 0);
  EXPECT_GT(first["ts"].get<std::uint64_t>(), 1700000000u);
  EXPECT_EQ(run->events[0].rfind("{\"alpha\":2,\"seq\":0,\"ts\":", 0), 0u) << run->events[0];
  Json second = Json::parse(run->events[1]);
  EXPECT_EQ(second["seq"], 1);
  EXPECT_NE(second["ts"], 1);
  EXPECT_EQ(run->events[2], "[1,2]");
  EXPECT_EQ(slurp(path), run->events[0] + "\n" + run->events[1] + "\n" + run->events[2] + "\n");
}

TEST(EventLog, WithoutAFileEventsStillReachTheRun) {
  TempDir home;
  auto node = *open_node(test_config(), Store{home.path()});
  auto run = add_run(*node, "run-nofile", 0, false);
  EventLog log;
  log.set_sink(make_run_sink("run-nofile", run, node, -1));
  log.append(error_event("boom"));
  ASSERT_EQ(run->events.size(), 1u);
  EXPECT_EQ(Json::parse(run->events[0])["message"], "boom");
}

}  // namespace
}  // namespace velmora::node

namespace velmora::node {
namespace {

// A worker that an earlier daemon left running is ended before its run is reported as
// interrupted; a process that only shares the recorded id (another start time) is not.
TEST(OpenNode, EndsTheStaleWorkerOfAnInterruptedRunOnlyWhenItIsTheSameProcess) {
  struct Case {
    const char* name;
    std::uint64_t start_time_shift;
    bool ended;
  } cases[] = {{"the recorded worker", 0, true}, {"a recycled process id", 1, false}};
  for (const Case& c : cases) {
    TempDir home;
    platform::ProcessSpec spec;
    spec.argv = {"sleep", "60"};
    spec.stdin_mode = spec.stdout_mode = spec.stderr_mode = platform::Stream::kNull;
    Result<platform::Child> child = platform::spawn_process(spec);
    ASSERT_TRUE(child) << child.error();
    std::optional<ProcessIdentity> identity = identify_process(child->pid);
    ASSERT_TRUE(identity);
    identity->start_time += c.start_time_shift;
    {
      Result<FolderFd> folder = open_own_folder(home.file("runs"), "run-stale", true);
      ASSERT_TRUE(folder) << folder.error();
      ASSERT_TRUE(record_worker(folder->get(), home.file("runs/run-stale"), *identity));
    }
    put(home.file("runs/run-stale/node-events.jsonl"), "{\"seq\":0,\"type\":\"start\"}\n");
    auto node = *open_node(test_config(), Store{home.path()});
    EXPECT_EQ(platform::process_alive(child->pid), !c.ended) << c.name;
    ASSERT_EQ(node->held_runs.count("run-stale"), 1u);
    EXPECT_EQ(node->held_runs.at("run-stale")->outcome->error, kRestartError);
    platform::kill_process_tree(child->pid);
  }
}

TEST(EventLog, RedactsSecretsAndCutsOversizedTexts) {
  TempDir home;
  auto node = *open_node(test_config(), Store{home.path()});
  auto run = add_run(*node, "run-scrub", 0, false);
  EventLog log;
  log.set_sink(make_run_sink("run-scrub", run, node, -1));
  log.set_secrets({"tok-123456", "short"});
  const std::string huge(kEventTextLimit + 5000, 'z');
  struct Case {
    Json event;
    std::string must_hold;
    std::string must_not_hold;
  } cases[] = {
      {Json{{"type", "tool"}, {"text", "echo tok-123456 and tok-123456"}},
       "echo [redacted] and [redacted]", "tok-123456"},
      {Json{{"type", "result"}, {"nested", {{"list", {"x tok-123456 y"}}}}}, "x [redacted] y",
       "tok-123456"},
      {Json{{"type", "text"}, {"text", "a short word"}}, "a short word", "[redacted]"},
      {Json{{"type", "text"}, {"text", huge}}, "[cut by the node: " + std::to_string(huge.size()),
       std::string(kEventTextLimit + 1, 'z')},
  };
  for (Case& c : cases) {
    log.append(c.event);
    const std::string& text = run->events.back();
    EXPECT_NE(text.find(c.must_hold), std::string::npos) << text.substr(0, 200);
    EXPECT_EQ(text.find(c.must_not_hold), std::string::npos) << text.substr(0, 200);
    EXPECT_LT(text.size(), kEventTextLimit + 1000);
  }
}

// A run whose last events were held in memory only (its disk full) when the node was killed:
// its receipt's mark says how many it had numbered, more than its event file holds, and which
// end it reached. The restart never gives one of those numbers to another event, ends the run
// once with the end the mark names (a `done` stays finished, with its answer or saying that
// it is lost, an error stays that error, or says that it is lost), and a second restart
// finds the run as the first one reported it.
TEST(OpenNode, NumbersHeldInMemoryBeforeAKillAreNeverReused) {
  const std::string two_lines =
      "{\"seq\":0,\"ts\":1,\"type\":\"start\"}\n{\"seq\":1,\"text\":\"a\",\"ts\":1,\"type\":"
      "\"text\"}\n";
  const std::string answer =
      R"({"ok":true,"cancelled":false,"timed_out":false,"output":"42","error":"","session":"","steps":3})";
  const std::string answer_lost =
      R"({"ok":true,"cancelled":false,"timed_out":false,"output":"","error":")" +
      std::string(kLostAnswerError) + R"(","session":"","steps":3})";
  const std::string failed =
      R"({"ok":false,"cancelled":false,"timed_out":true,"output":"","error":"timed out after 5s","session":"","steps":4})";
  const std::string failed_lost =
      R"({"ok":false,"cancelled":false,"timed_out":false,"output":"","error":")" +
      std::string(kLostErrorEnd) + R"(","session":"","steps":0})";
  auto mark = [](std::uint64_t numbered, bool ended, bool closed, RunEnd end = RunEnd::none) {
    NumberingMark m;
    m.numbered = numbered;
    m.ended = ended;
    m.closed = closed;
    m.end = end;
    if (end == RunEnd::done) m.steps = 3;
    return m;
  };
  enum class Kept { nowhere, file, receipt };
  struct Case {
    const char* what;
    NumberingMark mark;
    const char* answer;     // the kept answer, if any
    Kept kept;              // where it is kept
    const char* outcome;    // the stored outcome, if any
    std::uint64_t count;    // events after the restart
    const char* last_type;  // the type of the last of them
    std::string expected;   // the outcome after the restart
  } cases[] = {
      {"killed while running: closed after every number", mark(40, false, false), nullptr,
       Kept::nowhere, nullptr, 41, "error", kRestartOutcome},
      {"killed after its done, before its outcome", mark(40, true, false, RunEnd::done),
       answer.c_str(), Kept::file, nullptr, 40, "done", answer},
      {"killed after its done, its answer kept in the receipt", mark(40, true, false, RunEnd::done),
       answer.c_str(), Kept::receipt, nullptr, 40, "done", answer},
      {"killed after its done, its answer lost to the full disk",
       mark(40, true, false, RunEnd::done), nullptr, Kept::nowhere, nullptr, 40, "done",
       answer_lost},
      {"an older node's mark of an end, with the answer kept", mark(40, true, false),
       answer.c_str(), Kept::file, nullptr, 40, "done", answer},
      {"an older node's mark of an end, without an answer", mark(40, true, false), nullptr,
       Kept::nowhere, nullptr, 40, "error", kRestartOutcome},
      {"killed after an error end, its outcome kept in the receipt",
       mark(40, true, false, RunEnd::error), failed.c_str(), Kept::receipt, nullptr, 40, "error",
       failed},
      {"killed after an error end, its error lost to the full disk",
       mark(40, true, false, RunEnd::error), answer.c_str(), Kept::file, nullptr, 40, "error",
       failed_lost},
      {"its outcome stored", mark(40, true, false, RunEnd::done), nullptr, Kept::nowhere,
       kDoneOutcome.c_str(), 40, "done", kDoneOutcome},
      {"closed by an earlier restart", mark(41, true, true), nullptr, Kept::nowhere, nullptr, 41,
       "error", kRestartOutcome},
      {"a mark the file reached", mark(2, false, false), nullptr, Kept::nowhere, nullptr, 3,
       "error", kRestartOutcome},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir home;
    const std::string folder = home.file("runs/run-m");
    put(folder + "/node-events.jsonl", two_lines);
    put(folder + "/" + kReceiptFile,
        "{\"run_id\":\"run-m\"}\n" + std::string(kReceiptSize - 17, ' '));
    if (c.kept == Kept::file) put(folder + "/node-answer.json", c.answer);
    if (c.outcome) put(folder + "/node-outcome.json", c.outcome);
    {
      FolderFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      ASSERT_TRUE(store_numbering_mark(fd.get(), c.mark));
      if (c.kept == Kept::receipt) {
        ASSERT_TRUE(store_receipt_answer(fd.get(), c.answer));
      }
    }
    for (int restart = 0; restart < 2; ++restart) {
      SCOPED_TRACE("restart " + std::to_string(restart + 1));
      auto node = *open_node(test_config(), Store{home.path()});
      std::shared_ptr<HeldRun> run = find_active_run(*node, "run-m");
      ASSERT_TRUE(run);
      ASSERT_EQ(run->events.count(), c.count);
      const std::vector<proto::RunState> states = list_active_runs(*node);
      ASSERT_EQ(states.size(), 1u);
      EXPECT_EQ(states[0].events, static_cast<std::int64_t>(c.count));
      EXPECT_TRUE(states[0].finished);
      Json last = Json::parse(run->events.back());
      EXPECT_EQ(last["type"], c.last_type) << last;
      EXPECT_EQ(last["seq"], c.count - 1);
      int ends = 0;
      for (std::uint64_t seq = 2; seq < c.count; ++seq) {
        const std::string type = Json::parse(run->events[seq]).value("type", "");
        ends += type == "error" || type == "done";
      }
      EXPECT_EQ(ends, 1);
      {
        MutexLock hold(run->lock);
        ASSERT_TRUE(run->outcome);
        EXPECT_EQ(proto::outcome_to_json(*run->outcome), c.expected);
        if (last["type"] == "done") {
          EXPECT_EQ(last["steps"], run->outcome->steps);
        }
      }
      // The event file gets nothing it cannot place.
      if (c.mark.numbered > 2) {
        EXPECT_EQ(slurp(folder + "/node-events.jsonl"), two_lines);
      }
    }
  }
}

// A server that keeps asking for a finished run's end again gets it again, but after a
// pause that grows with each request, up to its longest: a few times a minute at most.
TEST(AcknowledgeRun, AnEndAskedForAgainWaitsForAGrowingPause) {
  TempDir home;
  auto node = *open_node(test_config(), Store{home.path()});
  auto run = add_run(*node, "run-b", 3, true);
  std::vector<std::int64_t> pauses;
  for (int i = 0; i < 7; ++i) {
    {
      MutexLock hold(run->lock);
      run->send_pos = 3;
      run->finished_sent = true;
    }
    const auto before = std::chrono::steady_clock::now();
    acknowledge_run(*node, "run-b", 3, false);
    MutexLock hold(run->lock);
    EXPECT_FALSE(run->finished_sent);
    EXPECT_GE(run->finished_not_before, before + run->finished_pause);
    pauses.push_back(run->finished_pause.count());
  }
  EXPECT_EQ(pauses, (std::vector<std::int64_t>{1000, 2000, 4000, 8000, 16000, 20000, 20000}));
  // A confirmation that asks for nothing again leaves the pause as it is.
  acknowledge_run(*node, "run-b", 3, false);
  MutexLock hold(run->lock);
  EXPECT_EQ(run->finished_pause.count(), 20000);
}

TEST(EventLog, AFailedWriteIsReportedOnceAndTheEventGoesOn) {
  TempDir home;
  auto node = *open_node(test_config(), Store{home.path()});
  auto run = add_run(*node, "run-full", 0, false);
  int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (fd < 0) GTEST_SKIP() << "/dev/full cannot be opened here";
  auto health = std::make_shared<RecordHealth>();
  EventLog log;
  log.set_sink(make_run_sink("run-full", run, node, fd, health, "/x/node-events.jsonl"));
  log.append(note_event("one"));
  log.append(note_event("two"));
  EXPECT_EQ(run->events.size(), 2u);
  ASSERT_TRUE(health->failure());
  EXPECT_EQ(health->failure()->rfind("/x/node-events.jsonl: ", 0), 0u) << *health->failure();
}

// Bumps made while a Gather lives go to the direct sender when it ends; the sender thread
// is woken (the counter moves) only when nothing could send them, never lost, and a bump
// outside any Gather wakes it as always.
TEST(SendSignal, GatheredBumpsGoToTheDirectSenderOrWakeTheSender) {
  struct Case {
    const char* what;
    int direct;  // -1: no direct sender; 0: it leaves work; 1: it sends everything; 2: it throws
    bool woken;
  } cases[] = {
      {"no direct sender", -1, true},
      {"direct sender leaves work", 0, true},
      {"direct sender sends everything", 1, false},
      {"direct sender throws", 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SendSignal signal;
    int calls = 0;
    if (c.direct >= 0) {
      signal.set_direct(std::make_shared<const SendSignal::Direct>([&calls, mode = c.direct] {
        ++calls;
        if (mode == 2) throw std::runtime_error("broken");
        return mode == 1;
      }));
    }
    const std::uint32_t before = signal.read();
    {
      SendSignal::Gather outer;
      {
        SendSignal::Gather inner;
        signal.bump();
        signal.bump();
      }
      // Nothing happens before the outermost Gather ends.
      EXPECT_EQ(signal.read(), before);
      EXPECT_EQ(calls, 0);
      signal.bump();
    }
    EXPECT_EQ(calls, c.direct >= 0 ? 1 : 0);  // once for all the bumps
    EXPECT_EQ(signal.read() != before, c.woken);

    // Without a Gather a bump wakes the sender and never calls the direct sender.
    const std::uint32_t middle = signal.read();
    signal.bump();
    EXPECT_NE(signal.read(), middle);
    EXPECT_EQ(calls, c.direct >= 0 ? 1 : 0);
  }
}

}  // namespace
}  // namespace velmora::node
