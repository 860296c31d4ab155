// The session on an in-memory link: hello, welcome, dispatch and the sender's batches.
#include "node/session/session.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "base/base64.h"
#include "base/clock.h"
#include "base/file_io.h"
#include "base/json.h"
#include "base/version.h"
#include "core/nodelog.h"
#include "node/link/wswire.h"
#include "node/session/signing.h"
#include "node/store/replay.h"
#include "support/env_guard.h"
#include "support/memory_link.h"
#include "support/patience.h"
#include "support/process_watch.h"
#include "support/temp_dir.h"

namespace velmora::node {
namespace {

using namespace std::chrono_literals;
using testing::EnvGuard;
using testing::TempDir;

// A link in memory whose sent messages are kept for the test to look at.
class MemoryLink : public testing::MemoryLink {
 public:
  // Serializes the message and hands it in as if it had been received from the server.
  void push(const Json& message) { push_text(to_json_text(message)); }
  // Delivers a failed receive of the given kind; the text "boom" is not checked by any test.
  void push_error(ErrorKind kind) { push_received(core::Received::failure("boom", kind)); }
  // Waits until a sent message satisfies `match`; returns it parsed.
  std::optional<Json> wait_sent(const std::function<bool(const Json&)>& match,
                                std::chrono::milliseconds limit = testing::kEventWait) {
    // Rescans every sent text on each wake, including texts sent before the call. It returns the
    // earliest match, or nullopt once the limit passes.
    std::unique_lock<std::mutex> hold(mutex_);
    std::optional<Json> found;
    changed_.wait_for(hold, limit, [&] {
      for (const std::string& text : sent_) {
        Json parsed = Json::parse(text);
        if (match(parsed)) {
          found = parsed;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // Polls `done` (which may look at the link) until it holds.
  bool wait_until(const std::function<bool()>& done,
                  std::chrono::milliseconds limit = testing::kEventWait) {
    // Polls every 10 ms instead of waiting on a condition, because `done` may look at node state
    // that no link signal announces. No lock is held while polling, so `done` may call sent_of.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  // Every message sent so far, in order.
  std::vector<Json> sent() {
    std::lock_guard<std::mutex> hold(mutex_);
    std::vector<Json> out;
    // Each call parses afresh, so the caller gets copies, not views into sent_.
    for (const std::string& text : sent_) out.push_back(Json::parse(text));
    return out;
  }
  std::vector<Json> sent_of(const std::string& type) {
    std::lock_guard<std::mutex> hold(mutex_);
    std::vector<Json> out;
    for (const std::string& text : sent_) {
      Json parsed = Json::parse(text);
      if (parsed["type"] == type) out.push_back(parsed);
    }
    return out;
  }

 private:
  // Keeps the texts in the order they arrive here; sent(), sent_of and wait_sent read sent_ under
  // mutex_.
  void on_send(std::string_view text) override { sent_.emplace_back(text); }

  std::vector<std::string> sent_;
};

// Captures `type` by value, so the predicate outlives the argument.
auto of_type(const std::string& type) {
  return [type](const Json& m) { return m["type"] == type; };
}

// `acks` holds {run_id, next_seq, finished} entries and `forget` holds run ids to drop. A
// heartbeat_ms of 0 gives 50 ms heartbeats, as WelcomeAppliesForgetAndAcks expects.
Json welcome(Json acks = Json::array(), Json forget = Json::array(), int heartbeat_ms = 30000) {
  return {{"type", "welcome"}, {"session_id", "s"}, {"heartbeat_ms", heartbeat_ms},
          {"min_version", 1},  {"max_version", 1},  {"acks", acks},
          {"forget", forget}};
}

class SessionTest : public ::testing::Test {
 protected:
  // Sends node log lines to a no-op sink, so tests stay quiet.
  void SetUp() override {
    core::set_log_capture([](core::LogLabel, std::string_view) {});
  }
  // Closing the link first lets run_node_session return, so the wait cannot hang. valid() is false
  // if start was never called or if session.get() already consumed the future.
  void TearDown() override {
    link->close();
    if (session.valid()) session.wait();
    core::set_log_capture({});
  }
  // A server key pins the server and makes the node expect signed jobs. Without one, tools are
  // refused. The result of open_node is dereferenced without a check.
  std::shared_ptr<Node> open(std::optional<std::string> key = std::nullopt,
                             std::uint32_t slots = 2) {
    NodeConfig config;
    config.node_id = "node-1";
    config.credential = "cred";
    config.labels = {"gpu"};
    config.slots = slots;
    config.server_key = std::move(key);
    node = *open_node(config, Store{home.path()});
    return node;
  }
  // Runs the session on its own thread; the future holds the Status it ends with.
  void start() {
    session = std::async(std::launch::async, [this] { return run_node_session(node, link); });
  }
  // Event i is `{"seq":i,"type":"log"}` for i from 0 to events-1. An empty Outcome marks the run
  // finished. The insert happens under table_mutex because the session thread reads held_runs.
  std::shared_ptr<HeldRun> add_run(const std::string& id, std::size_t events, bool finished) {
    auto run = std::make_shared<HeldRun>();
    run->folder = node->runs_folder() + "/" + id;
    for (std::size_t i = 0; i < events; ++i) {
      run->events.push_back("{\"seq\":" + std::to_string(i) + ",\"type\":\"log\"}");
    }
    if (finished) run->outcome = proto::Outcome{};
    MutexLock table(node->table_mutex);
    node->held_runs.emplace(id, run);
    return run;
  }

  TempDir home;
  std::shared_ptr<Node> node;
  std::shared_ptr<MemoryLink> link = std::make_shared<MemoryLink>();
  std::future<Status> session;
};

// run-a is added after run-b but listed first, so the runs are sorted by id. signed_jobs is true
// because a key is pinned.
TEST_F(SessionTest, HelloCarriesTheHeldRunsSortedAndTheMachine) {
  open("a2V5");
  add_run("run-b", 2, true);
  add_run("run-a", 0, false);
  start();
  std::optional<Json> hello = link->wait_sent(of_type("hello"));
  ASSERT_TRUE(hello);
  EXPECT_EQ((*hello)["node_id"], "node-1");
  EXPECT_EQ((*hello)["credential"], "cred");
  EXPECT_EQ((*hello)["protocol_version"], 1);
  EXPECT_EQ((*hello)["agent_version"], kVersion);
  EXPECT_EQ((*hello)["labels"], Json::array({"gpu"}));
  EXPECT_EQ((*hello)["slots"], 2);
  EXPECT_EQ((*hello)["signed_jobs"], true);
  EXPECT_EQ((*hello)["runs"], Json::parse(R"([{"run_id":"run-a","events":0,"finished":false},
                                              {"run_id":"run-b","events":2,"finished":true}])"));
  EXPECT_TRUE((*hello)["machine"].is_object());
  EXPECT_EQ((*hello)["machine"]["disk_path"], home.path());
}

// The ack is pushed first and must be ignored. The reject's reason and both version ranges end up
// in the error text, with the kRejected kind.
TEST_F(SessionTest, RejectBeforeTheWelcomeIsTyped) {
  open();
  start();
  // Other messages before the welcome are dropped.
  link->push({{"type", "ack"}, {"run_id", "r"}, {"next_seq", 1}, {"finished", false}});
  link->push({{"type", "reject"}, {"reason", "old node"}, {"min_version", 2}, {"max_version", 3}});
  Status ended = session.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error_kind(), core::kRejected);
  EXPECT_EQ(ended.error(),
            "server rejected this node: old node (server speaks protocol 2..3, this node 1..1)");
}

// An unknown type as the first message ends the session with ErrorKind::other. rfind(prefix, 0) ==
// 0 checks only the start of the error.
TEST_F(SessionTest, EndsWithTheErrorOfAnUnreadableFirstMessage) {
  open();
  start();
  link->push_text("{\"type\":\"mystery\"}");
  Status ended = session.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error_kind(), ErrorKind::other);
  EXPECT_EQ(ended.error().rfind("bad protocol message: ", 0), 0u) << ended.error();
}

// 450 events go out as seq 0-199, 200-399 and 400-449, giving batch sizes 200, 200 and 50. The
// single heartbeat reports 0 active, although the run is held.
TEST_F(SessionTest, SendsBacklogsInBatchesThenFinished) {
  open();
  add_run("run-big", 450, true);
  start();
  link->push(welcome());
  ASSERT_TRUE(link->wait_sent(of_type("finished")));
  std::vector<Json> batches = link->sent_of("event");
  ASSERT_EQ(batches.size(), 3u);
  const int first_seqs[] = {0, 200, 400};
  const std::size_t sizes[] = {200, 200, 50};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(batches[i]["run_id"], "run-big");
    EXPECT_EQ(batches[i]["first_seq"], first_seqs[i]);
    EXPECT_EQ(batches[i]["events"].size(), sizes[i]);
    EXPECT_EQ(batches[i]["events"][0]["seq"], first_seqs[i]);
  }
  EXPECT_EQ(link->sent_of("heartbeat").size(), 1u);
  EXPECT_EQ(link->sent_of("heartbeat")[0]["active"], 0);

  // An ack moving back re-sends from there and the finished message again.
  link->push({{"type", "ack"}, {"run_id", "run-big"}, {"next_seq", 440}, {"finished", false}});
  ASSERT_TRUE(
      link->wait_sent([](const Json& m) { return m["type"] == "event" && m["first_seq"] == 440; }));
  // The re-send after next_seq 440 is followed by a second finished message.
  ASSERT_TRUE(link->wait_until([&] { return link->sent_of("finished").size() == 2; }));

  // The final confirmation removes the run.
  link->push({{"type", "ack"}, {"run_id", "run-big"}, {"next_seq", 450}, {"finished", true}});
  // An ack with finished true retires the run, so find_active_run no longer sees it.
  EXPECT_TRUE(
      testing::wait_until([&] { return !find_active_run(*node, "run-big"); }, testing::kEventWait));
}

// A run taken back after a restart is sent from its event file: the lines as they are
// there (damaged ones left out), in batches of at most 200, and again from any place an
// acknowledgement names.
TEST_F(SessionTest, SendsAHeldRunFromItsEventFile) {
  // 600 valid lines with one "not json" line before seq 300. The text lengths vary as i % 7.
  std::string file;
  for (int i = 0; i < 600; ++i) {
    if (i == 300) file += "not json\n";
    file += "{\"seq\":" + std::to_string(i) + ",\"text\":\"" + std::string(i % 7, 'y') + "\"}\n";
  }
  const std::string folder = home.file("runs/run-file");
  std::filesystem::create_directories(folder);
  // The outcome file marks the run finished, so a finished message follows its events.
  ASSERT_TRUE(write_file_atomic(folder + "/node-events.jsonl", file));
  ASSERT_TRUE(write_file_atomic(
      folder + "/node-outcome.json",
      R"({"ok":true,"cancelled":false,"timed_out":false,"output":"42","error":"","session":"s1","steps":3})"));
  open();
  start();
  link->push(welcome());
  ASSERT_TRUE(link->wait_sent(of_type("finished")));
  // The node's own reader gives the expected lines, with the damaged one dropped: 600 lines, so
  // three full batches of 200. Events are compared as re-serialized text, and first_seq counts
  // positions in this list.
  const std::vector<std::string> lines = read_event_lines(file);
  std::vector<Json> batches = link->sent_of("event");
  ASSERT_EQ(batches.size(), 3u);
  std::size_t next = 0;
  for (const Json& batch : batches) {
    EXPECT_EQ(batch["first_seq"], next);
    EXPECT_LE(batch["events"].size(), 200u);
    for (const Json& event : batch["events"]) EXPECT_EQ(to_json_text(event), lines[next++]);
  }
  EXPECT_EQ(next, lines.size());

  // Re-sending from 333 fills a full batch again, 333 to 532, since 600 lines are available.
  link->push({{"type", "ack"}, {"run_id", "run-file"}, {"next_seq", 333}, {"finished", false}});
  std::optional<Json> again =
      link->wait_sent([](const Json& m) { return m["type"] == "event" && m["first_seq"] == 333; });
  ASSERT_TRUE(again);
  EXPECT_EQ(to_json_text((*again)["events"][0]), lines[333]);
  EXPECT_EQ((*again)["events"].size(), 200u);
}

// Large events go out in batches of about a megabyte of texts, not 200 at a time: every
// event once and in order, and the run's end only after the last one, whether the events
// are read from the event file or held in memory.
TEST_F(SessionTest, LargeEventsGoOutInBatchesOfAboutAMegabyte) {
  // Event texts run from about 100,000 to 112,000 bytes, so 40 events make roughly 4.2 MB. The
  // check at the inner loop lets a batch pass 1 MiB only with its last event. For example, nine
  // events sum to about 948,000 bytes, under 1,048,576, so a tenth may join, but not an eleventh.
  constexpr std::size_t kMiB = 1024 * 1024;
  std::vector<std::string> texts;
  std::string file;
  for (int i = 0; i < 40; ++i) {
    texts.push_back("{\"seq\":" + std::to_string(i) + ",\"text\":\"" +
                    std::string(100000 + 3000 * (i % 5), 'z') + "\",\"type\":\"text\"}");
    file += texts.back() + "\n";
  }
  for (const bool from_file : {true, false}) {
    SCOPED_TRACE(from_file ? "from the event file" : "held in memory");
    const std::string run_id = from_file ? "run-large-file" : "run-large-held";
    // A fresh link for each pass means sent() holds only this pass's messages. The same home is
    // reopened both times.
    link = std::make_shared<MemoryLink>();
    if (from_file) {
      const std::string folder = home.file("runs/" + run_id);
      std::filesystem::create_directories(folder);
      ASSERT_TRUE(write_file_atomic(folder + "/node-events.jsonl", file));
      ASSERT_TRUE(write_file_atomic(
          folder + "/node-outcome.json",
          R"({"ok":true,"cancelled":false,"timed_out":false,"output":"42","error":"","session":"s1","steps":3})"));
      open();
    } else {
      open();
      auto run = std::make_shared<HeldRun>();
      run->folder = node->runs_folder() + "/" + run_id;
      for (const std::string& text : texts) run->events.push_back(text);
      run->outcome = proto::Outcome{};
      MutexLock table(node->table_mutex);
      node->held_runs.emplace(run_id, run);
    }
    start();
    link->push(welcome());
    ASSERT_TRUE(link->wait_sent(
        [&](const Json& m) { return m["type"] == "finished" && m["run_id"] == run_id; }));
    std::size_t next = 0;
    int ended = 0;
    for (const Json& m : link->sent()) {
      // value() with a default skips messages without a run_id, such as heartbeats. The run_id
      // filter also keeps other runs out.
      if (m.value("run_id", "") != run_id) continue;
      if (m["type"] == "finished") ++ended;
      if (m["type"] != "event") continue;
      EXPECT_EQ(ended, 0) << "an event after the run's end";
      EXPECT_EQ(m["first_seq"], next);
      std::size_t bytes = 0;
      for (const Json& event : m["events"]) {
        EXPECT_LT(bytes, kMiB) << "a batch went on past a megabyte";
        ASSERT_LT(next, texts.size());
        EXPECT_EQ(to_json_text(event), texts[next++]);
        bytes += texts[next - 1].size();
      }
    }
    EXPECT_EQ(next, texts.size());
    EXPECT_EQ(ended, 1);
    // The session must end before the next pass, because start() reassigns the future.
    link->close();
    session.wait();
  }
}

// forget must cancel run-live and drop it. The ack for run-old gives next_seq 5, which equals its
// event count, so no events are re-sent, only finished.
TEST_F(SessionTest, WelcomeAppliesForgetAndAcks) {
  open();
  auto active = add_run("run-live", 3, false);
  add_run("run-old", 5, true);
  start();
  link->push(welcome(Json::parse(R"([{"run_id":"run-old","next_seq":5,"finished":false}])"),
                     Json::array({"run-live"}), 0));
  ASSERT_TRUE(link->wait_sent(of_type("heartbeat")));
  EXPECT_TRUE(active->handle->cancel.requested());
  EXPECT_FALSE(find_active_run(*node, "run-live"));
  // run-old: events already confirmed, only its finished message goes out.
  ASSERT_TRUE(link->wait_sent(of_type("finished")));
  EXPECT_TRUE(link->sent_of("event").empty());
  // heartbeat_ms 0 means every 50 ms.
  ASSERT_TRUE(link->wait_until([&] { return link->sent_of("heartbeat").size() >= 3; }));
}

// With a key pinned, a plain job is answered by a finished message whose outcome carries the
// refusal.
TEST_F(SessionTest, UnsignedJobWhileAKeyIsPinnedIsRefused) {
  open("a2V5");
  start();
  link->push(welcome());
  // A job message carries the job's fields beside its type.
  Json job = Json::parse(R"({"type":"job","job_id":"j","run_id":"run-uns1","attempt":1,
    "spec":{},"task":"t","raw_tool_output":false,"provider":{}})");
  link->push(job);
  ASSERT_TRUE(link->wait_sent(of_type("finished")));
  std::vector<Json> finished = link->sent_of("finished");
  EXPECT_EQ(finished[0]["outcome"]["error"],
            "refused an unsigned job: this node runs only jobs signed by its server");
}

// Uses the libsodium Ed25519 functions. sodium_init returns 1 when already initialized and a
// negative value on failure, hence GE 0. Both keys are returned as raw bytes.
std::pair<std::string, std::string> keypair() {
  EXPECT_GE(sodium_init(), 0);
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  return {std::string(reinterpret_cast<char*>(pk), sizeof pk),
          std::string(reinterpret_cast<char*>(sk), sizeof sk)};
}

// A detached signature over the exact payload bytes, base64 for the message. Any changed byte,
// even an added space, breaks it.
std::string sign(const std::string& secret, const std::string& payload) {
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(payload.data()),
                       payload.size(), reinterpret_cast<const unsigned char*>(secret.data()));
  return base64_encode(std::string(reinterpret_cast<char*>(sig), sizeof sig));
}

// The serialized text is what gets signed, so the same string must be sent as the payload.
std::string signed_job_payload(const std::string& run_id, const std::string& node_id,
                               std::uint64_t expires_at) {
  Json job = Json::parse(R"({"job_id":"j","attempt":1,"spec":{"id":"a"},"task":"t",
    "raw_tool_output":false,"provider":{"id":"p","kind":"anthropic","api_key":"k"}})");
  job["run_id"] = run_id;
  return to_json_text(Json{{"job", job}, {"node_id", node_id}, {"expires_at", expires_at}});
}

// VELMORA_WORKER names a file that does not exist, so an accepted job fails with "cannot start".
// That failure shows the job passed every check.
TEST_F(SessionTest, SignedJobsAreCheckedAndReplaysRefused) {
  EnvGuard env;
  env.set("VELMORA_WORKER", home.file("no-such-worker"));
  auto [pk, sk] = keypair();
  open(base64_encode(pk));
  start();
  link->push(welcome());
  const std::uint64_t later = unix_now() + 600;

  struct Case {
    std::string run_id;
    std::string payload;
    std::string signature;
    std::string error;  // empty: accepted
  };
  std::string good = signed_job_payload("run-ok1", "node-1", later);
  const std::string trailing = signed_job_payload("run-trail1", "node-1", later) + " {}";
  const std::string in_array_form =
      R"(["node-1",1000,["j","run-arr1",1,{"id":"a"},"t",null,null,false,{"id":"p","kind":"anthropic","api_key":"k"}]])";
  // Each refused case signs a payload that reads, except where the case varies exactly one thing.
  // In run-bad1 the signature covers the payload plus a space. run-far1 expires in 8 days against
  // a 7-day limit. run-trail1 carries a valid signature over unreadable JSON. run-arr1 is read as
  // positional fields and reaches the expiry check, since 1000 has passed.
  std::vector<Case> cases = {
      {"run-ok1", good, sign(sk, good), ""},
      {"run-bad1", signed_job_payload("run-bad1", "node-1", later),
       sign(sk, signed_job_payload("run-bad1", "node-1", later) + " "),
       "refused a job: the job signature does not match the server key"},
      {"run-other", signed_job_payload("run-other", "node-2", later),
       sign(sk, signed_job_payload("run-other", "node-2", later)),
       "refused a job: this job is signed for node 'node-2', not 'node-1'"},
      {"run-old1", signed_job_payload("run-old1", "node-1", 1000),
       sign(sk, signed_job_payload("run-old1", "node-1", 1000)),
       "refused a job: the signed job has expired"},
      {"run-far1", signed_job_payload("run-far1", "node-1", unix_now() + 8 * 24 * 3600),
       sign(sk, signed_job_payload("run-far1", "node-1", unix_now() + 8 * 24 * 3600)),
       "refused a job: the signed job expires too far ahead (more than 7 days from now)"},
      // A signed payload that does not read is answered to the run it names.
      {"run-trail1", trailing, sign(sk, trailing),
       "refused a job: bad signed payload: trailing characters after the JSON value at line 1 "
       "column " +
           std::to_string(trailing.size() - 1)},
      {"run-arr1", in_array_form, sign(sk, in_array_form),
       "refused a job: the signed job has expired"},
  };
  for (const Case& c : cases) {
    link->push({{"type", "signed_job"}, {"payload", c.payload}, {"signature", c.signature}});
    std::optional<Json> finished = link->wait_sent(
        [&](const Json& m) { return m["type"] == "finished" && m["run_id"] == c.run_id; });
    ASSERT_TRUE(finished) << c.run_id;
    if (c.error.empty()) {
      EXPECT_NE((*finished)["outcome"]["error"].get<std::string>().find("cannot start"),
                std::string::npos);
    } else {
      EXPECT_EQ((*finished)["outcome"]["error"], c.error);
    }
  }
  // The accepted job, confirmed and replayed within its lifetime, gets nothing sent under
  // its id: a second result would overwrite what the server keeps of the real run.
  link->push({{"type", "ack"}, {"run_id", "run-ok1"}, {"next_seq", 99}, {"finished", true}});
  ASSERT_TRUE(
      testing::wait_until([&] { return !find_active_run(*node, "run-ok1"); }, testing::kEventWait));
  const std::size_t before = link->sent_of("finished").size();
  link->push({{"type", "signed_job"}, {"payload", good}, {"signature", sign(sk, good)}});
  // A later job that is answered shows that the replay was handled (messages are taken in
  // order).
  std::string next = signed_job_payload("run-ok2", "node-1", later);
  link->push({{"type", "signed_job"}, {"payload", next}, {"signature", sign(sk, next)}});
  ASSERT_TRUE(link->wait_sent(
      [](const Json& m) { return m["type"] == "finished" && m["run_id"] == "run-ok2"; }));
  std::size_t about_ok1 = 0;
  // Adding a bool counts the finished messages for run-ok1.
  for (const Json& m : link->sent_of("finished")) about_ok1 += m["run_id"] == "run-ok1";
  EXPECT_EQ(about_ok1, 1u);
  EXPECT_EQ(link->sent_of("finished").size(), before + 1);
  EXPECT_FALSE(find_active_run(*node, "run-ok1"));
}

// A job for a run the node holds is answered with the run's report; the same run id in a
// new signed message (a new attempt of the server) runs once the old one was confirmed,
// while the very same message again stays a replay.
TEST_F(SessionTest, AJobForAHeldRunIsAnsweredAndANewAttemptRuns) {
  // first and second differ only in expires_at, 600 against 601 seconds ahead. They are distinct
  // signed messages for the same run id.
  EnvGuard env;
  env.set("VELMORA_WORKER", home.file("no-such-worker"));
  auto [pk, sk] = keypair();
  open(base64_encode(pk));
  start();
  link->push(welcome());
  const std::string first = signed_job_payload("run-att1", "node-1", unix_now() + 600);
  const std::string second = signed_job_payload("run-att1", "node-1", unix_now() + 601);
  auto finished_of = [&] {
    std::vector<Json> out;
    for (const Json& m : link->sent_of("finished")) {
      if (m["run_id"] == "run-att1") out.push_back(m);
    }
    return out;
  };
  auto push = [&](const std::string& payload) {
    link->push({{"type", "signed_job"}, {"payload", payload}, {"signature", sign(sk, payload)}});
  };
  push(first);
  ASSERT_TRUE(link->wait_until([&] { return finished_of().size() == 1; }));
  // Held and unconfirmed: the same message, or a new one, gets the report again.
  for (const std::string& payload : {first, second}) {
    const std::size_t before = finished_of().size();
    push(payload);
    ASSERT_TRUE(link->wait_until([&] { return finished_of().size() == before + 1; }));
    EXPECT_EQ(finished_of().back()["outcome"], finished_of().front()["outcome"]);
  }
  link->push({{"type", "ack"}, {"run_id", "run-att1"}, {"next_seq", 99}, {"finished", true}});
  ASSERT_TRUE(link->wait_until([&] { return !find_active_run(*node, "run-att1"); }));
  // Confirmed: the first message again is a replay; the second is a new attempt and runs.
  const std::size_t before = finished_of().size();
  // Exactly one of these two may answer: second, as a new attempt. The run-att2 marker shows both
  // were handled before the count is checked.
  push(first);
  push(second);
  ASSERT_TRUE(link->wait_until([&] { return finished_of().size() == before + 1; }));
  std::string marker = signed_job_payload("run-att2", "node-1", unix_now() + 600);
  push(marker);
  ASSERT_TRUE(link->wait_sent(
      [](const Json& m) { return m["type"] == "finished" && m["run_id"] == "run-att2"; }));
  EXPECT_EQ(finished_of().size(), before + 1);
}

// A run whose receipt is on record but that never started is reported after the restart,
// and a re-dispatch of it is answered with that outcome, never with silence.
TEST_F(SessionTest, AReceivedRunThatNeverStartedIsReportedAndAnswered) {
  EnvGuard env;
  env.set("VELMORA_WORKER", home.file("no-such-worker"));
  auto [pk, sk] = keypair();
  const std::string payload = signed_job_payload("run-rcv1", "node-1", unix_now() + 600);
  // Only a receipt is written, with the payload's digest and expiry, and no events or outcome.
  // hello must still list the run as finished.
  std::filesystem::create_directories(home.file("runs/run-rcv1"));
  ASSERT_TRUE(write_file_atomic(home.file("runs/run-rcv1/node-receipt.json"),
                                to_json_text(Json{{"run_id", "run-rcv1"},
                                                  {"digest", payload_digest(payload)},
                                                  {"expires_at", unix_now() + 600}})));
  open(base64_encode(pk));
  start();
  std::optional<Json> hello = link->wait_sent(of_type("hello"));
  ASSERT_TRUE(hello);
  ASSERT_EQ((*hello)["runs"].size(), 1u);
  EXPECT_EQ((*hello)["runs"][0]["finished"], true);
  link->push(welcome());
  auto finished_of = [&] {
    std::vector<Json> out;
    for (const Json& m : link->sent_of("finished")) {
      if (m["run_id"] == "run-rcv1") out.push_back(m);
    }
    return out;
  };
  ASSERT_TRUE(link->wait_until([&] { return finished_of().size() == 1; }));
  // Re-dispatching the same signed payload draws the same never-started outcome, not silence.
  EXPECT_EQ(finished_of()[0]["outcome"]["error"], kNeverStartedError);
  link->push({{"type", "signed_job"}, {"payload", payload}, {"signature", sign(sk, payload)}});
  ASSERT_TRUE(link->wait_until([&] { return finished_of().size() == 2; }));
  EXPECT_EQ(finished_of()[1]["outcome"], finished_of()[0]["outcome"]);
}

TEST_F(SessionTest, AForgedJobCannotBlockTheGenuineRunOfItsId) {
  EnvGuard env;
  env.set("VELMORA_WORKER", home.file("no-such-worker"));
  auto [pk, sk] = keypair();
  auto [other_pk, other_sk] = keypair();
  open(base64_encode(pk));
  start();
  link->push(welcome());
  const std::string payload = signed_job_payload("run-fgd1", "node-1", unix_now() + 600);
  // substr(1) drops the opening brace, so these members can follow other members inside a
  // hand-built object.
  const std::string fields =
      to_json_text(Json{{"payload", payload}, {"signature", sign(sk, payload)}})
          .substr(1);  // the members and the closing brace
  const std::string other_trailing = payload + " {}";
  // 200 nested arrays, beyond the 127-level limit named in the expected error.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  struct Forgery {
    std::string name;
    std::string message;
    std::string error;  // how the refusal begins
  } forgeries[] = {
      {"signed by another key",
       to_json_text(
           {{"type", "signed_job"}, {"payload", payload}, {"signature", sign(other_sk, payload)}}),
       "refused a job: the job signature does not match the server key"},
      {"unsigned", R"({"type":"job","job_id":"j","run_id":"run-fgd1","attempt":1,
        "spec":{},"task":"t","raw_tool_output":false,"provider":{}})",
       "refused an unsigned job: "},
      // Signed jobs that do not read as such are refused (not left unanswered) the same way.
      {"without its signature", to_json_text({{"type", "signed_job"}, {"payload", payload}}),
       "refused a job: bad protocol message: missing field `signature`"},
      {"a signature that is no text",
       to_json_text({{"type", "signed_job"}, {"payload", payload}, {"signature", 7}}),
       "refused a job: bad protocol message: "},
      {"the payload as an object, in the array form",
       to_json_text(Json::array({"signed_job", Json::parse(payload)})),
       "refused a job: bad protocol message: "},
      // One strict reading decides, and what it read before the fault names the run.
      {"two tags, another one last", R"({"type":"signed_job","type":"job",)" + fields,
       "refused a job: bad protocol message: duplicate field `type`"},
      {"two tags, another one first", R"({"type":"cancel","type":"signed_job",)" + fields,
       "refused a job: bad protocol message: duplicate field `type`"},
      {"a second value after the message", R"({"type":"signed_job",)" + fields + " {}",
       "refused a job: bad protocol message: trailing characters after the JSON value"},
      {"nested too deep after the payload",
       R"({"type":"signed_job",)" + fields.substr(0, fields.size() - 1) + R"(,"x":)" + deep + "}",
       "refused a job: bad protocol message: arrays and objects nest deeper than 127 levels"},
      {"a payload with a second value, signed by another key",
       to_json_text({{"type", "signed_job"},
                     {"payload", other_trailing},
                     {"signature", sign(other_sk, other_trailing)}}),
       "refused a job: the job signature does not match the server key"},
  };
  // Counts the finished messages for run-fgd1 among everything sent.
  auto finished_count = [&] {
    std::size_t count = 0;
    for (const Json& m : link->sent_of("finished")) count += m["run_id"] == "run-fgd1";
    return count;
  };
  std::size_t told = 0;
  for (const Forgery& forged : forgeries) {
    link->push_text(forged.message);
    // Told once, but neither held nor remembered.
    ++told;
    // Each forgery must add exactly one answer for run-fgd1 and leave nothing held.
    ASSERT_TRUE(link->wait_until([&] { return finished_count() == told; })) << forged.name;
    EXPECT_FALSE(find_active_run(*node, "run-fgd1")) << forged.name;
    // The latest finished message is the answer to this forgery; only its prefix is compared.
    const std::string error = link->sent_of("finished").back()["outcome"]["error"];
    EXPECT_EQ(error.rfind(forged.error, 0), 0u) << forged.name << ": " << error;
  }
  const std::size_t refusals = link->sent_of("finished").size();
  // After all the refusals, the genuine message must still run: "cannot start" shows it reached
  // the worker, with exactly one new answer.
  link->push({{"type", "signed_job"}, {"payload", payload}, {"signature", sign(sk, payload)}});
  std::optional<Json> genuine = link->wait_sent([&](const Json& m) {
    return m["type"] == "finished" && m["run_id"] == "run-fgd1" &&
           m["outcome"]["error"].get<std::string>().find("cannot start") != std::string::npos;
  });
  ASSERT_TRUE(genuine);
  EXPECT_EQ(link->sent_of("finished").size(), refusals + 1);
}

TEST_F(SessionTest, ALongPollRejectionAfterTheWelcomeEndsTyped) {
  open();
  start();
  link->push(welcome());
  ASSERT_TRUE(link->wait_sent(of_type("heartbeat")));
  // A receive failure of kind kRejected after the welcome ends the session with that kind.
  link->push_error(core::kRejected);
  Status ended = session.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error_kind(), core::kRejected);
}

TEST_F(SessionTest, AnOrdinaryLinkFailureEndsQuietly) {
  open();
  start();
  link->push(welcome());
  ASSERT_TRUE(link->wait_sent(of_type("heartbeat")));
  // Any other failure kind ends with an ok Status.
  link->push_error(ErrorKind::other);
  Status ended = session.get();
  EXPECT_TRUE(ended) << ended.error();
}

TEST_F(SessionTest, ToolCallsWithoutAPinnedKeyAreRefused) {
  open();
  start();
  link->push(welcome());
  // Without a pinned key, both calls are refused. The call_id is taken from a payload that reads
  // and is empty for "not json".
  link->push(
      {{"type", "signed_tool"}, {"payload", "{\"call_id\":\"c-1234\"}"}, {"signature", "x"}});
  link->push({{"type", "signed_tool"}, {"payload", "not json"}, {"signature", "x"}});
  ASSERT_TRUE(link->wait_until([&] { return link->sent_of("tool_result").size() == 2; }));
  for (const Json& result : link->sent_of("tool_result")) {
    EXPECT_EQ(result["ok"], false);
    EXPECT_EQ(result["text"], "refused: this node has not pinned the server's key");
    EXPECT_TRUE(result["call_id"] == "c-1234" || result["call_id"] == "");
  }
}

// A link that lets the thread recording events write them itself, as the WebSocket link
// does, but is busy every third time and leaves every other message it takes unwritten
// until finish_writes, so that the recording thread and the sender take turns.
class QuickMemoryLink : public MemoryLink, public QuickWrite {
 public:
  // Refuses while deferred texts wait; calls_ only grows past that check. Every third counted call
  // is busy. Otherwise, texts go straight out on odd counts and into unwritten_ on even counts.
  // calls_ is fixed during fill, so a whole pass goes one way. The counts run: 1 sends, 2 defers,
  // 3 is busy, 4 defers, 5 sends.
  bool try_write_now(const std::function<void(const Post& post)>& fill) override {
    std::lock_guard<std::mutex> hold(quick_mutex_);
    if (!unwritten_.empty() || ++calls_ % 3 == 0) return false;
    fill([this](std::string_view text) -> bool {
      if (calls_ % 2 == 0) {
        unwritten_.emplace_back(text);
        return true;
      }
      return static_cast<bool>(send(text));
    });
    // Counts passes that took the texts, whether sent or deferred.
    ++direct_passes_;
    return true;
  }
  bool all_written() override {
    std::lock_guard<std::mutex> hold(quick_mutex_);
    return unwritten_.empty();
  }
  // Sends the deferred texts in order. An entry is popped only after it is sent, so a failure
  // leaves it and those after it in place.
  Status finish_writes() override {
    std::lock_guard<std::mutex> hold(quick_mutex_);
    for (; !unwritten_.empty(); unwritten_.pop_front()) {
      if (Status sent = send(unwritten_.front()); !sent) return sent;
    }
    return {};
  }
  int direct_passes() {
    std::lock_guard<std::mutex> hold(quick_mutex_);
    return direct_passes_;
  }

 private:
  std::mutex quick_mutex_;
  std::deque<std::string> unwritten_;
  int calls_ = 0;
  int direct_passes_ = 0;
};

TEST(SessionDirectWrites, EventsReachTheServerOnceEachInOrderWhoeverWritesThem) {
  core::set_log_capture([](core::LogLabel, std::string_view) {});
  TempDir home;
  NodeConfig config;
  config.node_id = "node-1";
  config.credential = "cred";
  std::shared_ptr<Node> node = *open_node(config, Store{home.path()});
  auto run = std::make_shared<HeldRun>();
  run->folder = node->runs_folder() + "/run-live";
  {
    MutexLock table(node->table_mutex);
    node->held_runs.emplace("run-live", run);
  }
  auto link = std::make_shared<QuickMemoryLink>();
  auto session = std::async(std::launch::async, [&] { return run_node_session(node, link); });
  // Ends the session on every way out, a failed assertion too, before its future waits.
  struct EndAtExit {
    std::shared_ptr<QuickMemoryLink> link;
    ~EndAtExit() {
      link->close();
      core::set_log_capture({});
    }
  } end_at_exit{link};
  link->push(welcome());
  ASSERT_TRUE(link->wait_sent(of_type("heartbeat")));

  // Recorded as the output pump records them: each under a Gather, on a thread of its own,
  // until the recording thread has also written some itself (on a busy machine the sender
  // can take every one of the first few thousand).
  constexpr int kEvents = 3000;
  constexpr int kMostEvents = 100000;
  int recorded = 0;
  std::thread recorder([&] {
    // At least kEvents events are recorded. Recording continues until the recorder has written
    // directly at least once, with kMostEvents as the cap.
    for (; recorded < kEvents || (recorded < kMostEvents && link->direct_passes() == 0);
         ++recorded) {
      const int i = recorded;
      SendSignal::Gather gather;
      run->events.push_back("{\"seq\":" + std::to_string(i) + ",\"type\":\"log\"}");
      node->send_signal().bump();
    }
  });
  recorder.join();
  {
    // The outcome is set under run->lock because the sender reads it; the bump then lets the run's
    // end go out.
    MutexLock hold(run->lock);
    run->outcome = proto::Outcome{};
  }
  node->send_signal().bump();
  ASSERT_TRUE(link->wait_sent(of_type("finished")));

  int next = 0;
  // Batches must continue one another with no gap or repeat, whoever wrote them.
  for (const Json& batch : link->sent_of("event")) {
    ASSERT_EQ(batch["first_seq"], next);
    for (const Json& event : batch["events"]) ASSERT_EQ(event["seq"], next++);
  }
  EXPECT_EQ(next, recorded);
  EXPECT_EQ(link->sent_of("finished").size(), 1u);
  // At least one pass must have been written by the recording thread itself.
  EXPECT_GT(link->direct_passes(), 0);
}

}  // namespace
}  // namespace velmora::node
