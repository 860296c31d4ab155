// velmora-node run end to end: the fake server on one side, the real worker and the fake
// model provider on the other.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "../../peers/fake_provider.h"
#include "base/file_io.h"
#include "core/settings.h"
#include "e2e/node/daemon_driver.h"
#include "platform/instance_lock.h"
#include "platform/process.h"
#include "support/patience.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"

namespace velmora::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velmora::testing::kEventWait;

// Waits until `done` holds, looking again every few milliseconds; false when it still does
// not after the common bound, which only a broken daemon reaches.
bool eventually(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + kEventWait;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

Json welcome(Json acks = Json::array(), Json forget = Json::array()) {
  return {{"type", "welcome"}, {"session_id", "s1"}, {"heartbeat_ms", 30000}, {"min_version", 1},
          {"max_version", 1},  {"acks", acks},       {"forget", forget}};
}

auto of_type(const std::string& type, const std::string& run_id = "") {
  return [type, run_id](const Json& m) {
    return m.value("type", "") == type && (run_id.empty() || m.value("run_id", "") == run_id);
  };
}

// Every event of a run in the order the server got them, checking that batches are
// contiguous; duplicates (re-sent after a confirmation) must carry the same events.
std::vector<Json> run_events(const std::vector<Json>& messages, const std::string& run_id) {
  std::vector<Json> events;
  for (const Json& m : messages) {
    if (m.value("type", "") != "event" || m["run_id"] != run_id) continue;
    std::size_t first = m["first_seq"].get<std::size_t>();
    EXPECT_LE(first, events.size()) << "a gap before " << first;
    EXPECT_LE(m["events"].size(), 200u);
    for (std::size_t i = 0; i < m["events"].size(); ++i) {
      if (first + i < events.size()) continue;
      events.push_back(m["events"][i]);
    }
  }
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i].is_object()) {
      EXPECT_EQ(events[i]["seq"], i);
    }
  }
  return events;
}

class NodeE2E : public WithServer {
 protected:
  void SetUp() override {
    WithServer::SetUp();
    if (set_up_stopped()) return;
    ASSERT_TRUE(provider_.problem().empty()) << provider_.problem();
    public_key_ = server_->must({{"cmd", "keygen"}})["public_key"].get<std::string>();
  }

  void write_settings(bool websocket, std::uint32_t slots = 2) {
    core::Settings settings;
    settings.server = server_->http_url();
    settings.credential = "cred-e2e";
    settings.server_key = public_key_;
    if (websocket) settings.ws_url = server_->ws_url();
    settings.node_id = "node-e2e";
    settings.labels = {"e2e"};
    settings.slots = slots;
    ASSERT_TRUE(core::save_settings(home_.path(), settings));
  }

  std::unique_ptr<Daemon> start_daemon(std::vector<std::pair<std::string, std::string>> env = {}) {
    env.emplace_back("VELMORA_WORKER", worker_path());
    return std::make_unique<Daemon>(home_.path(), env);
  }

  Json job_payload(const std::string& run_id, Json spec, const std::string& task,
                   std::uint64_t expires_in = 600) {
    Json job = {{"job_id", "job-" + run_id},
                {"run_id", run_id},
                {"attempt", 1},
                {"spec", spec},
                {"task", task},
                {"raw_tool_output", false},
                {"provider",
                 {{"id", "fake"},
                  {"kind", "anthropic"},
                  {"base_url", provider_.url()},
                  {"api_key", "key-1"},
                  {"stream", "on"}}}};
    return {{"job", job},
            {"node_id", "node-e2e"},
            {"expires_at", static_cast<std::uint64_t>(::time(nullptr)) + expires_in}};
  }

  std::string run_folder(const std::string& run_id) { return home_.file("runs/" + run_id); }

  testing::TempDir home_;
  // Beside the node's home, made before any run: a job's sandbox shows it (not the home), so
  // a worker leaves there what a test reads back.
  testing::TempDir seen_;
  testing::FakeProvider provider_;
  std::string public_key_;
};

TEST_F(NodeE2E, ASignedJobFromHelloToConfirmation) {
  write_settings(true);
  auto daemon = start_daemon();
  ServerSide side(*server_);
  ASSERT_TRUE(side.accept(1)) << daemon->console();
  std::optional<Json> hello = side.wait_for(of_type("hello"));
  ASSERT_TRUE(hello) << daemon->console();
  EXPECT_EQ((*hello)["node_id"], "node-e2e");
  EXPECT_EQ((*hello)["credential"], "cred-e2e");
  EXPECT_EQ((*hello)["signed_jobs"], true);
  EXPECT_EQ((*hello)["runs"], Json::array());
  EXPECT_GT((*hello)["machine"]["cpu_cores"].get<int>(), 0);
  side.send(welcome());
  ASSERT_TRUE(side.wait_for(of_type("heartbeat")));

  ASSERT_TRUE(provider_.script(Json::array(
      {{{"content", Json::array({{{"type", "text"}, {"text", "The answer is 42."}}})}}})));
  Json spec = {
      {"id", "coder"}, {"model", "fake-model"}, {"approval", "auto"}, {"timeout_secs", 60}};
  side.send_text(
      side.signed_message("signed_job", job_payload("run-e2e-0001", spec, "What is the answer?")));

  std::optional<Json> finished = side.wait_for(of_type("finished", "run-e2e-0001"));
  ASSERT_TRUE(finished) << daemon->console();
  EXPECT_EQ((*finished)["outcome"]["ok"], true) << (*finished).dump();
  EXPECT_EQ((*finished)["outcome"]["output"], "The answer is 42.");
  std::vector<Json> events = run_events(side.messages(), "run-e2e-0001");
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front()["type"], "start");
  EXPECT_EQ(events.front()["agent"], "coder");
  EXPECT_EQ(events.back()["type"], "done");
  EXPECT_FALSE(events.back().contains("output"));
  EXPECT_TRUE(fs::exists(run_folder("run-e2e-0001") + "/node-events.jsonl"));
  EXPECT_TRUE(fs::exists(run_folder("run-e2e-0001") + "/node-outcome.json"));
  EXPECT_TRUE(fs::exists(run_folder("run-e2e-0001") + "/out/worker.log"));

  side.send({{"type", "ack"},
             {"run_id", "run-e2e-0001"},
             {"next_seq", events.size()},
             {"finished", true}});
  // A confirmed run's whole folder goes, file by file: wait for the folder itself.
  EXPECT_TRUE(eventually([&] { return !fs::exists(run_folder("run-e2e-0001")); }));
  EXPECT_FALSE(fs::exists(run_folder("run-e2e-0001") + "/node-events.jsonl"));
  EXPECT_FALSE(fs::exists(run_folder("run-e2e-0001") + "/node-outcome.json"));
  EXPECT_FALSE(fs::exists(run_folder("run-e2e-0001")));

  const std::string console = daemon->console();
  EXPECT_NE(console.find("job received: run 0001"), std::string::npos) << console;
  EXPECT_NE(console.find("run 0001  finished OK in "), std::string::npos) << console;
  EXPECT_EQ(console.find("cred-e2e"), std::string::npos) << "the credential reached the log";
  EXPECT_EQ(console.find("key-1"), std::string::npos) << "the model key reached the log";

  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait(), 0) << daemon->console();
}

// The daemon as a user runs it from a build folder: no VELMORA_WORKER, nothing of ours on
// PATH. In the build's program folder it finds the worker beside itself; copied alone (with
// its run shepherd) into another folder, the run fails with the hint that says what to do.
TEST_F(NodeE2E, TheWorkerIsFoundBesideTheDaemonOrNamedWithAHint) {
  testing::TempDir lonely;
  const std::string lonely_bin = lonely.path() + "/bin";
  fs::create_directories(lonely_bin);
  for (const char* program : {"velmora-node", "velmora-run-shepherd"})
    fs::copy_file(std::string(VELMORA_PROGRAM_DIR) + "/" + program, lonely_bin + "/" + program);
  ASSERT_FALSE(fs::exists(lonely.path() + "/velmora-worker"));

  struct Case {
    const char* what;
    std::string program;
    bool ok;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"in the build folder", node_path(), true, ""},
      {"alone", lonely_bin + "/velmora-node", false,
       "cannot start velmora-worker: No such file or directory (the worker program was not "
       "found: build velmora-worker or name it with VELMORA_WORKER)"},
  };
  write_settings(true);
  int connections = 0;
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    const std::string run_id = std::string("run-beside-") + (test.ok ? "found" : "alone");
    Daemon daemon(home_.path(), {{"PATH", "/usr/bin:/bin"}}, {}, test.program);
    ServerSide side(*server_);
    ASSERT_TRUE(side.accept(++connections)) << daemon.console();
    ASSERT_TRUE(side.wait_for(of_type("hello"))) << daemon.console();
    side.send(welcome());
    ASSERT_TRUE(provider_.script(
        Json::array({{{"content", Json::array({{{"type", "text"}, {"text", "Found."}}})}}})));
    Json spec = {
        {"id", "coder"}, {"model", "fake-model"}, {"approval", "auto"}, {"timeout_secs", 60}};
    side.send_text(side.signed_message("signed_job", job_payload(run_id, spec, "Where?")));
    std::optional<Json> finished = side.wait_for(of_type("finished", run_id));
    ASSERT_TRUE(finished) << daemon.console();
    EXPECT_EQ((*finished)["outcome"]["ok"], test.ok) << (*finished).dump();
    if (test.ok) {
      EXPECT_EQ((*finished)["outcome"]["output"], "Found.");
    } else {
      EXPECT_EQ((*finished)["outcome"]["error"], test.error);
    }
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait(), 0) << daemon.console();
  }
}

TEST_F(NodeE2E, RefusalsOfSignedWork) {
  write_settings(true);
  auto daemon = start_daemon();
  ServerSide side(*server_);
  ASSERT_TRUE(side.accept(1));
  ASSERT_TRUE(side.wait_for(of_type("hello")));
  side.send(welcome());
  Json spec = {{"id", "coder"}};

  struct Case {
    std::string run_id;
    std::function<std::string()> message;
    std::string error;
    bool error_begins = false;  // `error` is how the error begins (the reader's words follow)
  };
  std::vector<Case> cases = {
      {"run-badsig",
       [&] {
         Json m =
             Json::parse(side.signed_message("signed_job", job_payload("run-badsig", spec, "t")));
         std::string payload = m["payload"];
         payload.insert(payload.size() - 1, " ");
         m["payload"] = payload;
         return to_json_text(m);
       },
       "refused a job: the job signature does not match the server key"},
      {"run-wrongnode",
       [&] {
         Json p = job_payload("run-wrongnode", spec, "t");
         p["node_id"] = "another";
         return side.signed_message("signed_job", p);
       },
       "refused a job: this job is signed for node 'another', not 'node-e2e'"},
      {"run-expired",
       [&] {
         Json p = job_payload("run-expired", spec, "t");
         p["expires_at"] = 1000;
         return side.signed_message("signed_job", p);
       },
       "refused a job: the signed job has expired"},
      {"run-trailing",
       [&] {
         Json m =
             Json::parse(side.signed_message("signed_job", job_payload("run-trailing", spec, "t")));
         // Re-sign a payload with a second value after it.
         std::string payload = m["payload"].get<std::string>() + " {}";
         Json signature = server_->must({{"cmd", "sign"}, {"payload", payload}});
         m["payload"] = payload;
         m["signature"] = signature["signature"];
         return to_json_text(m);
       },
       "refused a job: bad signed payload: trailing characters after the JSON value", true},
      // One strict reading decides: a second tag makes the message unreadable, and its run
      // is still answered.
      {"run-twotags",
       [&] {
         std::string text =
             side.signed_message("signed_job", job_payload("run-twotags", spec, "t"));
         return text.insert(1, R"("type":"cancel",)");
       },
       "refused a job: bad protocol message: duplicate field `type`", true},
      {"run-unsigned",
       [&] {
         Json m = job_payload("run-unsigned", spec, "t")["job"];
         m["type"] = "job";
         return to_json_text(m);
       },
       "refused an unsigned job: this node runs only jobs signed by its server"},
      // A signed job that does not read as one is answered all the same.
      {"run-nosig",
       [&] {
         Json m =
             Json::parse(side.signed_message("signed_job", job_payload("run-nosig", spec, "t")));
         m.erase("signature");
         return to_json_text(m);
       },
       "refused a job: bad protocol message: missing field `signature`", true},
  };
  for (const Case& c : cases) {
    side.send_text(c.message());
    std::optional<Json> finished = side.wait_for(of_type("finished", c.run_id));
    ASSERT_TRUE(finished) << c.run_id << "\n" << daemon->console();
    const std::string error = (*finished)["outcome"]["error"];
    if (c.error_begins) {
      EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    } else {
      EXPECT_EQ(error, c.error);
    }
  }
  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait(), 0);
}

std::string fake_worker() {
  return std::string(VELMORA_SOURCE_DIR) + "/tests/peers/fake_worker.py";
}

std::string script(const std::vector<Json>& steps) {
  std::string text;
  for (const Json& step : steps) text += to_json_text(step) + "\n";
  return text;
}

// Approvals and cancellation reach a running job over either kind of link.
class NodeLinks : public NodeE2E, public ::testing::WithParamInterface<bool> {};

TEST_P(NodeLinks, ApprovalAndCancelReachTheRun) {
  const bool websocket = GetParam();
  write_settings(websocket);
  auto daemon = std::make_unique<Daemon>(
      home_.path(),
      std::vector<std::pair<std::string, std::string>>{{"VELMORA_WORKER", fake_worker()}});
  ServerSide side(*server_, !websocket);
  ASSERT_TRUE(side.accept(1)) << daemon->console();
  ASSERT_TRUE(side.wait_for(of_type("hello")));
  side.send(welcome());
  Json spec = {{"id", "asker"}, {"approval", "ask"}, {"timeout_secs", 120}};
  std::string task = script({{{"op", "ask"}, {"action", "shell"}, {"resource", "make deploy"}},
                             {{"op", "sleep"}, {"secs", 60}},
                             {{"op", "done"}, {"output", "late"}, {"steps", 1}}});
  side.send_text(side.signed_message("signed_job", job_payload("run-ask-0001", spec, task)));

  auto has_event = [&](const std::function<bool(const Json&)>& match) {
    return side.wait_for([&](const Json& m) {
      if (m.value("type", "") != "event" || m["run_id"] != "run-ask-0001") return false;
      for (const Json& e : m["events"]) {
        if (match(e)) return true;
      }
      return false;
    });
  };
  ASSERT_TRUE(has_event([](const Json& e) {
    return e["type"] == "ask" && e["resource"] == "make deploy";
  })) << daemon->console();
  side.send({{"type", "approve"}, {"run_id", "run-ask-0001"}, {"reply", "yes"}});
  ASSERT_TRUE(has_event([](const Json& e) {
    return e["type"] == "approval" && e["reply"] == "yes" && e["by"] == "human";
  })) << daemon->console();
  ASSERT_TRUE(has_event([](const Json& e) {
    return e["type"] == "note" && e["text"] == "reply: {\"reply\":\"yes\"}";
  })) << daemon->console();

  side.send({{"type", "cancel"}, {"run_id", "run-ask-0001"}});
  std::optional<Json> finished = side.wait_for(of_type("finished", "run-ask-0001"));
  ASSERT_TRUE(finished) << daemon->console();
  EXPECT_EQ((*finished)["outcome"]["cancelled"], true);
  EXPECT_EQ((*finished)["outcome"]["error"], "cancelled");
  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait(), 0) << daemon->console();
}

// A node whose disk fills up while a run works, killed while the run's newest events are
// held only in memory and the server has them: the restart closes the run with an error
// numbered after every event the server holds, so that the error is a new event the server
// takes, and the run has exactly one end.
TEST_F(NodeE2E, AKillWhileEventsAreHeldInMemoryNeverReusesANumber) {
  const std::string home = home_.path();
  if (::mount("tmpfs", home.c_str(), "tmpfs", 0, "size=4m,mode=0700") != 0)
    GTEST_SKIP() << "a small tmpfs cannot be mounted here: " << std::strerror(errno);
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{home};
  write_settings(true);
  const std::string run_id = "run-full-0001";
  std::size_t held = 0;  // the events the server holds when the daemon is killed
  {
    auto daemon = std::make_unique<Daemon>(
        home, std::vector<std::pair<std::string, std::string>>{{"VELMORA_WORKER", fake_worker()}});
    ServerSide side(*server_);
    ASSERT_TRUE(side.accept(1)) << daemon->console();
    ASSERT_TRUE(side.wait_for(of_type("hello")));
    side.send(welcome());
    std::vector<Json> steps = {{{"op", "ask"}, {"action", "shell"}, {"resource", "first"}}};
    for (int i = 0; i < 20; ++i) {
      steps.push_back(
          {{"op", "emit"}, {"event", {{"type", "text"}, {"text", std::string(1000, 'a' + i)}}}});
    }
    steps.push_back({{"op", "ask"}, {"action", "shell"}, {"resource", "second"}});
    steps.push_back({{"op", "sleep"}, {"secs", 120}});
    Json spec = {{"id", "asker"}, {"approval", "ask"}, {"timeout_secs", 300}};
    side.send_text(side.signed_message("signed_job", job_payload(run_id, spec, script(steps))));
    auto asked = [&](const std::string& resource) {
      return side.wait_for([&](const Json& m) {
        if (m.value("type", "") != "event" || m["run_id"] != run_id) return false;
        for (const Json& e : m["events"]) {
          if (e["type"] == "ask" && e["resource"] == resource) return true;
        }
        return false;
      });
    };
    ASSERT_TRUE(asked("first")) << daemon->console();
    {
      const int fd = ::open((home + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      const std::string chunk(4096, 'x');
      for (int i = 0; i < 4096 && ::write(fd, chunk.data(), chunk.size()) > 0; ++i) {
      }
      ::close(fd);
    }
    side.send({{"type", "approve"}, {"run_id", run_id}, {"reply", "yes"}});
    ASSERT_TRUE(asked("second")) << daemon->console();
    daemon->kill_hard();
    held = run_events(side.messages(), run_id).size();
  }
  ASSERT_GT(held, 20u);
  auto daemon = std::make_unique<Daemon>(
      home, std::vector<std::pair<std::string, std::string>>{{"VELMORA_WORKER", fake_worker()}});
  ServerSide side(*server_);
  ASSERT_TRUE(side.accept(2)) << daemon->console();
  std::optional<Json> hello = side.wait_for(of_type("hello"));
  ASSERT_TRUE(hello) << daemon->console();
  ASSERT_EQ((*hello)["runs"].size(), 1u) << hello->dump();
  const Json state = (*hello)["runs"][0];
  EXPECT_EQ(state["finished"], true);
  const std::size_t count = state["events"].get<std::size_t>();
  EXPECT_GT(count, held) << "the restart's end takes a number the server holds";
  side.send(welcome(Json::array({{{"run_id", run_id}, {"next_seq", held}, {"finished", false}}})));
  std::optional<Json> finished = side.wait_for(of_type("finished", run_id));
  ASSERT_TRUE(finished) << daemon->console();
  EXPECT_EQ((*finished)["outcome"]["error"],
            "the node restarted while this run was active; its work may be incomplete");
  // What went out after the restart: only numbers the server did not hold, the last of them
  // the run's one end.
  std::vector<Json> after;
  for (const Json& m : side.messages()) {
    if (m.value("type", "") != "event" || m["run_id"] != run_id) continue;
    EXPECT_GE(m["first_seq"].get<std::size_t>(), held) << m.dump();
    for (const Json& e : m["events"]) after.push_back(e);
  }
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.back()["type"], "error");
  EXPECT_EQ(after.back()["seq"], count - 1);
  int ends = 0;
  for (const Json& e : after) ends += e["type"] == "error" || e["type"] == "done";
  EXPECT_EQ(ends, 1);
  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait(), 0) << daemon->console();
}

// Whether a line of the run's event file is not an event (part of a line, damaged).
bool has_damaged_line(const std::string& path) {
  Result<std::string> file = read_file(path);
  if (!file) return false;
  for (std::size_t at = 0; at < file->size();) {
    std::size_t end = file->find('\n', at);
    if (end == std::string::npos) end = file->size();
    if (!parse_json(std::string_view(*file).substr(at, end - at))) return true;
    at = end + 1;
  }
  return false;
}

// An event message of `run_id` that holds an event satisfying `match`.
std::function<bool(const Json&)> event_of(const std::string& run_id,
                                          std::function<bool(const Json&)> match) {
  return [run_id, match](const Json& m) {
    if (m.value("type", "") != "event" || m["run_id"] != run_id) return false;
    for (const Json& e : m["events"]) {
      if (match(e)) return true;
    }
    return false;
  };
}

std::function<bool(const Json&)> asked(const std::string& run_id, const std::string& resource) {
  return event_of(run_id, [resource](const Json& e) {
    return e["type"] == "ask" && e["resource"] == resource;
  });
}

// A disk that fills while a run works and frees again before it ends: the write the full
// disk cut short leaves part of a line in the run's event file, the lines of the events
// after room returned follow it, and the events between were held in memory only. A server
// still behind after the node restarts gets every event once, under its own number, a note
// in place of each event the restart could not find, and one end.
TEST_F(NodeE2E, AfterADiskFilledAndFreedARestartSendsEveryNumberOnce) {
  const std::string home = home_.path();
  testing::SmallDisk disk(home, "4m");
  if (!disk.why_not().empty()) GTEST_SKIP() << disk.why_not();
  write_settings(true);
  const std::string run_id = "run-torn-0001";
  constexpr int kTexts = 40;
  std::vector<Json> steps = {{{"op", "ask"}, {"action", "shell"}, {"resource", "first"}}};
  for (int i = 0; i < kTexts; ++i) {
    if (i == kTexts / 2)
      steps.push_back({{"op", "ask"}, {"action", "shell"}, {"resource", "second"}});
    steps.push_back(
        {{"op", "emit"},
         {"event", {{"type", "text"}, {"text", std::to_string(i) + std::string(1000, 'x')}}}});
  }
  steps.push_back({{"op", "done"}, {"output", "all said"}, {"steps", 2}});
  Json spec = {{"id", "asker"}, {"approval", "ask"}, {"timeout_secs", 300}};
  std::vector<Json> before;  // what the server holds when it falls behind
  {
    auto daemon = std::make_unique<Daemon>(
        home, std::vector<std::pair<std::string, std::string>>{{"VELMORA_WORKER", fake_worker()}});
    ServerSide side(*server_);
    ASSERT_TRUE(side.accept(1)) << daemon->console();
    ASSERT_TRUE(side.wait_for(of_type("hello")));
    side.send(welcome());
    side.send_text(side.signed_message("signed_job", job_payload(run_id, spec, script(steps))));
    ASSERT_TRUE(side.wait_for(asked(run_id, "first"))) << daemon->console();
    before = run_events(side.messages(), run_id);
    ASSERT_TRUE(testing::fill_disk(home));
    side.send({{"type", "approve"}, {"run_id", run_id}, {"reply", "yes"}});
    ASSERT_TRUE(side.wait_for(asked(run_id, "second"))) << daemon->console();
    ASSERT_EQ(::unlink((home + "/filler").c_str()), 0);
    side.send({{"type", "approve"}, {"run_id", run_id}, {"reply", "yes"}});
    std::optional<Json> finished = side.wait_for(of_type("finished", run_id));
    ASSERT_TRUE(finished) << daemon->console();
    EXPECT_EQ((*finished)["outcome"]["ok"], true) << finished->dump();
    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->wait(), 0) << daemon->console();
  }
  ASSERT_TRUE(has_damaged_line(run_folder(run_id) + "/node-events.jsonl"))
      << "the full disk cut no line short: nothing of the fault was met";

  auto daemon = std::make_unique<Daemon>(
      home, std::vector<std::pair<std::string, std::string>>{{"VELMORA_WORKER", fake_worker()}});
  ServerSide side(*server_);
  ASSERT_TRUE(side.accept(2)) << daemon->console();
  std::optional<Json> hello = side.wait_for(of_type("hello"));
  ASSERT_TRUE(hello) << daemon->console();
  ASSERT_EQ((*hello)["runs"].size(), 1u) << hello->dump();
  EXPECT_EQ((*hello)["runs"][0]["finished"], true);
  side.send(welcome(
      Json::array({{{"run_id", run_id}, {"next_seq", before.size()}, {"finished", false}}})));
  std::optional<Json> finished = side.wait_for(of_type("finished", run_id));
  ASSERT_TRUE(finished) << daemon->console();
  EXPECT_EQ((*finished)["outcome"]["ok"], true) << finished->dump();
  EXPECT_EQ((*finished)["outcome"]["output"], "all said") << finished->dump();
  // The server's books: what it held, then what came after the restart, each batch going on
  // where they end (run_events checks that every event carries its place as its number).
  std::vector<Json> messages;
  for (const Json& e : before)
    messages.push_back({{"type", "event"},
                        {"run_id", run_id},
                        {"first_seq", e["seq"]},
                        {"events", Json::array({e})}});
  for (const Json& m : side.messages()) messages.push_back(m);
  const std::vector<Json> events = run_events(messages, run_id);
  ASSERT_FALSE(events.empty());
  std::set<std::string> texts;
  int ends = 0, lost = 0;
  for (const Json& e : events) {
    const std::string type = e.value("type", "");
    ends += type == "done" || type == "error";
    if (type == "text") {
      EXPECT_TRUE(texts.insert(e["text"].get<std::string>()).second) << e.dump();
    }
    if (type == "note" && e["text"].get<std::string>().starts_with("this event was lost")) ++lost;
  }
  EXPECT_EQ(ends, 1);
  EXPECT_EQ(events.back()["type"], "done") << events.back().dump();
  EXPECT_GT(lost, 0) << "the events held in memory only were found after the restart";
  EXPECT_LE(texts.size() + static_cast<std::size_t>(lost), kTexts + 4u);
  // Every text written after room returned reached the file, and the server.
  for (int i = kTexts / 2; i < kTexts; ++i)
    EXPECT_EQ(texts.count(std::to_string(i) + std::string(1000, 'x')), 1u) << i;
  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait(), 0) << daemon->console();
}

// A run that finished while the node's disk was full (its `done` held in memory only), and a
// node that then stops before the disk has room again: killed after the server was told the
// outcome (an answer longer than the room its receipt reserved, so kept nowhere on disk), or
// at the point between the run's `done` and its outcome. The restart reports the run finished, with
// its answer where the receipt's room could keep it and saying that it is lost where not, never an
// error, and numbers nothing after the `done` the server may hold.
TEST_F(NodeE2E, AFinishedRunStaysFinishedAfterARestartOnAFullDisk) {
  struct Case {
    const char* what;
    std::size_t answer_bytes;
    bool stop_before_outcome;  // else killed once the server has the outcome
  } cases[] = {
      {"a long answer, killed after the outcome went out", 64 * 1024, false},
      {"a long answer, stopped between the done and the outcome", 64 * 1024, true},
      {"a short answer, stopped between the done and the outcome", 1000, true},
  };
  int connections = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir home_dir;
    const std::string home = home_dir.path();
    testing::SmallDisk disk(home, "4m");
    if (!disk.why_not().empty()) GTEST_SKIP() << disk.why_not();
    {
      // This case's own home, with the settings of the fixture's.
      core::Settings settings;
      settings.server = server_->http_url();
      settings.credential = "cred-e2e";
      settings.server_key = public_key_;
      settings.ws_url = server_->ws_url();
      settings.node_id = "node-e2e";
      settings.slots = 2;
      ASSERT_TRUE(core::save_settings(home, settings));
    }
    const std::string run_id = "run-fin-000" + std::to_string(connections);
    const std::string answer(c.answer_bytes, 'y');
    Json spec = {{"id", "asker"}, {"approval", "ask"}, {"timeout_secs", 300}};
    const std::string task =
        script({{{"op", "ask"}, {"action", "shell"}, {"resource", "go"}},
                // More than the event file's last page has left: the full disk cuts its
                // line short, and the `done` after it is held in memory only.
                {{"op", "emit"}, {"event", {{"type", "text"}, {"text", std::string(8000, 'w')}}}},
                {{"op", "done"}, {"output", answer}, {"steps", 2}}});
    std::vector<std::pair<std::string, std::string>> env = {{"VELMORA_WORKER", fake_worker()}};
    if (c.stop_before_outcome) env.emplace_back("VELMORA_NODE_TEST_STOP_AT", "before-outcome");
    std::vector<Json> held;  // what the server holds when the node stops
    {
      auto daemon = std::make_unique<Daemon>(home, env);
      ServerSide side(*server_);
      ASSERT_TRUE(side.accept(++connections)) << daemon->console();
      ASSERT_TRUE(side.wait_for(of_type("hello")));
      side.send(welcome());
      side.send_text(side.signed_message("signed_job", job_payload(run_id, spec, task)));
      ASSERT_TRUE(side.wait_for(asked(run_id, "go"))) << daemon->console();
      ASSERT_TRUE(testing::fill_disk(home));
      side.send({{"type", "approve"}, {"run_id", run_id}, {"reply", "yes"}});
      if (c.stop_before_outcome) {
        EXPECT_EQ(daemon->wait(), -1) << daemon->console();
        EXPECT_NE(daemon->console().find("stopping hard at before-outcome"), std::string::npos)
            << daemon->console();
      } else {
        std::optional<Json> finished = side.wait_for(of_type("finished", run_id));
        ASSERT_TRUE(finished) << daemon->console();
        EXPECT_EQ((*finished)["outcome"]["output"], answer);
        daemon->kill_hard();
      }
      held = run_events(side.messages(), run_id);
    }
    // Still no room: the restart finds the run as the full disk left it.
    auto daemon = std::make_unique<Daemon>(
        home, std::vector<std::pair<std::string, std::string>>{{"VELMORA_WORKER", fake_worker()}});
    ServerSide side(*server_);
    ASSERT_TRUE(side.accept(++connections)) << daemon->console();
    std::optional<Json> hello = side.wait_for(of_type("hello"));
    ASSERT_TRUE(hello) << daemon->console();
    ASSERT_EQ((*hello)["runs"].size(), 1u) << hello->dump();
    EXPECT_EQ((*hello)["runs"][0]["finished"], true);
    side.send(welcome(
        Json::array({{{"run_id", run_id}, {"next_seq", held.size()}, {"finished", false}}})));
    std::optional<Json> finished = side.wait_for(of_type("finished", run_id));
    ASSERT_TRUE(finished) << daemon->console();
    const Json& outcome = (*finished)["outcome"];
    EXPECT_EQ(outcome["ok"], true) << outcome.dump();
    EXPECT_EQ(outcome["steps"], 2) << outcome.dump();
    if (c.answer_bytes < 2000) {
      EXPECT_EQ(outcome["output"], answer) << outcome.dump();
    } else {
      EXPECT_EQ(outcome["output"], "") << outcome.dump();
      EXPECT_EQ(outcome["error"],
                "the run finished, but its answer is lost: the node could not "
                "keep it on its disk")
          << outcome.dump();
    }
    // Only numbers the server did not hold went out; with what it held, one end: the done.
    std::vector<Json> messages;
    for (const Json& e : held)
      messages.push_back({{"type", "event"},
                          {"run_id", run_id},
                          {"first_seq", e["seq"]},
                          {"events", Json::array({e})}});
    for (const Json& m : side.messages()) {
      if (m.value("type", "") == "event" && m["run_id"] == run_id) {
        EXPECT_GE(m["first_seq"].get<std::size_t>(), held.size()) << m.dump();
      }
      messages.push_back(m);
    }
    const std::vector<Json> events = run_events(messages, run_id);
    ASSERT_FALSE(events.empty());
    int dones = 0, errors = 0;
    for (const Json& e : events) {
      dones += e["type"] == "done";
      errors += e["type"] == "error";
    }
    EXPECT_EQ(dones, 1);
    EXPECT_EQ(errors, 0);
    EXPECT_EQ(events.back()["type"], "done") << events.back().dump();
    EXPECT_EQ(events.back()["steps"], 2);
    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->wait(), 0) << daemon->console();
  }
}

// The messages connection `conn` brought after the first `seen`, waiting for at least one.
std::vector<Json> messages_after(FakeServer& server, int conn, std::size_t seen) {
  Json answer = server.command(
      {{"cmd", "ws_received"},
       {"conn", conn},
       {"count", seen + 1},
       {"from", seen},
       {"timeout", std::chrono::duration_cast<std::chrono::seconds>(kEventWait).count()}});
  std::vector<Json> out;
  for (const Json& text : answer["messages"])
    out.push_back(parse_json(text.get<std::string>()).value_or(Json()));
  return out;
}

// A server that stops reading while a worker writes far more than the daemon keeps in
// memory (and than the sockets hold): the daemon gives the link up, connects again, is told
// how far the server got, and sends the rest from its event file, every event once and in
// order.
TEST_F(NodeE2E, AfterAStallTheBacklogArrivesOnceInOrder) {
  write_settings(true);
  auto daemon = std::make_unique<Daemon>(
      home_.path(),
      std::vector<std::pair<std::string, std::string>>{{"VELMORA_WORKER", fake_worker()}});
  ServerSide side(*server_);
  ASSERT_TRUE(side.accept(1)) << daemon->console();
  ASSERT_TRUE(side.wait_for(of_type("hello")));
  side.send(welcome());
  constexpr std::size_t kTexts = 24000;  // of 1 kB each
  Json spec = {{"id", "chatty"}, {"approval", "auto"}, {"timeout_secs", 600}};
  const std::string task =
      script({{{"op", "flood"}, {"rate", 20000}, {"secs", 1.2}, {"text", std::string(1000, 'x')}},
              {{"op", "done"}, {"output", "said it all"}, {"steps", 1}}});
  const std::string run_id = "run-stall-0001";
  side.send_text(side.signed_message("signed_job", job_payload(run_id, spec, task)));
  server_->must({{"cmd", "ws_stop_reading"}, {"conn", side.connection()}});

  // The server's books: every event it took, in order; a batch must go on where they end.
  std::vector<Json> events;
  std::optional<Json> outcome;
  int gaps = 0, repeats = 0;
  auto take = [&](const Json& m) {
    if (m.value("run_id", "") != run_id) return;
    if (m.value("type", "") == "finished") outcome = m["outcome"];
    if (m.value("type", "") != "event") return;
    const std::size_t first = m["first_seq"];
    if (first > events.size()) {
      ++gaps;
      return;
    }
    for (std::size_t i = 0; i < m["events"].size(); ++i) {
      if (first + i < events.size()) {
        ++repeats;
      } else {
        events.push_back(m["events"][i]);
      }
    }
  };
  // The daemon ends the link once the server has taken nothing for its send time-out.
  ServerSide again(*server_);
  ASSERT_TRUE(again.accept(2)) << daemon->console();
  for (const Json& m : side.messages()) take(m);
  EXPECT_FALSE(outcome) << "the whole run went out before the stall";
  ASSERT_TRUE(again.wait_for(of_type("hello")));
  again.send(welcome(
      Json::array({{{"run_id", run_id}, {"next_seq", events.size()}, {"finished", false}}})));
  std::size_t seen = 0;
  while (!outcome) {
    std::vector<Json> batch = messages_after(*server_, again.connection(), seen);
    ASSERT_FALSE(batch.empty()) << "nothing more from the daemon\n" << daemon->console();
    seen += batch.size();
    for (const Json& m : batch) take(m);
  }
  again.send(
      {{"type", "ack"}, {"run_id", run_id}, {"next_seq", events.size()}, {"finished", true}});
  EXPECT_EQ((*outcome)["ok"], true) << outcome->dump();
  EXPECT_EQ(gaps, 0);
  EXPECT_EQ(repeats, 0);
  std::size_t texts = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    ASSERT_EQ(events[i]["seq"], i);
    texts += events[i]["type"] == "text";
  }
  EXPECT_EQ(texts, kTexts);
  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait(), 0) << daemon->console();
}

// SIGTERM (a service manager), SIGINT (Ctrl-C) and SIGHUP (the terminal of a login that
// closed) all stop the daemon cleanly: its runs are cancelled and their outcomes kept.
TEST_F(NodeE2E, StoppingCancelsRunsAndKeepsTheirOutcome) {
  write_settings(true);
  const int signals[] = {SIGTERM, SIGHUP, SIGINT};
  int connection = 0;
  for (int sig : signals) {
    auto daemon = std::make_unique<Daemon>(
        home_.path(),
        std::vector<std::pair<std::string, std::string>>{{"VELMORA_WORKER", fake_worker()}});
    ServerSide side(*server_);
    ASSERT_TRUE(side.accept(++connection)) << daemon->console();
    ASSERT_TRUE(side.wait_for(of_type("hello")));
    side.send(welcome());
    const std::string run_id = "run-stop-000" + std::to_string(connection);
    Json spec = {{"id", "sleeper"}, {"approval", "auto"}};
    side.send_text(side.signed_message(
        "signed_job", job_payload(run_id, spec, script({{{"op", "sleep"}, {"secs", 60}}}))));
    ASSERT_TRUE(side.wait_for([&](const Json& m) {
      return m.value("type", "") == "event" && m["run_id"] == run_id &&
             m["events"].dump().find("\"session\"") != std::string::npos;
    })) << daemon->console();
    daemon->signal(sig);
    EXPECT_EQ(daemon->wait(), 0) << strsignal(sig) << "\n" << daemon->console();
    EXPECT_NE(daemon->console().find("stopping"), std::string::npos) << daemon->console();
    Result<std::string> saved = read_file(run_folder(run_id) + "/node-outcome.json");
    ASSERT_TRUE(saved) << strsignal(sig) << "\n" << daemon->console();
    EXPECT_EQ(Json::parse(*saved)["cancelled"], true) << *saved;
  }
}

// A second daemon on a home that one already runs on leaves at once with one line naming
// the home and the running daemon, also once the home's lock file was deleted under the
// first; the first goes on undisturbed.
TEST_F(NodeE2E, TwoDaemonsOnOneHome) {
  write_settings(true);
  const std::vector<std::pair<std::string, std::string>> env = {{"VELMORA_WORKER", fake_worker()}};
  auto first = std::make_unique<Daemon>(home_.path(), env);
  ServerSide side(*server_);
  ASSERT_TRUE(side.accept(1)) << first->console();
  ASSERT_TRUE(side.wait_for(of_type("hello")));
  side.send(welcome());
  const pid_t first_pid = first->pid();

  auto second = std::make_unique<Daemon>(home_.path(), env);
  EXPECT_EQ(second->wait(), 1) << second->console();
  const std::string line = "error: another velmora-node is already running on the home " +
                           home_.path() + " (pid " + std::to_string(first_pid) + ")";
  const std::string told = second->console();
  EXPECT_NE(told.find(line), std::string::npos) << told;
  EXPECT_EQ(std::count(told.begin(), told.end(), '\n'), 1) << told;

  // Its lock file deleted while it runs, the first still holds the home: a second daemon
  // still leaves at once, and the first makes the file again.
  ASSERT_TRUE(fs::remove(home_.file("daemon.lock")));
  auto fourth = std::make_unique<Daemon>(home_.path(), env);
  EXPECT_EQ(fourth->wait(), 1) << fourth->console();
  EXPECT_NE(fourth->console().find("error: another velmora-node is already running on the home " +
                                   home_.path()),
            std::string::npos)
      << fourth->console();
  ASSERT_TRUE(
      first->wait_console("daemon.lock was removed while this daemon ran; it is made again"))
      << first->console();
  EXPECT_TRUE(platform::instance_lock_held(home_.file("daemon.lock")));
  Result<std::string> named = read_file(home_.file("daemon.lock"));
  ASSERT_TRUE(named);
  EXPECT_EQ(*named, std::to_string(first_pid) + "\n");

  // The first still runs jobs.
  Json spec = {{"id", "quick"}, {"approval", "auto"}};
  side.send_text(side.signed_message(
      "signed_job",
      job_payload("run-home-0001", spec, script({{{"op", "done"}, {"output", "ok"}}}))));
  ASSERT_TRUE(side.wait_for(of_type("finished", "run-home-0001"))) << first->console();
  EXPECT_TRUE(first->running());
  first->signal(SIGTERM);
  EXPECT_EQ(first->wait(), 0) << first->console();
  // Once it is gone, the home is free again.
  auto third = std::make_unique<Daemon>(home_.path(), env);
  ServerSide again(*server_);
  EXPECT_TRUE(again.accept(2)) << third->console();
  third->signal(SIGTERM);
  EXPECT_EQ(third->wait(), 0) << third->console();
}

// The line that follows the connection names the address in use: the saved gateway, which
// goes first, not a --server address that was not used.
TEST_F(NodeE2E, TheConnectedLineNamesTheAddressInUse) {
  write_settings(true);
  auto daemon = std::make_unique<Daemon>(
      home_.path(),
      std::vector<std::pair<std::string, std::string>>{{"VELMORA_WORKER", worker_path()}},
      std::vector<std::string>{"--server", "http://127.0.0.1:1"});
  ServerSide side(*server_);
  ASSERT_TRUE(side.accept(1)) << daemon->console();
  ASSERT_TRUE(side.wait_for(of_type("hello")));
  side.send(welcome());
  // The daemon's own line says it is connected: a loaded machine may take its time.
  ASSERT_TRUE(daemon->wait_console("connected to the server")) << daemon->console();
  const std::string console = daemon->console();
  EXPECT_NE(console.find("connecting to " + server_->ws_url() + " as 'node-e2e'"),
            std::string::npos)
      << console;
  EXPECT_EQ(console.find("127.0.0.1:1 "), std::string::npos) << console;
  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait(), 0) << daemon->console();
}

// The supervisor's daemon ends with the supervisor, and ends cleanly: a killed supervisor
// leaves no daemon on the home (the window's Start would otherwise start a second one),
// and the daemon's run is cancelled with its outcome kept.
TEST_F(NodeE2E, AKilledSupervisorTakesItsDaemonAlong) {
  write_settings(true);
  platform::ProcessSpec spec;
  spec.argv = {std::string(VELMORA_PROGRAM_DIR) + "/velmora-node-app", "--background"};
  spec.clear_environment = true;
  const char* path = ::getenv("PATH");
  spec.set_environment = {
      {"PATH", path ? path : "/usr/bin:/bin"}, {"HOME", home_.path()},
      {"VELMORA_NODE_HOME", home_.path()},     {"VELMORA_NODE_PROGRAM", node_path()},
      {"VELMORA_WORKER", fake_worker()},       {"VELMORA_NODE_LOG", "debug"}};
  spec.stdin_mode = platform::Stream::kNull;
  spec.stdout_mode = platform::Stream::kNull;
  spec.stderr_mode = platform::Stream::kNull;
  Result<platform::Child> supervisor = platform::spawn_process(spec);
  ASSERT_TRUE(supervisor) << supervisor.error();
  auto log = [&] {
    Result<std::string> text = read_file(home_.file("node.log"));
    return text ? *text : std::string();
  };
  ServerSide side(*server_);
  ASSERT_TRUE(side.accept(1)) << log();
  ASSERT_TRUE(side.wait_for(of_type("hello")));
  side.send(welcome());
  Json spec_json = {{"id", "sleeper"}, {"approval", "auto"}};
  side.send_text(side.signed_message(
      "signed_job",
      job_payload("run-orph-0001", spec_json, script({{{"op", "sleep"}, {"secs", 60}}}))));
  ASSERT_TRUE(side.wait_for([](const Json& m) {
    return m.value("type", "") == "event" && m["run_id"] == "run-orph-0001" &&
           m["events"].dump().find("\"session\"") != std::string::npos;
  })) << log();
  Result<std::string> holder = read_file(home_.file("daemon.lock"));
  ASSERT_TRUE(holder && !holder->empty()) << log();
  const pid_t daemon = static_cast<pid_t>(std::stol(*holder));
  ASSERT_TRUE(platform::process_alive(daemon));

  ::kill(supervisor->pid, SIGKILL);
  ASSERT_TRUE(platform::wait_exit(supervisor->pid, kEventWait));
  (void)eventually([&] { return !platform::process_alive(daemon); });
  EXPECT_FALSE(platform::process_alive(daemon)) << "the daemon outlived its supervisor\n" << log();
  Result<std::string> saved = read_file(run_folder("run-orph-0001") + "/node-outcome.json");
  ASSERT_TRUE(saved) << log();
  EXPECT_EQ(Json::parse(*saved)["cancelled"], true) << *saved;
  if (platform::process_alive(daemon)) platform::kill_process_tree(daemon, false);
}

INSTANTIATE_TEST_SUITE_P(Links, NodeLinks, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "WebSocket" : "LongPoll"; });

TEST_F(NodeE2E, SignedToolCallsGetExactlyOneAnswerEach) {
  write_settings(true);
  auto daemon = start_daemon();
  ServerSide side(*server_);
  ASSERT_TRUE(side.accept(1));
  ASSERT_TRUE(side.wait_for(of_type("hello")));
  side.send(welcome());
  const std::string peers = std::string(VELMORA_SOURCE_DIR) + "/tests/peers";
  Json servers = {
      {"fake",
       {{"command", "/usr/bin/python3"}, {"args", {peers + "/mcp_fake_stdio.py", "plain"}}}}};
  auto call = [&](const std::string& id, const std::string& kind, Json extra) {
    Json payload = {{"call_id", id},
                    {"node_id", "node-e2e"},
                    {"expires_at", static_cast<std::uint64_t>(::time(nullptr)) + 600},
                    {"kind", kind},
                    {"timeout_secs", 30}};
    payload.update(extra);
    side.send_text(side.signed_message("signed_tool", payload));
  };
  call("call-cmd-0001", "command", {{"command", "echo hello; echo oops >&2"}});
  call("call-mcp-0002", "mcp",
       {{"mcp",
         {{"mcpServers", servers},
          {"call", {{"server", "fake"}, {"tool", "echo"}, {"args", {{"x", 1}}}}}}}});
  call("call-chk-0003", "mcp_check", {{"mcp", {{"mcpServers", servers}}}});
  call("call-odd-0004", "Command", {{"command", "true"}});

  std::map<std::string, Json> answers;
  ASSERT_TRUE(side.wait_for([&](const Json&) {
    answers.clear();
    for (const Json& m : side.messages()) {
      if (m.value("type", "") != "tool_result") continue;
      EXPECT_EQ(answers.count(m["call_id"]), 0u) << "two answers for " << m["call_id"];
      answers[m["call_id"]] = m;
    }
    return answers.size() == 4;
  })) << daemon->console();
  EXPECT_EQ(answers["call-cmd-0001"]["ok"], true);
  EXPECT_EQ(answers["call-cmd-0001"]["text"], "hello\n\n[stderr]\noops\n");
  EXPECT_EQ(answers["call-mcp-0002"]["ok"], true) << answers["call-mcp-0002"].dump();
  EXPECT_EQ(answers["call-chk-0003"]["ok"], true) << answers["call-chk-0003"].dump();
  EXPECT_TRUE(
      Json::parse(answers["call-chk-0003"]["text"].get<std::string>())["servers"].is_array());
  EXPECT_EQ(answers["call-odd-0004"]["ok"], false);
  EXPECT_EQ(answers["call-odd-0004"]["text"], "this node cannot run tool calls of kind 'Command'");

  // The same signed call again is refused as a replay.
  call("call-cmd-0001", "command", {{"command", "echo hello; echo oops >&2"}});
  std::optional<Json> replay = side.wait_for([](const Json& m) {
    return m.value("type", "") == "tool_result" && m["text"] == "refused: already seen";
  });
  EXPECT_TRUE(replay);
  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait(), 0);
}

TEST_F(NodeE2E, ToolCallsCanBeSwitchedOff) {
  write_settings(true);
  auto daemon = start_daemon({{"VELMORA_NODE_ALLOW_TOOLS", "0"}});
  ServerSide side(*server_);
  ASSERT_TRUE(side.accept(1));
  ASSERT_TRUE(side.wait_for(of_type("hello")));
  side.send(welcome());
  Json payload = {{"call_id", "call-off-0001"},
                  {"node_id", "node-e2e"},
                  {"expires_at", static_cast<std::uint64_t>(::time(nullptr)) + 600},
                  {"kind", "command"},
                  {"command", "touch should-not-exist"},
                  {"timeout_secs", 5}};
  side.send_text(side.signed_message("signed_tool", payload));
  std::optional<Json> answer = side.wait_for(of_type("tool_result"));
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["ok"], false);
  EXPECT_EQ((*answer)["text"], "this node does not accept tool calls");
  EXPECT_FALSE(fs::exists(home_.file("tool-workspaces/should-not-exist")));
  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait(), 0);
}

// What the server side of the restart test knows of each run.
struct ServerRun {
  std::string job;  // the signed message, re-dispatched while the run has no outcome
  std::vector<Json> events;
  std::optional<Json> outcome;
  bool confirmed = false;
};

// What the server found wrong over the whole loop.
struct Tally {
  int gaps = 0;            // a batch began after the end of what the server had
  int changed_events = 0;  // a re-sent event differed from the one first received
  int contradicted = 0;    // a second outcome differed from the first
};

// Takes one message into the server's books: batches must continue where the server is
// (overlaps must repeat the same events), outcomes are kept and confirmed.
void take_message(std::map<std::string, ServerRun>& runs, const Json& m, ServerSide& side,
                  Tally& tally) {
  const std::string type = m.value("type", "");
  if (type == "event") {
    ServerRun& run = runs[m["run_id"]];
    const std::size_t first = m["first_seq"];
    if (first > run.events.size()) {
      ++tally.gaps;
      ADD_FAILURE() << "events of " << m["run_id"] << " skipped a gap";
      return;
    }
    for (std::size_t i = 0; i < m["events"].size(); ++i) {
      if (first + i < run.events.size()) {
        if (run.events[first + i] != m["events"][i]) {
          ++tally.changed_events;
          ADD_FAILURE() << "a re-sent event of " << m["run_id"] << " changed";
        }
      } else {
        run.events.push_back(m["events"][i]);
      }
    }
  } else if (type == "finished") {
    ServerRun& run = runs[m["run_id"]];
    if (run.outcome && *run.outcome != m["outcome"]) {
      ++tally.contradicted;
      ADD_FAILURE() << "a second, different outcome for " << m["run_id"] << ": "
                    << run.outcome->dump() << " then " << m["outcome"].dump();
      return;
    }
    run.outcome = m["outcome"];
    // The daemon may already be gone (killed); then the next welcome confirms the run.
    if (side.try_send({{"type", "ack"},
                       {"run_id", m["run_id"]},
                       {"next_seq", run.events.size()},
                       {"finished", true}})) {
      run.confirmed = true;
    }
  }
}

// Where a round's daemon dies. The first two are hard kills from outside at an event of the
// run (not at a time, so a slow machine moves them along with the run); the others are
// points the daemon stops at by itself (VELMORA_NODE_TEST_STOP_AT), exactly there. The
// restart's point comes right after a run was killed while working: the next daemon stops
// between that run's closing error line and its outcome, before it connects. The last stops
// a run whose worker said `done` (the event written and sent) before its outcome.
enum class KillAt {
  after_end,
  while_working,
  in_restart,
  after_receipt,
  after_remember,
  before_launch,
  in_cleanup,
  after_done
};
constexpr KillAt kKillKinds[] = {
    KillAt::after_end,      KillAt::while_working, KillAt::in_restart, KillAt::after_receipt,
    KillAt::after_remember, KillAt::before_launch, KillAt::in_cleanup, KillAt::after_done};

const char* stop_point_of(KillAt kind) {
  switch (kind) {
    case KillAt::in_restart:
      return "before-restart-outcome";
    case KillAt::after_receipt:
      return "after-receipt";
    case KillAt::after_remember:
      return "after-remember";
    case KillAt::before_launch:
      return "before-launch";
    case KillAt::in_cleanup:
      return "in-cleanup";
    case KillAt::after_done:
      return "before-outcome";
    default:
      return nullptr;
  }
}

// The number of kills: 32 by default (four of each kind); VELMORA_E2E_KILLS asks for more.
int kill_rounds() {
  const char* wanted = ::getenv("VELMORA_E2E_KILLS");
  const int n = wanted ? std::atoi(wanted) : 0;
  return n > 0 ? std::min(n, 600) : 4 * static_cast<int>(std::size(kKillKinds));
}

// The files of the home (its folders included) with the names of an atomic write's
// temporary: what a killed write leaves until a start removes it.
std::vector<std::string> temporary_files(const std::string& home) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(home)) {
    const std::string name = entry.path().filename().string();
    const bool dotted = name.size() > 5 && name.front() == '.' && name.ends_with(".tmp");
    if (entry.is_regular_file() && (dotted || is_atomic_write_temp(name)))
      found.push_back(entry.path().string());
  }
  return found;
}

TEST_F(NodeE2E, KilledAtRandomPointsNothingIsLost) {
  write_settings(true, 4);
  std::map<std::string, ServerRun> runs;
  std::vector<std::string> sent_jobs;
  Tally tally;
  std::map<KillAt, int> kills_of;
  std::mt19937 random(20261213);
  Json spec = {{"id", "steady"}, {"approval", "auto"}, {"timeout_secs", 60}};
  std::vector<Json> steps;
  for (int i = 0; i < 15; ++i) {
    steps.push_back(
        {{"op", "emit"}, {"event", {{"type", "text"}, {"text", "piece " + std::to_string(i)}}}});
    steps.push_back({{"op", "sleep"}, {"secs", 0.03}});
  }
  steps.push_back({{"op", "done"}, {"output", "all done"}, {"steps", 1}});
  const std::string task = script(steps);

  const int kills = kill_rounds();
  int connections = 0;
  for (int round = 0; round <= kills; ++round) {
    KillAt kind = kKillKinds[round % std::size(kKillKinds)];
    std::vector<std::pair<std::string, std::string>> env = {{"VELMORA_WORKER", fake_worker()}};
    const char* point = round < kills ? stop_point_of(kind) : nullptr;
    if (point) env.emplace_back("VELMORA_NODE_TEST_STOP_AT", point);
    // What a write killed in the home's own files leaves (the names the kills of a loop
    // left before): the start that follows removes them.
    for (const char* name :
         {"seen-calls.jsonl.2147483646.1.tmp", "seen-runs.jsonl.2147483646.0.tmp"})
      ASSERT_TRUE(write_file_atomic(home_.file(name), "{}"));
    auto daemon = std::make_unique<Daemon>(home_.path(), env);
    ServerSide side(*server_);
    if (kind == KillAt::in_restart && point) {
      // Stops before it connects when a run waits for its closing; one that finds none (its
      // run ended before the kill) connects, and the round goes on as one after the end.
      bool connected = false;
      const auto give_up = std::chrono::steady_clock::now() + kEventWait;
      while (daemon->running() && std::chrono::steady_clock::now() < give_up) {
        if ((connected = side.accept(connections + 1, 0s))) break;
        daemon->wait(20ms);
      }
      if (!connected) {
        EXPECT_FALSE(daemon->running()) << daemon->console();
        EXPECT_NE(daemon->console().find(std::string("stopping hard at ") + point),
                  std::string::npos)
            << daemon->console();
        daemon->kill_hard();
        ++kills_of[kind];
        continue;
      }
      kind = KillAt::after_end;
    }
    ASSERT_TRUE(side.accept(++connections)) << daemon->console();
    std::optional<Json> hello = side.wait_for(of_type("hello"));
    ASSERT_TRUE(hello) << daemon->console();
    // The welcome tells the node how far the server got with each run it still holds. A
    // run that the server has the end of, and of which the node holds just as many events,
    // is confirmed; any other is asked for from where the server is, so that a changed
    // report after a restart reaches the server and is caught.
    Json acks = Json::array();
    std::set<std::string> held;
    for (const Json& entry : (*hello)["runs"]) {
      const std::string id = entry["run_id"];
      held.insert(id);
      ServerRun& run = runs[id];
      const bool done = run.outcome.has_value() && entry["finished"] == true &&
                        entry["events"] == run.events.size();
      acks.push_back({{"run_id", id}, {"next_seq", run.events.size()}, {"finished", done}});
      if (done) run.confirmed = true;
    }
    side.send(welcome(acks));
    // Like a server that lost track, every run without an outcome is dispatched again (the
    // same signed message): one the node holds must answer with its report, one it never
    // received must run. A stop point may end the daemon at any of these jobs, so a send
    // can meet a closed link: what it did not deliver goes again next round.
    for (const std::string& id : sent_jobs) {
      if (!runs[id].outcome) (void)side.try_send_text(runs[id].job);
    }
    if (round < kills) {
      const std::string run_id = "run-rs-" + std::to_string(round);
      sent_jobs.push_back(run_id);
      runs[run_id].job = side.signed_message("signed_job", job_payload(run_id, spec, task));
      (void)side.try_send_text(runs[run_id].job);
    }

    std::size_t seen = 0;
    auto drain = [&] {
      std::vector<Json> all = side.messages();
      for (; seen < all.size(); ++seen) take_message(runs, all[seen], side, tally);
    };
    if (round < kills) {
      const std::string run_id = sent_jobs.back();
      const auto give_up = std::chrono::steady_clock::now() + kEventWait;
      if (point) {
        // The daemon ends itself at its point; until then the server answers as usual.
        while (daemon->running() && std::chrono::steady_clock::now() < give_up) {
          drain();
          daemon->wait(20ms);
        }
        EXPECT_FALSE(daemon->running()) << "never reached " << point << "\n" << daemon->console();
        EXPECT_NE(daemon->console().find(std::string("stopping hard at ") + point),
                  std::string::npos)
            << daemon->console();
      } else {
        const std::size_t events_before_kill =
            std::uniform_int_distribution<std::size_t>(1, 15)(random);
        auto reached = [&] {
          const ServerRun& run = runs[run_id];
          return run.outcome.has_value() ||
                 (kind == KillAt::while_working && run.events.size() >= events_before_kill);
        };
        while (!reached() && std::chrono::steady_clock::now() < give_up) {
          drain();
          std::this_thread::sleep_for(10ms);
        }
      }
      daemon->kill_hard();
      drain();
      ++kills_of[kind];
      continue;
    }
    // The last daemon lives until the server has everything.
    const auto deadline = std::chrono::steady_clock::now() + kEventWait;
    auto complete = [&] {
      for (const std::string& id : sent_jobs) {
        if (!runs[id].confirmed) return false;
      }
      return true;
    };
    while (!complete() && std::chrono::steady_clock::now() < deadline) {
      drain();
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(complete()) << daemon->console();
    // The last confirmations take effect before the daemon is stopped.
    auto files_left = [&] {
      for (const auto& entry : fs::directory_iterator(home_.file("runs"))) {
        if (fs::exists(entry.path() / "node-events.jsonl")) return true;
      }
      return false;
    };
    EXPECT_TRUE(eventually([&] { return !files_left(); }));
    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->wait(), 0);
    drain();
  }

  int finished_ok = 0, interrupted = 0, never_started = 0, outcomes_lost = 0, events_lost = 0;
  int repeated_ends = 0, two_terminal = 0, finished_reported_failed = 0;
  for (const std::string& id : sent_jobs) {
    const ServerRun& run = runs[id];
    if (!run.outcome) {
      ++outcomes_lost;
      ADD_FAILURE() << id << " has no outcome";
      continue;
    }
    // The node's own end of a run (a refusal, a restart's close) is an error without "ts":
    // one at most.
    int ends = 0;
    for (const Json& event : run.events)
      ends += event.value("type", "") == "error" && !event.contains("ts");
    if (ends > 1) {
      ++repeated_ends;
      ADD_FAILURE() << id << " was ended " << ends << " times";
    }
    // The worker's `done` and every error end a run: one of them at most.
    int terminal = 0;
    bool said_done = false;
    for (const Json& event : run.events) {
      const std::string type = event.value("type", "");
      terminal += type == "done" || type == "error";
      said_done = said_done || type == "done";
    }
    if (terminal > 1) {
      ++two_terminal;
      ADD_FAILURE() << id << " has " << terminal << " terminal events";
    }
    const bool ok = (*run.outcome)["ok"] == true;
    if (said_done && !ok) {
      ++finished_reported_failed;
      ADD_FAILURE() << id << " finished but was reported failed: " << run.outcome->dump();
    }
    const std::string error = (*run.outcome)["error"];
    if (ok) {
      ++finished_ok;
    } else if (error.rfind("the node stopped before this run started", 0) == 0) {
      ++never_started;
    } else {
      ++interrupted;
    }
    if (run.events.empty()) {
      ++events_lost;
      ADD_FAILURE() << id << " has no events";
      continue;
    }
    for (std::size_t i = 0; i < run.events.size(); ++i) EXPECT_EQ(run.events[i]["seq"], i) << id;
    const Json& last = run.events.back();
    if (ok) {
      // A run that ended well has every piece its worker wrote, then its end.
      int pieces = 0;
      for (const Json& event : run.events) pieces += event.value("type", "") == "text";
      if (pieces != 15 || last["type"] != "done") {
        events_lost += 15 - std::min(pieces, 15) + (last["type"] != "done");
        ADD_FAILURE() << id << " has " << pieces << " of 15 pieces, last " << last.dump();
      }
      EXPECT_EQ((*run.outcome)["output"], "all done");
    } else if (last["type"] != "error" || last["message"] != error) {
      ++events_lost;
      ADD_FAILURE() << id << " does not end with its error: " << last.dump();
    }
  }
  const std::vector<std::string> temporaries = temporary_files(home_.path());
  for (const std::string& path : temporaries) ADD_FAILURE() << "left in the home: " << path;
  std::printf(
      "kill loop: %d kills (after the end %d, while working %d, between a restart's "
      "closing line and its outcome %d, after the receipt %d, after the replay record "
      "%d, before the launch %d, in the clean-up %d, between the done and the outcome "
      "%d); %zu runs: %d finished OK, %d interrupted, %d never started; "
      "runs unanswered %d, outcomes contradicted %d, repeated terminal events %d, "
      "runs with two terminal events %d, finished runs reported failed %d, "
      "temporary files left %zu, events lost %d, gaps %d, changed events %d\n",
      kills, kills_of[KillAt::after_end], kills_of[KillAt::while_working],
      kills_of[KillAt::in_restart], kills_of[KillAt::after_receipt],
      kills_of[KillAt::after_remember], kills_of[KillAt::before_launch],
      kills_of[KillAt::in_cleanup], kills_of[KillAt::after_done], sent_jobs.size(), finished_ok,
      interrupted, never_started, outcomes_lost, tally.contradicted, repeated_ends, two_terminal,
      finished_reported_failed, temporaries.size(), events_lost, tally.gaps, tally.changed_events);
  EXPECT_EQ(outcomes_lost, 0);
  EXPECT_EQ(tally.contradicted, 0);
  EXPECT_EQ(repeated_ends, 0);
  EXPECT_EQ(two_terminal, 0);
  EXPECT_EQ(finished_reported_failed, 0);
  // The restart's stop points were met, not only planned.
  EXPECT_GT(kills_of[KillAt::in_restart], 0);
  EXPECT_GT(kills_of[KillAt::after_done], 0);
  EXPECT_EQ(events_lost + tally.gaps + tally.changed_events, 0);
  // The kills met runs while working, after their end and before they started.
  EXPECT_GT(finished_ok, 0);
  EXPECT_GT(interrupted, 0);
  EXPECT_GT(never_started, 0);
  // Everything confirmed: no run file is left behind, and the trash is empty.
  for (const auto& entry : fs::directory_iterator(home_.file("runs"))) {
    EXPECT_FALSE(fs::exists(entry.path() / "node-events.jsonl")) << entry.path();
  }
  if (fs::exists(home_.file("trash"))) {
    EXPECT_TRUE(fs::is_empty(home_.file("trash")));
  }
}

}  // namespace
}  // namespace velmora::test

namespace velmora::test {
namespace {

std::optional<pid_t> pid_in(const std::string& path) {
  Result<std::string> text = read_file(path);
  if (!text || text->empty()) return std::nullopt;
  std::optional<Json> parsed = parse_json(*text);
  if (parsed && parsed->is_object()) return (*parsed)["pid"].get<pid_t>();
  return static_cast<pid_t>(std::stol(*text));
}

// Nothing a run started outlives it: a descendant left behind by a worker that ended well,
// whether it stayed in the worker's session or left it, is gone when the run is reported.
TEST_F(NodeE2E, DescendantsOfARunEndWithIt) {
  write_settings(true);
  auto daemon = std::make_unique<Daemon>(
      home_.path(),
      std::vector<std::pair<std::string, std::string>>{{"VELMORA_WORKER", fake_worker()}});
  ServerSide side(*server_);
  ASSERT_TRUE(side.accept(1)) << daemon->console();
  ASSERT_TRUE(side.wait_for(of_type("hello")));
  side.send(welcome());
  struct Case {
    std::string run_id;
    bool setsid;
  } cases[] = {{"run-orphan-0001", true}, {"run-orphan-0002", false}};
  Json spec = {{"id", "spawner"}, {"approval", "auto"}};
  for (const Case& c : cases) {
    const std::string pidfile = seen_.file(c.run_id + ".pid");
    side.send_text(side.signed_message(
        "signed_job",
        job_payload(
            c.run_id, spec,
            script({{{"op", "spawn"}, {"secs", 123}, {"setsid", c.setsid}, {"pidfile", pidfile}},
                    {{"op", "done"}, {"output", "left one behind"}}}))));
    std::optional<Json> finished = side.wait_for(of_type("finished", c.run_id));
    ASSERT_TRUE(finished) << daemon->console();
    EXPECT_EQ((*finished)["outcome"]["ok"], true) << (*finished).dump();
    std::optional<pid_t> orphan = pid_in(pidfile);
    ASSERT_TRUE(orphan) << c.run_id;
    EXPECT_FALSE(platform::process_alive(*orphan)) << c.run_id << " left process " << *orphan;
  }
  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait(), 0) << daemon->console();
}

// After a hard kill of the daemon, the run's worker and what it started are gone by the
// time the restarted daemon reports the run as interrupted.
TEST_F(NodeE2E, AfterAHardKillTheOldWorkerIsGoneBeforeTheRunIsReported) {
  write_settings(true);
  std::vector<std::pair<std::string, std::string>> env = {{"VELMORA_WORKER", fake_worker()}};
  auto daemon = std::make_unique<Daemon>(home_.path(), env);
  ServerSide first(*server_);
  ASSERT_TRUE(first.accept(1)) << daemon->console();
  ASSERT_TRUE(first.wait_for(of_type("hello")));
  first.send(welcome());
  const std::string worker_file = seen_.file("worker.json");
  const std::string orphan_file = seen_.file("orphan.pid");
  Json spec = {{"id", "stayer"}, {"approval", "auto"}, {"timeout_secs", 300}};
  first.send_text(first.signed_message(
      "signed_job",
      job_payload(
          "run-stale-0001", spec,
          script({{{"op", "dump"}, {"file", worker_file}},
                  {{"op", "spawn"}, {"secs", 123}, {"setsid", true}, {"pidfile", orphan_file}},
                  {{"op", "sleep"}, {"secs", 120}}}))));
  ASSERT_TRUE(first.wait_for([](const Json& m) {
    return m.value("type", "") == "event" && m["run_id"] == "run-stale-0001" &&
           m["events"].dump().find("grandchild") != std::string::npos;
  })) << daemon->console();
  std::optional<pid_t> worker = pid_in(worker_file);
  std::optional<pid_t> orphan = pid_in(orphan_file);
  ASSERT_TRUE(worker && orphan);
  daemon->kill_hard();

  daemon = std::make_unique<Daemon>(home_.path(), env);
  ServerSide second(*server_);
  ASSERT_TRUE(second.accept(2)) << daemon->console();
  std::optional<Json> hello = second.wait_for(of_type("hello"));
  ASSERT_TRUE(hello) << daemon->console();
  EXPECT_FALSE(platform::process_alive(*worker)) << "the old worker still runs";
  EXPECT_FALSE(platform::process_alive(*orphan)) << "the old worker's descendant still runs";
  second.send(welcome());
  std::optional<Json> finished = second.wait_for(of_type("finished", "run-stale-0001"));
  ASSERT_TRUE(finished) << daemon->console();
  EXPECT_EQ((*finished)["outcome"]["error"],
            "the node restarted while this run was active; its work may be incomplete");
  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait(), 0) << daemon->console();
}

// A captured signed job replayed after the run was confirmed and the daemon restarted
// runs nothing and gets nothing sent under its id.
TEST_F(NodeE2E, AReplayAfterARestartIsIgnored) {
  write_settings(true);
  std::vector<std::pair<std::string, std::string>> env = {{"VELMORA_WORKER", fake_worker()}};
  Json spec = {{"id", "once"}, {"approval", "auto"}};
  const std::string marker = seen_.file("ran.txt");
  const std::string captured = [&] {
    ServerSide signer(*server_);
    return signer.signed_message(
        "signed_job", job_payload("run-replay-0001", spec,
                                  script({{{"op", "write"}, {"file", marker}, {"text", "x"}},
                                          {{"op", "done"}, {"output", "once"}}})));
  }();
  {
    auto daemon = std::make_unique<Daemon>(home_.path(), env);
    ServerSide side(*server_);
    ASSERT_TRUE(side.accept(1)) << daemon->console();
    ASSERT_TRUE(side.wait_for(of_type("hello")));
    side.send(welcome());
    side.send_text(captured);
    std::optional<Json> finished = side.wait_for(of_type("finished", "run-replay-0001"));
    ASSERT_TRUE(finished) << daemon->console();
    EXPECT_EQ((*finished)["outcome"]["ok"], true);
    EXPECT_TRUE(fs::exists(marker)) << "the job did not run";
    side.send(
        {{"type", "ack"}, {"run_id", "run-replay-0001"}, {"next_seq", 99}, {"finished", true}});
    (void)eventually([&] { return !fs::exists(run_folder("run-replay-0001")); });
    EXPECT_FALSE(fs::exists(run_folder("run-replay-0001"))) << "the confirmed run's folder stays";
    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->wait(), 0) << daemon->console();
  }
  fs::remove(marker);
  auto daemon = std::make_unique<Daemon>(home_.path(), env);
  ServerSide side(*server_);
  ASSERT_TRUE(side.accept(2)) << daemon->console();
  ASSERT_TRUE(side.wait_for(of_type("hello")));
  side.send(welcome());
  side.send_text(captured);
  // A later job that is answered shows the replay was taken (messages are handled in order).
  side.send_text(side.signed_message(
      "signed_job",
      job_payload("run-replay-0002", spec, script({{{"op", "done"}, {"output", "b"}}}))));
  ASSERT_TRUE(side.wait_for(of_type("finished", "run-replay-0002"))) << daemon->console();
  for (const Json& m : side.messages())
    EXPECT_NE(m.value("run_id", ""), "run-replay-0001") << m.dump();
  EXPECT_FALSE(fs::exists(marker)) << "the replayed job ran again";
  EXPECT_NE(daemon->console().find("ignored a replayed job"), std::string::npos)
      << daemon->console();
  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait(), 0) << daemon->console();
}

}  // namespace
}  // namespace velmora::test
