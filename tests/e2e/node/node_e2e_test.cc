// velmora-node run end to end: the fake server on one side, the real worker and the fake
// model provider on the other.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "../../peers/fake_provider.h"
#include "base/file_io.h"
#include "core/settings.h"
#include "platform/process.h"
#include "e2e/node/daemon_driver.h"
#include "support/temp_dir.h"

namespace velmora::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Json welcome(Json acks = Json::array(), Json forget = Json::array()) {
  return {{"type", "welcome"}, {"session_id", "s1"}, {"heartbeat_ms", 30000}, {"min_version", 1},
          {"max_version", 1},  {"acks", acks},      {"forget", forget}};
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
                 {{"id", "fake"}, {"kind", "anthropic"}, {"base_url", provider_.url()},
                  {"api_key", "key-1"}, {"stream", "on"}}}};
    return {{"job", job},
            {"node_id", "node-e2e"},
            {"expires_at", static_cast<std::uint64_t>(::time(nullptr)) + expires_in}};
  }

  std::string run_folder(const std::string& run_id) { return home_.file("runs/" + run_id); }

  testing::TempDir home_;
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
  Json spec = {{"id", "coder"}, {"model", "fake-model"}, {"approval", "auto"}, {"timeout_secs", 60}};
  side.send_text(side.signed_message("signed_job", job_payload("run-e2e-0001", spec, "What is the answer?")));

  std::optional<Json> finished = side.wait_for(of_type("finished", "run-e2e-0001"), 60s);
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

  side.send({{"type", "ack"}, {"run_id", "run-e2e-0001"}, {"next_seq", events.size()}, {"finished", true}});
  // A confirmed run's whole folder goes, file by file: wait for the folder itself.
  for (int i = 0; i < 200 && fs::exists(run_folder("run-e2e-0001")); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(fs::exists(run_folder("run-e2e-0001") + "/node-events.jsonl"));
  EXPECT_FALSE(fs::exists(run_folder("run-e2e-0001") + "/node-outcome.json"));
  EXPECT_FALSE(fs::exists(run_folder("run-e2e-0001")));

  const std::string console = daemon->console();
  EXPECT_NE(console.find("job received: run 0001"), std::string::npos) << console;
  EXPECT_NE(console.find("run 0001  finished OK in "), std::string::npos) << console;
  EXPECT_EQ(console.find("cred-e2e"), std::string::npos) << "the credential reached the log";
  EXPECT_EQ(console.find("key-1"), std::string::npos) << "the model key reached the log";

  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait(10s), 0) << daemon->console();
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
    Daemon daemon(home_.path(), {{"PATH", "/usr/bin:/bin"}}, test.program);
    ServerSide side(*server_);
    ASSERT_TRUE(side.accept(++connections)) << daemon.console();
    ASSERT_TRUE(side.wait_for(of_type("hello"))) << daemon.console();
    side.send(welcome());
    ASSERT_TRUE(provider_.script(Json::array(
        {{{"content", Json::array({{{"type", "text"}, {"text", "Found."}}})}}})));
    Json spec = {{"id", "coder"}, {"model", "fake-model"}, {"approval", "auto"}, {"timeout_secs", 60}};
    side.send_text(side.signed_message("signed_job", job_payload(run_id, spec, "Where?")));
    std::optional<Json> finished = side.wait_for(of_type("finished", run_id), 60s);
    ASSERT_TRUE(finished) << daemon.console();
    EXPECT_EQ((*finished)["outcome"]["ok"], test.ok) << (*finished).dump();
    if (test.ok) {
      EXPECT_EQ((*finished)["outcome"]["output"], "Found.");
    } else {
      EXPECT_EQ((*finished)["outcome"]["error"], test.error);
    }
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait(10s), 0) << daemon.console();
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
  };
  std::vector<Case> cases = {
      {"run-badsig",
       [&] {
         Json m = Json::parse(side.signed_message("signed_job", job_payload("run-badsig", spec, "t")));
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
         Json m = Json::parse(side.signed_message("signed_job", job_payload("run-trailing", spec, "t")));
         // Re-sign a payload with a second value after it.
         std::string payload = m["payload"].get<std::string>() + " {}";
         Json signature = server_->must({{"cmd", "sign"}, {"payload", payload}});
         m["payload"] = payload;
         m["signature"] = signature["signature"];
         return to_json_text(m);
       },
       ""},
      {"run-unsigned",
       [&] {
         Json m = job_payload("run-unsigned", spec, "t")["job"];
         m["type"] = "job";
         return to_json_text(m);
       },
       "refused an unsigned job: this node runs only jobs signed by its server"},
  };
  for (const Case& c : cases) {
    side.send_text(c.message());
    if (c.error.empty()) {
      // A payload that is no JSON value names no run: only the console says why.
      const auto deadline = std::chrono::steady_clock::now() + 15s;
      while (daemon->console().find("failed signature or address checks: bad signed payload: ") ==
                 std::string::npos &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
      }
      EXPECT_NE(daemon->console().find("failed signature or address checks: bad signed payload: "),
                std::string::npos)
          << daemon->console();
      continue;
    }
    std::optional<Json> finished = side.wait_for(of_type("finished", c.run_id), 15s);
    ASSERT_TRUE(finished) << c.run_id << "\n" << daemon->console();
    EXPECT_EQ((*finished)["outcome"]["error"], c.error);
  }
  EXPECT_FALSE(side.wait_for(of_type("finished", "run-trailing"), 1s));
  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait(10s), 0);
}


std::string fake_worker() { return std::string(VELMORA_SOURCE_DIR) + "/tests/peers/fake_worker.py"; }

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
  auto daemon = std::make_unique<Daemon>(home_.path(),
                                         std::vector<std::pair<std::string, std::string>>{
                                             {"VELMORA_WORKER", fake_worker()}});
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
  ASSERT_TRUE(has_event([](const Json& e) { return e["type"] == "ask" && e["resource"] == "make deploy"; }))
      << daemon->console();
  side.send({{"type", "approve"}, {"run_id", "run-ask-0001"}, {"reply", "yes"}});
  ASSERT_TRUE(has_event([](const Json& e) {
    return e["type"] == "approval" && e["reply"] == "yes" && e["by"] == "human";
  })) << daemon->console();
  ASSERT_TRUE(has_event([](const Json& e) {
    return e["type"] == "note" && e["text"] == "reply: {\"reply\":\"yes\"}";
  })) << daemon->console();

  side.send({{"type", "cancel"}, {"run_id", "run-ask-0001"}});
  std::optional<Json> finished = side.wait_for(of_type("finished", "run-ask-0001"), 20s);
  ASSERT_TRUE(finished) << daemon->console();
  EXPECT_EQ((*finished)["outcome"]["cancelled"], true);
  EXPECT_EQ((*finished)["outcome"]["error"], "cancelled");
  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait(10s), 0) << daemon->console();
}

TEST_F(NodeE2E, StoppingCancelsRunsAndKeepsTheirOutcome) {
  write_settings(true);
  auto daemon = std::make_unique<Daemon>(home_.path(),
                                         std::vector<std::pair<std::string, std::string>>{
                                             {"VELMORA_WORKER", fake_worker()}});
  ServerSide side(*server_);
  ASSERT_TRUE(side.accept(1));
  ASSERT_TRUE(side.wait_for(of_type("hello")));
  side.send(welcome());
  Json spec = {{"id", "sleeper"}, {"approval", "auto"}};
  side.send_text(side.signed_message(
      "signed_job", job_payload("run-stop-0001", spec, script({{{"op", "sleep"}, {"secs", 60}}}))));
  ASSERT_TRUE(side.wait_for([](const Json& m) {
    return m.value("type", "") == "event" && m["run_id"] == "run-stop-0001" &&
           m["events"].dump().find("\"session\"") != std::string::npos;
  })) << daemon->console();
  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait(15s), 0) << daemon->console();
  Result<std::string> saved = read_file(run_folder("run-stop-0001") + "/node-outcome.json");
  ASSERT_TRUE(saved) << daemon->console();
  EXPECT_EQ(Json::parse(*saved)["cancelled"], true) << *saved;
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
  Json servers = {{"fake", {{"command", "/usr/bin/python3"}, {"args", {peers + "/mcp_fake_stdio.py", "plain"}}}}};
  auto call = [&](const std::string& id, const std::string& kind, Json extra) {
    Json payload = {{"call_id", id}, {"node_id", "node-e2e"},
                    {"expires_at", static_cast<std::uint64_t>(::time(nullptr)) + 600},
                    {"kind", kind}, {"timeout_secs", 30}};
    payload.update(extra);
    side.send_text(side.signed_message("signed_tool", payload));
  };
  call("call-cmd-0001", "command", {{"command", "echo hello; echo oops >&2"}});
  call("call-mcp-0002", "mcp",
       {{"mcp", {{"mcpServers", servers}, {"call", {{"server", "fake"}, {"tool", "echo"}, {"args", {{"x", 1}}}}}}}});
  call("call-chk-0003", "mcp_check", {{"mcp", {{"mcpServers", servers}}}});
  call("call-odd-0004", "Command", {{"command", "true"}});

  std::map<std::string, Json> answers;
  ASSERT_TRUE(side.wait_for(
      [&](const Json&) {
        answers.clear();
        for (const Json& m : side.messages()) {
          if (m.value("type", "") != "tool_result") continue;
          EXPECT_EQ(answers.count(m["call_id"]), 0u) << "two answers for " << m["call_id"];
          answers[m["call_id"]] = m;
        }
        return answers.size() == 4;
      },
      60s))
      << daemon->console();
  EXPECT_EQ(answers["call-cmd-0001"]["ok"], true);
  EXPECT_EQ(answers["call-cmd-0001"]["text"], "hello\n\n[stderr]\noops\n");
  EXPECT_EQ(answers["call-mcp-0002"]["ok"], true) << answers["call-mcp-0002"].dump();
  EXPECT_EQ(answers["call-chk-0003"]["ok"], true) << answers["call-chk-0003"].dump();
  EXPECT_TRUE(Json::parse(answers["call-chk-0003"]["text"].get<std::string>())["servers"].is_array());
  EXPECT_EQ(answers["call-odd-0004"]["ok"], false);
  EXPECT_EQ(answers["call-odd-0004"]["text"], "this node cannot run tool calls of kind 'Command'");

  // The same signed call again is refused as a replay.
  call("call-cmd-0001", "command", {{"command", "echo hello; echo oops >&2"}});
  std::optional<Json> replay = side.wait_for([](const Json& m) {
    return m.value("type", "") == "tool_result" && m["text"] == "refused: already seen";
  });
  EXPECT_TRUE(replay);
  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait(10s), 0);
}

TEST_F(NodeE2E, ToolCallsCanBeSwitchedOff) {
  write_settings(true);
  auto daemon = start_daemon({{"VELMORA_NODE_ALLOW_TOOLS", "0"}});
  ServerSide side(*server_);
  ASSERT_TRUE(side.accept(1));
  ASSERT_TRUE(side.wait_for(of_type("hello")));
  side.send(welcome());
  Json payload = {{"call_id", "call-off-0001"}, {"node_id", "node-e2e"},
                  {"expires_at", static_cast<std::uint64_t>(::time(nullptr)) + 600},
                  {"kind", "command"}, {"command", "touch should-not-exist"}, {"timeout_secs", 5}};
  side.send_text(side.signed_message("signed_tool", payload));
  std::optional<Json> answer = side.wait_for(of_type("tool_result"));
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["ok"], false);
  EXPECT_EQ((*answer)["text"], "this node does not accept tool calls");
  EXPECT_FALSE(fs::exists(home_.file("tool-workspaces/should-not-exist")));
  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait(10s), 0);
}


// What the server side of the restart test knows of each run.
struct ServerRun {
  std::vector<Json> events;
  std::optional<Json> outcome;
  bool confirmed = false;
};

// Takes one message into the server's books: batches must continue where the server is
// (overlaps must repeat the same events), outcomes are kept.
void take_message(std::map<std::string, ServerRun>& runs, const Json& m, ServerSide& side) {
  const std::string type = m.value("type", "");
  if (type == "event") {
    ServerRun& run = runs[m["run_id"]];
    const std::size_t first = m["first_seq"];
    ASSERT_LE(first, run.events.size()) << "events of " << m["run_id"] << " skipped a gap";
    for (std::size_t i = 0; i < m["events"].size(); ++i) {
      if (first + i < run.events.size()) {
        EXPECT_EQ(run.events[first + i], m["events"][i]) << "a re-sent event changed";
      } else {
        run.events.push_back(m["events"][i]);
      }
    }
  } else if (type == "finished") {
    ServerRun& run = runs[m["run_id"]];
    run.outcome = m["outcome"];
    // The daemon may already be gone (killed); then the next welcome confirms the run.
    if (side.try_send({{"type", "ack"}, {"run_id", m["run_id"]}, {"next_seq", run.events.size()},
                       {"finished", true}})) {
      run.confirmed = true;
    }
  }
}

TEST_F(NodeE2E, KilledAtRandomPointsNothingIsLost) {
  write_settings(true, 4);
  std::map<std::string, ServerRun> runs;
  std::vector<std::string> sent_jobs;
  std::mt19937 random(20261213);
  Json spec = {{"id", "steady"}, {"approval", "auto"}, {"timeout_secs", 60}};
  std::vector<Json> steps;
  for (int i = 0; i < 15; ++i) {
    steps.push_back({{"op", "emit"}, {"event", {{"type", "text"}, {"text", "piece " + std::to_string(i)}}}});
    steps.push_back({{"op", "sleep"}, {"secs", 0.03}});
  }
  steps.push_back({{"op", "done"}, {"output", "all done"}, {"steps", 1}});
  const std::string task = script(steps);

  const int kills = 20;
  for (int round = 0; round <= kills; ++round) {
    auto daemon = std::make_unique<Daemon>(home_.path(),
                                           std::vector<std::pair<std::string, std::string>>{
                                               {"VELMORA_WORKER", fake_worker()}});
    ServerSide side(*server_);
    ASSERT_TRUE(side.accept(round + 1)) << daemon->console();
    std::optional<Json> hello = side.wait_for(of_type("hello"));
    ASSERT_TRUE(hello) << daemon->console();
    // The welcome tells the node how far the server got with each run it still holds.
    Json acks = Json::array();
    for (const Json& held : (*hello)["runs"]) {
      const std::string id = held["run_id"];
      ServerRun& run = runs[id];
      const bool done = run.outcome.has_value() && held["finished"] == true;
      acks.push_back({{"run_id", id}, {"next_seq", run.events.size()}, {"finished", done}});
      if (done) run.confirmed = true;
    }
    side.send(welcome(acks));
    if (round < kills) {
      const std::string run_id = "run-rs-" + std::to_string(round);
      sent_jobs.push_back(run_id);
      side.send_text(side.signed_message("signed_job", job_payload(run_id, spec, task)));
    }

    std::size_t seen = 0;
    auto drain = [&] {
      std::vector<Json> all = side.messages();
      for (; seen < all.size(); ++seen) take_message(runs, all[seen], side);
    };
    if (round < kills) {
      // Every third kill meets the run after its end, the others while it works, after a
      // random number of its events. The kill points are events of the run, not times, so
      // a slow machine moves them along with the run instead of past its end.
      const std::string run_id = sent_jobs.back();
      const bool after_end = round % 3 == 0;
      const std::size_t events_before_kill =
          std::uniform_int_distribution<std::size_t>(1, 15)(random);
      auto reached = [&] {
        const ServerRun& run = runs[run_id];
        return run.outcome.has_value() || (!after_end && run.events.size() >= events_before_kill);
      };
      const auto give_up = std::chrono::steady_clock::now() + 60s;
      while (!reached() && std::chrono::steady_clock::now() < give_up) {
        drain();
        std::this_thread::sleep_for(10ms);
      }
      daemon->kill_hard();
      drain();
      continue;
    }
    // The last daemon lives until the server has everything.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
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
    for (int i = 0; i < 200 && files_left(); ++i) std::this_thread::sleep_for(50ms);
    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->wait(10s), 0);
  }

  int finished_ok = 0, interrupted = 0;
  for (const std::string& id : sent_jobs) {
    const ServerRun& run = runs[id];
    ASSERT_TRUE(run.outcome) << id;
    ((*run.outcome)["ok"] == true ? finished_ok : interrupted) += 1;
    ASSERT_FALSE(run.events.empty()) << id;
    for (std::size_t i = 0; i < run.events.size(); ++i) EXPECT_EQ(run.events[i]["seq"], i) << id;
    const Json& last = run.events.back();
    if ((*run.outcome)["ok"] == true) {
      EXPECT_EQ(last["type"], "done") << id;
      EXPECT_EQ((*run.outcome)["output"], "all done");
    } else {
      EXPECT_EQ(last["type"], "error") << id;
      EXPECT_EQ(last["message"], (*run.outcome)["error"]) << id;
    }
  }
  // The kills must have met runs both while working and after their end.
  EXPECT_GT(finished_ok, 0);
  EXPECT_GT(interrupted, 0);
  // Everything confirmed: no run file is left behind.
  for (const auto& entry : fs::directory_iterator(home_.file("runs"))) {
    EXPECT_FALSE(fs::exists(entry.path() / "node-events.jsonl")) << entry.path();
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
  auto daemon = std::make_unique<Daemon>(home_.path(),
                                         std::vector<std::pair<std::string, std::string>>{
                                             {"VELMORA_WORKER", fake_worker()}});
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
    const std::string pidfile = home_.file(c.run_id + ".pid");
    side.send_text(side.signed_message(
        "signed_job", job_payload(c.run_id, spec,
                                  script({{{"op", "spawn"}, {"secs", 123}, {"setsid", c.setsid},
                                           {"pidfile", pidfile}},
                                          {{"op", "done"}, {"output", "left one behind"}}}))));
    std::optional<Json> finished = side.wait_for(of_type("finished", c.run_id));
    ASSERT_TRUE(finished) << daemon->console();
    EXPECT_EQ((*finished)["outcome"]["ok"], true) << (*finished).dump();
    std::optional<pid_t> orphan = pid_in(pidfile);
    ASSERT_TRUE(orphan) << c.run_id;
    EXPECT_FALSE(platform::process_alive(*orphan)) << c.run_id << " left process " << *orphan;
  }
  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait(10s), 0) << daemon->console();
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
  const std::string worker_file = home_.file("worker.json");
  const std::string orphan_file = home_.file("orphan.pid");
  Json spec = {{"id", "stayer"}, {"approval", "auto"}, {"timeout_secs", 300}};
  first.send_text(first.signed_message(
      "signed_job",
      job_payload("run-stale-0001", spec,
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
  EXPECT_EQ(daemon->wait(10s), 0) << daemon->console();
}

// A captured signed job replayed after the run was confirmed and the daemon restarted
// runs nothing and gets nothing sent under its id.
TEST_F(NodeE2E, AReplayAfterARestartIsIgnored) {
  write_settings(true);
  std::vector<std::pair<std::string, std::string>> env = {{"VELMORA_WORKER", fake_worker()}};
  Json spec = {{"id", "once"}, {"approval", "auto"}};
  const std::string marker = home_.file("ran.txt");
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
    side.send({{"type", "ack"}, {"run_id", "run-replay-0001"}, {"next_seq", 99}, {"finished", true}});
    for (int i = 0; i < 200 && fs::exists(run_folder("run-replay-0001")); ++i)
      std::this_thread::sleep_for(25ms);
    EXPECT_FALSE(fs::exists(run_folder("run-replay-0001"))) << "the confirmed run's folder stays";
    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->wait(10s), 0) << daemon->console();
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
      "signed_job", job_payload("run-replay-0002", spec, script({{{"op", "done"}, {"output", "b"}}}))));
  ASSERT_TRUE(side.wait_for(of_type("finished", "run-replay-0002"))) << daemon->console();
  for (const Json& m : side.messages()) EXPECT_NE(m.value("run_id", ""), "run-replay-0001") << m.dump();
  EXPECT_FALSE(fs::exists(marker)) << "the replayed job ran again";
  EXPECT_NE(daemon->console().find("ignored a replayed job"), std::string::npos) << daemon->console();
  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait(10s), 0) << daemon->console();
}

}  // namespace
}  // namespace velmora::test
