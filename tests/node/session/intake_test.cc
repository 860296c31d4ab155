// Job intake: silent drops, refusals recorded as finished runs, capacity.
#include "node/session/intake.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file_io.h"
#include "core/nodelog.h"
#include "node/process/control.h"
#include "node/record/answer.h"
#include "node/record/held_events.h"
#include "node/record/numbering.h"
#include "node/record/run_folder.h"
#include "platform/process.h"
#include "support/env_guard.h"
#include "support/patience.h"
#include "support/process_watch.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"

namespace velmora::node {
namespace {

namespace fs = std::filesystem;
using testing::EnvGuard;
using testing::fill_disk;
using testing::SmallDisk;
using testing::TempDir;

std::shared_ptr<Node> make_node(const std::string& home, std::uint32_t slots) {
  NodeConfig config;
  config.node_id = "n1";
  config.slots = slots;
  Result<std::shared_ptr<Node>> node = open_node(config, Store{home});
  EXPECT_TRUE(node);
  return *node;
}

proto::JobSpec job_for(const std::string& run_id) {
  proto::JobSpec job;
  job.run_id = run_id;
  job.spec = proto::default_agent_spec();
  job.spec.id = "coder";
  job.task = "do it";
  job.provider.id = "p";
  job.provider.kind = "anthropic";
  job.provider.api_key = "k";
  return job;
}

// Waits, on the node's signal, until the run has its outcome.
bool wait_outcome(Node& node, const std::shared_ptr<HeldRun>& run) {
  const auto give_up = std::chrono::steady_clock::now() + testing::kEventWait;
  for (;;) {
    const std::uint32_t seen = node.send_signal().read();
    {
      MutexLock hold(run->lock);
      if (run->outcome) return true;
    }
    if (std::chrono::steady_clock::now() >= give_up) return false;
    node.send_signal().wait_change(seen, std::chrono::seconds(1));
  }
}

std::string slurp(const std::string& path) {
  Result<std::string> text = read_file(path);
  return text ? *text : "<missing>";
}

TEST(RecordRefusal, WritesOneErrorEventAndAnErrorOutcome) {
  TempDir home;
  auto node = make_node(home.path(), 1);
  const std::uint32_t before = node->send_signal().read();
  record_refusal(*node, "run-x1", "nope \"quoted\"");
  ASSERT_EQ(node->held_runs.count("run-x1"), 1u);
  const std::string folder = home.file("runs/run-x1");
  EXPECT_EQ(slurp(folder + "/node-events.jsonl"),
            "{\"message\":\"nope \\\"quoted\\\"\",\"seq\":0,\"type\":\"error\"}\n");
  EXPECT_EQ(
      slurp(folder + "/node-outcome.json"),
      R"({"ok":false,"cancelled":false,"timed_out":false,"output":"","error":"nope \"quoted\"","session":"","steps":0})");
  EXPECT_NE(node->send_signal().read(), before);
  EXPECT_EQ(running_run_count(*node), 0u);
}

TEST(RecordRefusal, AnUnusableRunIdIsHeldInMemoryOnlyAndWritesNothing) {
  TempDir home;
  auto node = make_node(home.path(), 1);
  for (const std::string& id :
       std::vector<std::string>{"Upper", "a.b", "../x", "a/b", "-lead", "", std::string(49, 'a')}) {
    record_refusal(*node, id, "no");
    // Held, so the server hears of it, but without a folder.
    ASSERT_EQ(node->held_runs.count(id), 1u) << id;
    EXPECT_TRUE(node->held_runs.at(id)->folder.empty()) << id;
    EXPECT_EQ(node->held_runs.at(id)->outcome->error, "no");
  }
  EXPECT_TRUE(fs::is_empty(home.file("runs")));
  // An intake of such a job is refused the same way, before any file is touched.
  start_job(node, job_for("../escape"));
  ASSERT_EQ(node->held_runs.count("../escape"), 1u);
  EXPECT_EQ(node->held_runs.at("../escape")->outcome->error,
            "the run id '../escape' is not usable as a folder name");
  EXPECT_FALSE(fs::exists(home.file("escape")));
  // Confirming it deletes nothing.
  acknowledge_run(*node, "../escape", 1, true);
  EXPECT_EQ(node->held_runs.count("../escape"), 0u);
  EXPECT_TRUE(fs::exists(home.file("runs")));
}

// A job thread that fails while it follows a run ends the run once: an end the events
// already hold (the server may have it) stays the outcome, and only a run without one gets
// the failure as its error event. The worker left running is killed and reaped.
TEST(EndAfterFailure, KeepsARecordedEndOrAddsTheOnlyOne) {
  struct Case {
    std::vector<Json> events;
    bool ok;
    std::string error;
    std::size_t events_after;
  };
  const Json text = {{"type", "text"}, {"text", "hi"}};
  const std::vector<Case> cases = {
      {{text}, false, "the job thread failed: boom", 2},
      // Finished: its answer, which only the failed thread held, is said to be lost.
      {{text, {{"type", "done"}, {"steps", 3}}}, true, kLostAnswerError, 2},
      {{text, {{"type", "error"}, {"message", "model gone"}}, note_event("a note")},
       false,
       "model gone",
       3},
      {{}, false, "the job thread failed: boom", 1},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    TempDir home;
    auto node = make_node(home.path(), 1);
    auto run = std::make_shared<HeldRun>();
    EventLog log;
    attach_run_sink(log, "run-f" + std::to_string(i), run, node, -1);
    for (const Json& event : c.events) log.append(event);
    platform::ProcessSpec sleeper;
    sleeper.argv = {"/bin/sleep", "600"};
    Result<platform::Child> worker = platform::spawn_process(sleeper);
    ASSERT_TRUE(worker) << worker.error();
    run->handle->pid.store(static_cast<std::uint32_t>(worker->pid));

    proto::Outcome outcome = end_after_failure(log, *run, -1, "the job thread failed: boom");
    EXPECT_EQ(outcome.ok, c.ok) << i;
    EXPECT_EQ(outcome.error, c.error) << i;
    EXPECT_EQ(run->events.count(), c.events_after) << i;
    // An end added is the run's last event.
    if (c.events_after > c.events.size()) {
      EXPECT_TRUE(is_terminal_text(run->events.back())) << i;
    }
    EXPECT_EQ(run->handle->pid.load(), 0u) << i;
    // Reaped: the id is no longer our child.
    EXPECT_EQ(::kill(worker->pid, 0), -1) << i;
  }
}

TEST(StartJob, RefusesByPolicyAndCapacity) {
  TempDir home;
  EnvGuard env;
  env.set("VELMORA_WORKER", home.file("no-such-worker"));
  {
    auto node = make_node(home.path(), 0);
    start_job(node, job_for("run-cap0"));
    ASSERT_EQ(node->held_runs.count("run-cap0"), 1u);
    EXPECT_EQ(node->held_runs.at("run-cap0")->outcome->error,
              "node 'n1' is at capacity (0 run(s) at once)");
  }
  {
    TempDir other;
    auto node = make_node(other.path(), 1);
    proto::JobSpec job = job_for("run-rel");
    job.workspace = "proj";
    start_job(node, job);
    EXPECT_EQ(node->held_runs.at("run-rel")->outcome->error,
              "refused by this node's policy: the project folder 'proj' must be an absolute path");
    ASSERT_TRUE(write_file_atomic(other.file("policy.json"), "{\"min_approval\":\"Ask\"}"));
    start_job(node, job_for("run-badpolicy"));
    EXPECT_EQ(node->held_runs.at("run-badpolicy")->outcome->error,
              "refused by this node's policy: policy: min_approval must be auto, ask or deny");
  }
}

TEST(StartJob, CountsOnlyActiveRunsAndDropsRepeats) {
  TempDir home;
  EnvGuard env;
  env.set("VELMORA_WORKER", home.file("no-such-worker"));
  auto node = make_node(home.path(), 1);
  record_refusal(*node, "run-old", "finished before");  // held, finished: no slot used
  start_job(node, job_for("run-one"));
  std::shared_ptr<HeldRun> one = find_active_run(*node, "run-one");
  ASSERT_TRUE(one);
  ASSERT_TRUE(wait_outcome(*node, one));
  EXPECT_FALSE(one->outcome->ok);
  EXPECT_NE(one->outcome->error.find("cannot start"), std::string::npos) << one->outcome->error;

  // The same run id again, now finished but unconfirmed: dropped without a trace.
  const std::size_t events = one->events.size();
  start_job(node, job_for("run-one"));
  EXPECT_EQ(one->events.size(), events);
  EXPECT_EQ(node->held_runs.size(), 2u);
  EXPECT_EQ(slurp(home.file("runs/run-one/node-outcome.json")),
            proto::outcome_to_json(*one->outcome));
}

TEST(StartJob, NotesOfThePolicyComeFirst) {
  TempDir home;
  EnvGuard env;
  env.set("VELMORA_WORKER", home.file("no-such-worker"));
  ASSERT_TRUE(write_file_atomic(home.file("policy.json"), "{\"max_timeout_secs\":60}"));
  auto node = make_node(home.path(), 1);
  start_job(node, job_for("run-notes"));
  std::shared_ptr<HeldRun> run = find_active_run(*node, "run-notes");
  ASSERT_TRUE(run && wait_outcome(*node, run));
  ASSERT_GE(run->events.size(), 2u);
  Json first = Json::parse(run->events[0]);
  EXPECT_EQ(first["type"], "note");
  EXPECT_EQ(first["text"], "this node limits runs to 60 s");
  EXPECT_EQ(first["seq"], 0);
}

TEST(StartJob, AConfirmedActiveRunLeavesNoFilesBehind) {
  TempDir home;
  EnvGuard env;
  env.set("VELMORA_WORKER", std::string(VELMORA_SOURCE_DIR) + "/tests/peers/fake_worker.py");
  auto node = make_node(home.path(), 1);
  proto::JobSpec job = job_for("run-gone");
  job.task = "{\"op\": \"sleep\", \"secs\": 30}\n";
  start_job(node, job);
  std::shared_ptr<HeldRun> run = find_active_run(*node, "run-gone");
  ASSERT_TRUE(run);
  // Wait until the worker runs, then the server confirms the run while it is active.
  testing::wait_until([&] { return run->handle->pid != 0; }, testing::kEventWait);
  ASSERT_NE(run->handle->pid, 0u);
  acknowledge_run(*node, "run-gone", 0, true);
  ASSERT_TRUE(wait_outcome(*node, run));
  EXPECT_TRUE(run->outcome->cancelled);
  EXPECT_FALSE(fs::exists(home.file("runs/run-gone/node-events.jsonl")));
  EXPECT_FALSE(fs::exists(home.file("runs/run-gone/node-outcome.json")));
}

// The run's event file stops taking writes part-way (a full disk): the run goes on, every
// event still reaches what the server is sent, in order and once, the outcome is the
// worker's, and the run ends with its `done`: a note that its local copy is incomplete comes
// before it, once, when the failure is known by then, and no error comes at all.
TEST(StartJob, AnEventFileThatFailsPartWayKeepsTheWorkersOutcomeAndEveryEvent) {
  struct Case {
    const char* what;
    const char* failing;  // the first write holding this text fails, and every later one
    int notes;            // notes that the run's events are not all on disk
  } cases[] = {
      // Only the end itself is not on disk: nothing can be said before it.
      {"from the done on, after the answer file", "\"type\":\"done\"", 0},
      {"in the middle of the run", "middle of the run", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir home;
    EnvGuard env;
    env.set("VELMORA_WORKER", std::string(VELMORA_SOURCE_DIR) + "/tests/peers/fake_worker.py");
    auto node = make_node(home.path(), 1);
    proto::JobSpec job = job_for("run-disk");
    std::string task;
    for (const char* text : {"first", "middle of the run", "last"})
      task +=
          to_json_text(Json{{"op", "emit"}, {"event", {{"type", "text"}, {"text", text}}}}) + "\n";
    task += to_json_text(Json{{"op", "done"}, {"output", "the answer"}, {"steps", 2}}) + "\n";
    job.task = task;
    const std::string failing = c.failing;
    inject_write_fault([failing](std::string_view lines) {
      return lines.find(failing) != std::string_view::npos;
    });
    start_job(node, job);
    std::shared_ptr<HeldRun> run = find_active_run(*node, "run-disk");
    ASSERT_TRUE(run);
    const bool ended = wait_outcome(*node, run);
    inject_write_fault({});
    ASSERT_TRUE(ended);
    {
      MutexLock hold(run->lock);
      EXPECT_TRUE(run->outcome->ok) << run->outcome->error;
      EXPECT_EQ(run->outcome->output, "the answer");
    }
    Result<std::vector<std::string>> sent = run->events.read(0, run->events.recorded());
    ASSERT_TRUE(sent) << sent.error();
    std::vector<std::string> texts, notes;
    int done = 0, errors = 0;
    for (std::size_t i = 0; i < sent->size(); ++i) {
      Json event = Json::parse((*sent)[i]);
      EXPECT_EQ(event["seq"], i);
      const std::string type = event.value("type", "");
      if (type == "text") texts.push_back(event["text"]);
      if (type == "note") notes.push_back(event["text"]);
      done += type == "done";
      errors += type == "error";
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"first", "middle of the run", "last"}));
    EXPECT_EQ(done, 1);
    EXPECT_EQ(errors, 0);
    ASSERT_FALSE(sent->empty());
    EXPECT_EQ(Json::parse(sent->back())["type"], "done");
    EXPECT_EQ(std::count_if(notes.begin(), notes.end(),
                            [](const std::string& note) {
                              return note.find("could not write this run's events") !=
                                     std::string::npos;
                            }),
              c.notes);
    // The file holds what was written before the failure and nothing after it.
    const std::string file = slurp(home.file("runs/run-disk/node-events.jsonl"));
    EXPECT_EQ(file.find(failing), std::string::npos);
  }
}

// A home whose disk fills up while the worker waits for an answer: the run keeps the end
// its worker reached, whatever the disk does. Its outcome goes to the server from memory,
// its end is one `done` or one `error` as its last event, and the room its receipt reserved
// is never given up: it keeps how far the numbering went and which end the run reached, with
// the outcome when it fits. A restart while the disk is still full reports the run as the
// server was told it, under the same numbers (a long answer is said to be lost), and once
// the disk has room the outcome is stored as sent.
TEST(StartJob, AFullDiskKeepsTheWorkersOutcomeAndARestartAgreesWithTheServer) {
  struct Case {
    const char* what;
    Json last_step;
    bool answer_lost;  // a restart on the full disk finds the run finished without its answer
  } cases[] = {
      {"an answer that fits the reserved room",
       {{"op", "done"}, {"output", std::string(200, 'y')}, {"steps", 2}},
       false},
      {"an answer longer than the reserved room",
       {{"op", "done"}, {"output", std::string(64 * 1024, 'y')}, {"steps", 2}},
       true},
      {"an error",
       {{"op", "error"}, {"message", "the disk of the worker broke"}, {"steps", 2}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir outer;
    const std::string home = outer.file("home");
    fs::create_directories(home);
    SmallDisk disk(home);
    if (!disk.why_not().empty()) GTEST_SKIP() << disk.why_not();
    EnvGuard env;
    env.set("VELMORA_WORKER", std::string(VELMORA_SOURCE_DIR) + "/tests/peers/fake_worker.py");
    auto node = make_node(home, 1);
    proto::JobSpec job = job_for("run-full");
    job.spec.approval = "ask";
    // A text longer than what the event file's last page has left: the full disk cuts its
    // line short, and the end after it is held in memory only.
    job.task = "{\"op\": \"ask\", \"action\": \"go\"}\n" +
               to_json_text(Json{{"op", "emit"},
                                 {"event", {{"type", "text"}, {"text", std::string(8000, 'w')}}}}) +
               "\n" + to_json_text(c.last_step) + "\n";
    start_job(node, job);
    std::shared_ptr<HeldRun> run = find_active_run(*node, "run-full");
    ASSERT_TRUE(run);
    auto asking = [&] {
      MutexLock hold(run->handle->approval_mutex);
      return run->handle->approval_slot != nullptr;
    };
    testing::wait_until([&] { return asking() || !is_active(*run); }, testing::kEventWait);
    ASSERT_TRUE(asking());
    ASSERT_TRUE(fill_disk(home));
    const std::string folder = home + "/runs/run-full";
    {
      // The run's end takes the table before it records its outcome, so it waits here while
      // the disk is filled again: the worker's files that went with it left room behind.
      MutexLock table(node->table_mutex);
      ASSERT_TRUE(reply_approval(*run->handle, "yes"));
      testing::wait_until([&] { return !fs::exists(folder + "/mcp.json"); }, testing::kEventWait);
      ASSERT_FALSE(fs::exists(folder + "/mcp.json"));
      ASSERT_TRUE(fill_disk(home));
    }
    ASSERT_TRUE(wait_outcome(*node, run));
    const bool done = c.last_step["op"] == "done";
    proto::Outcome sent;
    bool unstored = false;
    {
      MutexLock hold(run->lock);
      sent = *run->outcome;
      unstored = run->outcome_unstored;
    }
    EXPECT_EQ(sent.ok, done) << sent.error;
    if (done) {
      EXPECT_EQ(sent.output, c.last_step["output"]);
    } else {
      EXPECT_NE(sent.error.find("the disk of the worker broke"), std::string::npos) << sent.error;
    }
    const std::uint64_t numbered = run->events.count();
    Result<std::vector<std::string>> events = run->events.read(0, numbered);
    ASSERT_TRUE(events) << events.error();
    int ends = 0;
    for (const std::string& text : *events) {
      const std::string type = Json::parse(text).value("type", "");
      ends += type == "done" || type == "error";
    }
    EXPECT_EQ(ends, 1);
    EXPECT_EQ(Json::parse(events->back())["type"], done ? "done" : "error");
    const std::string outcome_file = folder + "/node-outcome.json";
    EXPECT_TRUE(unstored);
    EXPECT_FALSE(fs::exists(outcome_file));
    {
      // The receipt and its mark are still there: the mark names every number given out.
      FolderFd folder_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      std::optional<NumberingMark> mark = read_numbering_mark(folder_fd.get());
      ASSERT_TRUE(mark) << "the receipt's mark was dropped";
      EXPECT_EQ(mark->numbered, numbered);
      EXPECT_EQ(mark->end, done ? RunEnd::done : RunEnd::error);
    }
    auto reported_after_restart = [&] {
      auto restarted = make_node(home, 1);
      std::shared_ptr<HeldRun> again = find_active_run(*restarted, "run-full");
      EXPECT_TRUE(again);
      if (!again) return proto::Outcome{};
      EXPECT_EQ(again->events.count(), numbered) << "a restart moved the run's numbering";
      MutexLock hold(again->lock);
      EXPECT_TRUE(again->outcome);
      return again->outcome ? *again->outcome : proto::Outcome{};
    };
    {
      SCOPED_TRACE("a restart on the full disk");
      proto::Outcome expected = sent;
      if (c.answer_lost) {
        expected.output.clear();
        expected.session.clear();
        expected.error = kLostAnswerError;
      }
      EXPECT_EQ(proto::outcome_to_json(reported_after_restart()), proto::outcome_to_json(expected));
    }
    store_unstored_outcomes(*node);  // still no room: nothing changes
    EXPECT_FALSE(fs::exists(outcome_file));
    ASSERT_EQ(::unlink((home + "/filler").c_str()), 0);
    store_unstored_outcomes(*node);
    {
      MutexLock hold(run->lock);
      EXPECT_FALSE(run->outcome_unstored);
    }
    Result<std::string> stored = read_file(outcome_file);
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(*stored, proto::outcome_to_json(sent));
    SCOPED_TRACE("a restart once the outcome is stored");
    EXPECT_EQ(proto::outcome_to_json(reported_after_restart()), proto::outcome_to_json(sent));
  }
}

// A job refused because a full disk keeps its receipt from being written has that refusal
// as its only outcome: no folder of it is left for a restart to report differently.
TEST(StartJob, ARefusalOnAFullDiskIsTheRunsOnlyOutcome) {
  TempDir outer;
  const std::string home = outer.file("home");
  fs::create_directories(home);
  SmallDisk disk(home);
  if (!disk.why_not().empty()) GTEST_SKIP() << disk.why_not();
  auto node = make_node(home, 1);
  const std::string filler = home + "/filler";
  ASSERT_TRUE(fill_disk(home));
  start_job(node, job_for("run-nospace"));
  std::shared_ptr<HeldRun> run = find_active_run(*node, "run-nospace");
  ASSERT_TRUE(run);
  std::string told;
  {
    MutexLock hold(run->lock);
    ASSERT_TRUE(run->outcome);
    told = run->outcome->error;
  }
  EXPECT_EQ(told.rfind("refused a job: this node cannot record its receipt (", 0), 0u) << told;
  EXPECT_EQ(Json::parse(run->events.back())["message"], told);
  EXPECT_FALSE(fs::exists(home + "/runs/run-nospace"));

  // Room again, and a restart: the run is not reported a second time.
  ASSERT_EQ(::unlink(filler.c_str()), 0);
  auto restarted = make_node(home, 1);
  EXPECT_FALSE(find_active_run(*restarted, "run-nospace"));
  // The server's confirmation of the refusal still finds it in the first node's table.
  acknowledge_run(*node, "run-nospace", 1, true);
  EXPECT_FALSE(find_active_run(*node, "run-nospace"));
}

// Links planted in the runs folder: a run's folder name taken by a link, and links in
// place of the files the node writes into a run folder.
TEST(StartJob, NothingIsWrittenThroughALinkInTheRunsFolder) {
  TempDir home;
  TempDir target;
  EnvGuard env;
  env.set("VELMORA_WORKER", std::string(VELMORA_SOURCE_DIR) + "/tests/peers/fake_worker.py");
  auto node = make_node(home.path(), 2);
  ::chmod(target.path().c_str(), 0755);
  const std::string victim = target.file("victim.txt");
  ASSERT_TRUE(write_file_atomic(victim, "untouched"));

  // The whole run folder is a link: the run is refused, nothing lands in the target.
  fs::create_directory_symlink(target.path(), home.file("runs/run-lnk1"));
  start_job(node, job_for("run-lnk1"));
  std::shared_ptr<HeldRun> linked = find_active_run(*node, "run-lnk1");
  ASSERT_TRUE(linked && wait_outcome(*node, linked));
  EXPECT_FALSE(linked->outcome->ok);
  EXPECT_NE(linked->outcome->error.find("is not a folder of this node"), std::string::npos)
      << linked->outcome->error;
  EXPECT_EQ(fs::directory_iterator(target.path())->path().filename(), "victim.txt");
  struct stat st;
  ASSERT_EQ(::stat(target.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // Links in place of the task, the system prompt and the event file are replaced, never
  // followed; the run itself goes on.
  const std::string folder = home.file("runs/run-lnk2");
  fs::create_directories(folder);
  for (const char* name : {"task.md", "system.md", "node-events.jsonl", "mcp.json"})
    fs::create_symlink(victim, folder + "/" + name);
  proto::JobSpec job = job_for("run-lnk2");
  job.task = "{\"op\": \"done\", \"output\": \"fine\"}\n";
  start_job(node, job);
  std::shared_ptr<HeldRun> run = find_active_run(*node, "run-lnk2");
  ASSERT_TRUE(run && wait_outcome(*node, run));
  EXPECT_EQ(slurp(victim), "untouched");
  EXPECT_FALSE(fs::is_symlink(folder + "/task.md"));
  EXPECT_EQ(slurp(folder + "/task.md"), job.task);
}

}  // namespace
}  // namespace velmora::node
