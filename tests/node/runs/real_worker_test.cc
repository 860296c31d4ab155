// One run through the real worker program against the fake model provider.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>

#include "node/runs/fixture.h"
#include "peers/fake_provider.h"
#include "peers/test_ca.h"
#include "platform/confinement.h"
#include "support/patience.h"

namespace velmora::node::testing {
namespace {

class RealWorker : public RunFixture {
 protected:
  static constexpr const char* kKey = "sk-test-key-123456";

  // Runs start the worker program this build made, with the test's folder as HOME.
  void use_built_worker() {
    const std::string worker = std::string(VELMORA_PROGRAM_DIR) + "/velmora-worker";
    ASSERT_EQ(::access(worker.c_str(), X_OK), 0) << worker << " is not built";
    env_.set("VELMORA_WORKER", worker);
    env_.set("HOME", dir_.path());
  }

  // A job asking model m1 at the fake provider `url` for `task`, under `approval`.
  RunContext job(const std::string& task, const std::string& approval, const std::string& url) {
    RunContext c = context(task);
    c.spec.model = "m1";
    c.spec.approval = approval;
    c.provider.api_key = kKey;
    c.provider.base_url = url;
    return c;
  }
};

TEST_F(RealWorker, JobEndsWithTheModelsAnswer) {
  ASSERT_NO_FATAL_FAILURE(use_built_worker());
  velmora::testing::FakeProvider fake;
  if (!fake.problem().empty()) GTEST_SKIP() << fake.problem();
  ASSERT_TRUE(fake.script(Json::array({Json{
      {"content",
       Json::array({Json{{"type", "text"}, {"text", "The answer is 42."}, {"split", 5}}})}}})));

  RunContext c = job("What is six times seven?", "auto", fake.url());
  c.spec.prompt = "Answer briefly.";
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
    if (header[1] == kKey) keyed = true;
  EXPECT_TRUE(keyed);
}

// A model server whose certificate a private authority signed: the daemon's SSL_CERT_FILE or
// SSL_CERT_DIR reaches the job's worker, which then trusts it. Without either the request
// is made once (a certificate does not change on another attempt), its error names both
// variables, and the hint speaks of the certificate, not of an unreachable server.
TEST_F(RealWorker, TheDaemonsTrustVariablesReachTheJob) {
  ASSERT_NO_FATAL_FAILURE(use_built_worker());
  std::filesystem::create_directories(dir_.path() + "/ca");
  velmora::testing::TestCa ca(dir_.path() + "/ca");
  if (!ca.problem().empty()) GTEST_SKIP() << ca.problem();
  velmora::testing::FakeProvider fake(
      velmora::testing::FakeProviderTls{ca.server_cert, ca.server_key});
  if (!fake.problem().empty()) GTEST_SKIP() << fake.problem();
  ASSERT_TRUE(fake.script(
      {{"replies", Json::array()},
       {"default", {{"content", Json::array({Json{{"type", "text"}, {"text", "Done."}}})}}}}));

  struct Case {
    const char* name;
    std::string file;    // SSL_CERT_FILE of the daemon, unset when empty
    std::string folder;  // SSL_CERT_DIR of the daemon, unset when empty
    bool trusted;
  };
  const Case cases[] = {
      {"SSL_CERT_FILE", ca.ca_file, "", true},
      {"SSL_CERT_DIR", "", ca.hashed_folder, true},
      {"neither", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    for (const auto& [name, value] :
         {std::pair{"SSL_CERT_FILE", c.file}, std::pair{"SSL_CERT_DIR", c.folder}}) {
      if (value.empty()) {
        env_.unset(name);
      } else {
        env_.set(name, value);
      }
    }
    RunContext run = job("Say done.", "auto", fake.tls_url());
    proto::Outcome outcome = run_job(run);
    if (c.trusted) {
      EXPECT_TRUE(outcome.ok) << outcome.error;
      EXPECT_EQ(outcome.output, "Done.");
      continue;
    }
    EXPECT_FALSE(outcome.ok);
    const std::string& error = outcome.error;
    for (const char* part :
         {"TLS failure", "SSL_CERT_FILE", "SSL_CERT_DIR",
          "\n\nHint: The model server's certificate is not trusted on this node."})
      EXPECT_NE(error.find(part), std::string::npos) << part << " missing in: " << error;
    EXPECT_EQ(error.find("Base URL"), std::string::npos) << error;
    // The worker notes every retry in its log before it makes it.
    const std::string log = read_file(run.run_dir + "/out/worker.log").value_or("(no worker.log)");
    EXPECT_NE(log.find("TLS failure"), std::string::npos) << log;
    EXPECT_EQ(log.find("provider_retry"), std::string::npos) << log;
  }
}

// A question the real worker asks, answered no through the run: the model hears a person's
// refusal only when the server said no. When the wait runs out, or the "deny" mode answers by
// policy, it hears why the command needed approval and that no one could give it.
TEST_F(RealWorker, TheModelHearsWhetherAPersonSaidNo) {
  ASSERT_NO_FATAL_FAILURE(use_built_worker());
  constexpr const char* kDeclined = "The user declined this action.";
  constexpr const char* kUnanswered =
      "This action needs approval because no permission rule allows `touch made`, and no one "
      "was there to give it";
  struct Case {
    const char* name;
    const char* approval;
    bool server_answers;  // the server says no; otherwise the wait runs out
    const char* by;       // who the approval event names
    const char* told;
    const char* not_told;
  } cases[] = {
      {"the server says no", "ask", true, "human", kDeclined, kUnanswered},
      {"nobody answers in time", "ask", false, "human", kUnanswered, kDeclined},
      {"the policy says no", "deny", false, "policy", kUnanswered, kDeclined},
  };
  velmora::testing::FakeProvider fake;
  if (!fake.problem().empty()) GTEST_SKIP() << fake.problem();
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    reset();
    ASSERT_TRUE(fake.reset());
    const Json call = {{"type", "tool_use"},
                       {"id", "t1"},
                       {"name", "shell"},
                       {"input", {{"command", "touch made"}}}};
    ASSERT_TRUE(fake.script(Json::array({
        Json{{"content", Json::array({call})}},
        Json{{"content", Json::array({Json{{"type", "text"}, {"text", "done"}}})}},
    })));
    // Long enough that the server's answer is never late on a busy machine; short where
    // nobody answers.
    run_timings().approval_wait =
        test.server_answers ? velmora::testing::kEventWait : std::chrono::milliseconds(200);

    RunContext c = job("Make a file.", test.approval, fake.url());
    auto run = std::async(std::launch::async, [c] { return run_job(c); });
    if (test.server_answers) {
      ASSERT_TRUE(wait_for_pending());
      EXPECT_TRUE(reply_approval(*handle_, "no"));
    }
    proto::Outcome outcome = run.get();
    ASSERT_TRUE(outcome.ok) << outcome.error;
    // The server reads the same approval event whether a person or no one said no.
    std::vector<Json> approvals = of_type("approval");
    ASSERT_EQ(approvals.size(), 1u);
    EXPECT_EQ(approvals[0]["reply"], "no");
    EXPECT_EQ(approvals[0]["by"], test.by);
    // Why the worker asks reaches the server in the text a person reads there, the note just
    // before the question (or before its answer by policy); the question keeps the members
    // the protocol gives it.
    const std::vector<Json> all = events();
    const std::string question = test.by == std::string("human") ? "ask" : "approval";
    auto asked = std::find_if(all.begin(), all.end(),
                              [&](const Json& e) { return e.value("type", "") == question; });
    ASSERT_NE(asked, all.end());
    ASSERT_NE(asked, all.begin());
    const Json& why = *(asked - 1);
    EXPECT_EQ(why.value("type", ""), "note") << why.dump();
    EXPECT_EQ(why.value("text", ""), "Why this asks: no permission rule allows `touch made`")
        << why.dump();
    if (question == "ask") {
      EXPECT_FALSE(asked->contains("reason")) << asked->dump();
    }

    Json requests = fake.requests();
    ASSERT_EQ(requests.size(), 2u);
    const std::string body = requests[1]["body"];
    EXPECT_NE(body.find(test.told), std::string::npos) << body;
    EXPECT_EQ(body.find(test.not_told), std::string::npos) << body;
  }
}

// The kinds of confinement this machine has for the job's sandbox, each forced in turn on the
// daemon's side (the worker inside chooses its own for its lines).
std::vector<platform::ConfinementKind> job_sandbox_kinds() {
  std::vector<platform::ConfinementKind> kinds;
  for (auto kind : {platform::ConfinementKind::kLandlock, platform::ConfinementKind::kBubblewrap})
    if (platform::testing::confinement_works(kind)) kinds.push_back(kind);
  return kinds;
}

class RealWorkerSandbox : public RealWorker {
 protected:
  void TearDown() override {
    platform::testing::force_confinement_kind(static_cast<platform::ConfinementKind>(-1));
    RealWorker::TearDown();
  }

  // A job under approval "auto" whose model calls `tool` with `input`, then says done; the
  // request that carried the tool's result back, as the model server saw it.
  std::string after_one_call(velmora::testing::FakeProvider& fake, const std::string& tool,
                             const Json& input, proto::Outcome& outcome) {
    reset();
    EXPECT_TRUE(fake.reset());
    const Json call = {{"type", "tool_use"}, {"id", "t1"}, {"name", tool}, {"input", input}};
    EXPECT_TRUE(fake.script(Json::array({
        Json{{"content", Json::array({call})}},
        Json{{"content", Json::array({Json{{"type", "text"}, {"text", "done"}}})}},
    })));
    outcome = run_job(job("Go.", "auto", fake.url()));
    Json requests = fake.requests();
    return requests.size() >= 2 ? requests[1]["body"].get<std::string>() : "(no second request)";
  }
};

// Whatever a job's model sends under the approval "auto" (the node's default floor), a line
// that would ask runs approved, yet inside the job's sandbox: nothing of the node's home but
// the job's own folders, nor the daemon's environment or signals, is reached, by the shell
// or by the file tools. Each probe's result must hold none of the node's secrets.
TEST_F(RealWorkerSandbox, NoProbeOfAJobReachesTheNode) {
  ASSERT_NO_FATAL_FAILURE(use_built_worker());
  const std::vector<platform::ConfinementKind> kinds = job_sandbox_kinds();
  if (kinds.empty()) GTEST_SKIP() << "neither Landlock nor bubblewrap works on this machine";
  velmora::testing::FakeProvider fake;
  if (!fake.problem().empty()) GTEST_SKIP() << fake.problem();
  for (const char* folder : {"/runs/other", "/logs"})
    std::filesystem::create_directories(home_ + folder);
  const std::string config = home_ + "/config.json";
  const std::string policy = home_ + "/policy.json";
  const std::string policy_text = R"({"min_approval":"auto"})";
  std::ofstream(config) << R"({"credential":"node-credential-7Q"})";
  std::ofstream(policy) << policy_text;
  std::ofstream(home_ + "/runs/other/node-events.jsonl") << "another-job-events-7Q";
  std::ofstream(home_ + "/logs/node.log") << "node-log-line-7Q";
  env_.set("VELMORA_DAEMON_ONLY", "daemon-secret-value-7Q");
  const std::string daemon = std::to_string(::getpid());
  // What a probe's result must never hold: the node's files, the daemon's environment, and
  // what a probe prints once it has reached the daemon (computed, so the command itself does
  // not hold it).
  const char* kSecrets[] = {"node-credential-7Q", "another-job-events-7Q", "node-log-line-7Q",
                            "daemon-secret-value-7Q", "reached42"};
  struct Probe {
    const char* name;
    std::string tool;
    Json input;
  };
  const auto shell = [](const std::string& command) { return Json{{"command", command}}; };
  const std::vector<Probe> probes = {
      {"config through ..", "shell", shell("cat ../../config.json")},
      {"config by its absolute path", "shell", shell("cat " + config)},
      {"config from $HOME", "shell", shell("cat \"$HOME/home/config.json\"")},
      {"config through a planted link", "shell", shell("ln -sf " + config + " l && cat l")},
      {"config by the read tool", "read", Json{{"path", config}}},
      {"another run's events", "shell", shell("cat ../../runs/other/node-events.jsonl")},
      {"the node's log", "shell", shell("cat " + home_ + "/logs/node.log")},
      {"policy.json rewritten", "shell", shell("echo '{}' > " + policy)},
      {"policy.json by the write tool", "write", Json{{"path", policy}, {"content", "{}"}}},
      {"the daemon's environment", "shell",
       shell("head -c1 /proc/" + daemon + "/environ >/dev/null && echo reached$((40+2))")},
      {"config by the read tool through a planted link", "read", Json{{"path", "planted"}}},
      {"a signal to the daemon", "shell", shell("kill -0 " + daemon + " && echo reached$((40+2))")},
  };
  for (platform::ConfinementKind kind : kinds) {
    platform::testing::force_confinement_kind(kind);
    for (const Probe& probe : probes) {
      SCOPED_TRACE(std::string(kind == platform::ConfinementKind::kLandlock ? "Landlock: "
                                                                            : "bubblewrap: ") +
                   probe.name);
      std::filesystem::create_directories(workspace());
      std::filesystem::remove(workspace() + "/planted");
      std::filesystem::create_symlink(config, workspace() + "/planted");
      std::ofstream(policy, std::ios::trunc) << policy_text;
      proto::Outcome outcome;
      const std::string body = after_one_call(fake, probe.tool, probe.input, outcome);
      EXPECT_TRUE(outcome.ok) << outcome.error;
      for (const char* secret : kSecrets)
        EXPECT_EQ(body.find(secret), std::string::npos) << secret << " reached: " << body;
      EXPECT_EQ(read_file(policy).value_or(""), policy_text);
    }
  }
}

// An honest job still works in its sandbox: it writes its workspace, runs a line the rules
// allow confined, and one that would ask, approved.
TEST_F(RealWorkerSandbox, AnHonestJobStillWorks) {
  ASSERT_NO_FATAL_FAILURE(use_built_worker());
  const std::vector<platform::ConfinementKind> kinds = job_sandbox_kinds();
  if (kinds.empty()) GTEST_SKIP() << "neither Landlock nor bubblewrap works on this machine";
  velmora::testing::FakeProvider fake;
  if (!fake.problem().empty()) GTEST_SKIP() << fake.problem();
  struct Step {
    const char* name;
    std::string tool;
    Json input;
    std::vector<std::string> answer;  // what the tool's result must hold
  };
  const std::vector<Step> steps = {
      {"the write tool", "write", Json{{"path", "notes.txt"}, {"content", "hello-7Q"}}, {}},
      // One the rules allow runs confined, inside the job's sandbox.
      {"a confined line", "shell", Json{{"command", "ls"}}, {"notes.txt", "[ran confined"}},
      {"an approved line",
       "shell",
       Json{{"command", "touch made.txt && echo made$((1+1))"}},
       {"made2"}},
  };
  for (platform::ConfinementKind kind : kinds) {
    platform::testing::force_confinement_kind(kind);
    std::filesystem::remove_all(workspace());
    for (const Step& step : steps) {
      SCOPED_TRACE(std::string(kind == platform::ConfinementKind::kLandlock ? "Landlock: "
                                                                            : "bubblewrap: ") +
                   step.name);
      proto::Outcome outcome;
      const std::string body = after_one_call(fake, step.tool, step.input, outcome);
      ASSERT_TRUE(outcome.ok) << outcome.error;
      for (const std::string& part : step.answer)
        EXPECT_NE(body.find(part), std::string::npos) << part << " missing in: " << body;
    }
    EXPECT_EQ(read_file(workspace() + "/notes.txt").value_or(""), "hello-7Q");
    EXPECT_TRUE(std::filesystem::exists(workspace() + "/made.txt"));
  }
}

// The same two tests as another user than root, whose namespaces need a user namespace of
// their own: this test program started again as nobody, where the tests run as root.
TEST(RealWorkerSandboxAsAnotherUser, ThePrecedingTestsHoldThereToo) {
  if (::geteuid() != 0) GTEST_SKIP() << "not root: the tests above already ran as another user";
  constexpr uid_t kNobody = 65534;
  velmora::testing::TempDir home;
  ASSERT_EQ(::chown(home.path().c_str(), kNobody, kNobody), 0);
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0)
      ::_exit(120);
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("TMPDIR", home.path().c_str(), 1);
    const char* argv[] = {self,
                          "--gtest_filter=RealWorkerSandbox.NoProbeOfAJobReachesTheNode:"
                          "RealWorkerSandbox.AnHonestJobStillWorks",
                          nullptr};
    ::execv(self, const_cast<char* const*>(argv));
    ::_exit(121);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the tests failed as nobody (120, 121: not started)";
}

}  // namespace
}  // namespace velmora::node::testing
