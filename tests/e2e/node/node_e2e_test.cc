// velmora-node run end to end: the fake server on one side, the real worker and the fake
// model provider on the other.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "../../peers/fake_provider.h"
#include "core/settings.h"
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

class NodeE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = fake_server_unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    server_ = std::make_unique<FakeServer>();
    ASSERT_TRUE(server_->ok()) << server_->start_error();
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
  std::unique_ptr<FakeServer> server_;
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
  for (int i = 0; i < 100 && fs::exists(run_folder("run-e2e-0001") + "/node-outcome.json"); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(fs::exists(run_folder("run-e2e-0001") + "/node-events.jsonl"));
  EXPECT_FALSE(fs::exists(run_folder("run-e2e-0001") + "/node-outcome.json"));

  const std::string console = daemon->console();
  EXPECT_NE(console.find("job received: run 0001"), std::string::npos) << console;
  EXPECT_NE(console.find("run 0001  finished OK in "), std::string::npos) << console;
  EXPECT_EQ(console.find("cred-e2e"), std::string::npos) << "the credential reached the log";
  EXPECT_EQ(console.find("key-1"), std::string::npos) << "the model key reached the log";

  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait(10s), 0) << daemon->console();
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

}  // namespace
}  // namespace velmora::test
