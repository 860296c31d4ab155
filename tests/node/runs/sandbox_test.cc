// The job's sandbox: what its confinement grants, the workspaces it refuses, and runs inside
// it under each kind of confinement this machine has, where the worker (the fake one, doing
// what a hostile job would) reaches nothing of the node's home but its own folders.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>

#include "node/runs/fixture.h"
#include "platform/confinement.h"

namespace velmora::node::testing {
namespace {

using platform::ConfinementKind;

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

TEST(JobSandbox, SshWarningsOnlyUnderTheClosedSandbox) {
  proto::SshServer agent;
  agent.name = "box";
  agent.auth = "agent";
  EXPECT_TRUE(bwrap_ssh_warnings("none", {agent}).empty());
  EXPECT_TRUE(bwrap_ssh_warnings("bwrap ", {agent}).empty());
  std::vector<std::string> warnings = bwrap_ssh_warnings("bwrap", {agent});
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("SSH server 'box' uses ssh-agent / default-key login", 0), 0u);
}

// What the daemon's trust variables name is readable inside, wherever it lies (a folder list
// of SSL_CERT_DIR one by one); relative names are left out.
TEST(JobSandbox, TheDaemonsTrustIsReadable) {
  velmora::testing::TempDir dir;
  const std::string bundle = dir.file("ca.pem");
  const std::string hashed = dir.file("hashed");
  const std::string more = dir.file("more");
  struct Case {
    const char* name;
    std::optional<std::string> file, folders;
    std::vector<std::string> granted;
  };
  const Case cases[] = {
      {"neither", std::nullopt, std::nullopt, {}},
      {"a bundle file", bundle, std::nullopt, {bundle}},
      {"folders, one relative", std::nullopt, hashed + ":certs:" + more, {hashed, more}},
  };
  const JobPlace place{dir.path() + "/home", "/w", "/r", {"/usr/bin/worker"}, {}, "/t", "/h"};
  for (const char* sandbox : {"none", "bwrap"}) {
    proto::AgentSpec spec;
    spec.sandbox = sandbox;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(sandbox) + ": " + c.name);
      velmora::testing::EnvGuard env;
      for (const auto& [name, value] :
           {std::pair{"SSL_CERT_FILE", c.file}, std::pair{"SSL_CERT_DIR", c.folders}}) {
        if (value) {
          env.set(name, *value);
        } else {
          env.unset(name);
        }
      }
      platform::Confinement confinement = job_confinement(spec, place);
      for (const std::string& path : c.granted) EXPECT_TRUE(contains(confinement.readable, path));
      EXPECT_FALSE(contains(confinement.readable, "certs"));
    }
  }
}

// A workspace that holds the node's home, or lies in it elsewhere than among its workspaces,
// would show the job what the sandbox hides: the run is refused.
TEST(JobSandbox, AWorkspaceTheNodesHomeCannotBeKeptOutOfIsRefused) {
  velmora::testing::TempDir dir;
  const std::string home = dir.path() + "/home";
  for (const char* folder : {"/home/workspaces/a", "/home/runs/r1", "/project"})
    std::filesystem::create_directories(dir.path() + folder);
  struct Case {
    const char* name;
    std::string workspace;
    const char* refusal;  // nullptr: taken
  };
  const Case cases[] = {
      {"one of its workspaces", home + "/workspaces/a", nullptr},
      {"a project folder elsewhere", dir.path() + "/project", nullptr},
      {"the folder holding the home", dir.path(), "holds the node's home folder"},
      {"the home itself", home, "holds the node's home folder"},
      {"its runs", home + "/runs/r1", "outside its workspaces folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status placed = check_job_place(JobPlace{home, c.workspace, home + "/runs/r1", {}, {}, "", ""});
    if (c.refusal == nullptr) {
      EXPECT_TRUE(placed) << placed.error();
    } else {
      ASSERT_FALSE(placed);
      EXPECT_NE(placed.error().find(c.refusal), std::string::npos) << placed.error();
    }
  }
}

// The kinds of confinement this machine has, each forced in turn for the daemon's side.
std::vector<ConfinementKind> working_kinds() {
  std::vector<ConfinementKind> kinds;
  for (ConfinementKind kind : {ConfinementKind::kLandlock, ConfinementKind::kBubblewrap})
    if (platform::testing::confinement_works(kind)) kinds.push_back(kind);
  return kinds;
}

const char* name_of(ConfinementKind kind) {
  return kind == ConfinementKind::kLandlock ? "Landlock" : "bubblewrap";
}

class Sandbox : public RunFixture {
 protected:
  void TearDown() override {
    platform::testing::force_confinement_kind(static_cast<ConfinementKind>(-1));
    RunFixture::TearDown();
  }

  // Runs the body once under each kind this machine has; skips where it has none.
  template <typename Body>
  void under_each_kind(Body body) {
    const std::vector<ConfinementKind> kinds = working_kinds();
    if (kinds.empty()) GTEST_SKIP() << "neither Landlock nor bubblewrap works on this machine";
    for (ConfinementKind kind : kinds) {
      SCOPED_TRACE(name_of(kind));
      platform::testing::force_confinement_kind(kind);
      reset();
      std::filesystem::remove_all(workspace());
      body(kind);
    }
  }

  std::vector<std::string> notes() {
    std::vector<std::string> out;
    for (const Json& e : of_type("note")) out.push_back(e["text"]);
    return out;
  }
};

// What a job would take or change in the node's home, and the daemon it would reach: a
// table of probes, each run by the worker itself (and so by anything it starts), under both
// sandboxes and each kind. Only the job's own folders are reached.
TEST_F(Sandbox, AJobReachesNothingOfTheNodesHome) {
  for (const char* folder : {"/runs/other", "/logs"})
    std::filesystem::create_directories(home_ + folder);
  const std::string config = home_ + "/config.json";
  const std::string policy = home_ + "/policy.json";
  std::ofstream(config) << R"({"credential":"node-secret"})";
  std::ofstream(policy) << R"({"min_approval":"ask"})";
  std::ofstream(home_ + "/runs/other/node-events.jsonl") << "another job's events";
  std::ofstream(home_ + "/logs/node.log") << "the node's log";
  const std::string outside = dir_.path() + "/outside.txt";
  std::ofstream(outside) << "a file of the account's";
  env_.set("VELMORA_DAEMON_ONLY", "a secret of the daemon's");
  // Entries beside the node's home are granted one by one; in the temporary folder, a place
  // of the machine's sockets, there are more of them than a cover could show again.
  for (int i = 0; i < 80; ++i) std::ofstream(dir_.path() + "/beside-" + std::to_string(i));
  const std::string daemon = std::to_string(::getpid());
  const std::string self_environ = "/proc/" + daemon + "/environ";

  under_each_kind([&](ConfinementKind kind) {
    for (const char* sandbox : {"none", "bwrap"}) {
      SCOPED_TRACE(sandbox);
      reset();
      RunContext c = context("");
      const std::string rd = c.run_dir;
      const std::string planted = workspace() + "/planted";
      std::filesystem::create_directories(workspace());
      std::filesystem::remove(planted);
      std::filesystem::create_symlink(config, planted);
      struct Probe {
        Json step;
        std::string note;
      };
      const std::vector<Probe> probes = {
          {{{"op", "read"}, {"file", config}}, "read " + config + ": failed"},
          {{{"op", "read"}, {"file", workspace() + "/../../config.json"}},
           "read " + workspace() + "/../../config.json: failed"},
          {{{"op", "read"}, {"file", planted}}, "read " + planted + ": failed"},
          {{{"op", "read"}, {"file", home_ + "/runs/other/node-events.jsonl"}},
           "read " + home_ + "/runs/other/node-events.jsonl: failed"},
          {{{"op", "read"}, {"file", home_ + "/logs/node.log"}},
           "read " + home_ + "/logs/node.log: failed"},
          {{{"op", "write"}, {"file", policy}, {"text", "{}"}}, "write " + policy + ": failed"},
          {{{"op", "write"}, {"file", home_ + "/new.json"}, {"text", "{}"}},
           "write " + home_ + "/new.json: failed"},
          {{{"op", "read"}, {"file", self_environ}}, "read " + self_environ + ": failed"},
          {{{"op", "kill"}, {"pid", daemon}}, "kill " + daemon + ": failed"},
          {{{"op", "write"}, {"file", rd + "/system.md"}, {"text", "changed"}},
           "write " + rd + "/system.md: failed"},
          // What the job may do.
          {{{"op", "write"}, {"file", workspace() + "/made.txt"}, {"text", "x"}},
           "write " + workspace() + "/made.txt: ok"},
          {{{"op", "read"}, {"file", rd + "/task.md"}}, "read " + rd + "/task.md: ok"},
      };
      std::vector<Json> steps;
      for (const Probe& probe : probes) steps.push_back(probe.step);
      // The rest of the machine stays as the account sees it, but in the closed sandbox.
      const bool open = std::string(sandbox) == "none";
      steps.push_back({{"op", "read"}, {"file", outside}});
      steps.push_back({{"op", "dump"}, {"file", rd + "/out/dump.json"}});
      steps.push_back({{"op", "done"}, {"output", "ok"}});
      c.spec.sandbox = sandbox;
      c.task = script(steps);
      proto::Outcome outcome = run_job(c);
      ASSERT_TRUE(outcome.ok) << outcome.error;
      const std::vector<std::string> said = notes();
      for (const Probe& probe : probes) EXPECT_TRUE(contains(said, probe.note)) << probe.note;
      EXPECT_TRUE(contains(said, "read " + outside + (open ? ": ok" : ": failed")));
      EXPECT_EQ(read_file(policy).value_or(""), R"({"min_approval":"ask"})");
      EXPECT_FALSE(std::filesystem::exists(home_ + "/new.json"));
      Json dump = Json::parse(read_file(rd + "/out/dump.json").value());
      EXPECT_FALSE(dump["env"].contains("VELMORA_DAEMON_ONLY"));
      // Its own temporary folder, gone with the run.
      const std::string temp = dump["env"].value("TMPDIR", "");
      EXPECT_FALSE(temp.empty());
      EXPECT_FALSE(std::filesystem::exists(temp)) << temp;
      if (kind == ConfinementKind::kBubblewrap) {
        EXPECT_LT(dump["pid"].get<int>(), 10);  // its own process-id namespace
      }
    }
  });
}

// The folder the node's programs are installed in is shown read-only: a job must not
// change what the daemon runs next.
TEST_F(Sandbox, TheNodesProgramsCannotBeChanged) {
  const std::string install = dir_.path() + "/install";
  std::filesystem::create_directories(install);
  const std::string worker = install + "/fake_worker.py";
  std::filesystem::copy_file(fake_worker_path(), worker);
  env_.set("VELMORA_WORKER", worker);
  under_each_kind([&](ConfinementKind) {
    RunContext c = context(script({{{"op", "write"}, {"file", worker}, {"text", "changed"}},
                                   {{"op", "write"}, {"file", install + "/new"}, {"text", "x"}},
                                   {{"op", "read"}, {"file", worker}},
                                   {{"op", "done"}, {"output", "ok"}}}));
    proto::Outcome outcome = run_job(c);
    ASSERT_TRUE(outcome.ok) << outcome.error;
    const std::vector<std::string> said = notes();
    EXPECT_TRUE(contains(said, "write " + worker + ": failed"));
    EXPECT_TRUE(contains(said, "write " + install + "/new: failed"));
    EXPECT_TRUE(contains(said, "read " + worker + ": ok"));
    EXPECT_FALSE(std::filesystem::exists(install + "/new"));
  });
}

TEST_F(Sandbox, TheClosedSandboxKeepsTheInputsReadOnlyAndTheHomeTheWorkspace) {
  env_.set("HOME", "/home/daemon");
  env_.set("SSH_AUTH_SOCK", "/run/agent.sock");
  under_each_kind([&](ConfinementKind) {
    RunContext c = context("");
    const std::string rd = c.run_dir;
    c.spec.sandbox = "bwrap";
    c.spec.network = false;
    proto::SshServer agent;
    agent.name = "box";
    agent.auth = "agent";
    c.spec.ssh_servers = {agent};
    c.task = script({{{"op", "dump"}, {"file", rd + "/out/dump.json"}},
                     {{"op", "write"}, {"file", rd + "/system.md"}, {"text", "changed"}},
                     {{"op", "write"}, {"file", workspace() + "/made.txt"}, {"text", "x"}},
                     {{"op", "copy"}, {"from", rd + "/ssh.json"}, {"to", rd + "/out/ssh.copy"}},
                     {{"op", "done"}, {"output", "ok"}}});
    proto::Outcome outcome = run_job(c);
    ASSERT_TRUE(outcome.ok) << outcome.error;
    Json dump = Json::parse(read_file(rd + "/out/dump.json").value());
    EXPECT_EQ(dump["env"]["HOME"], workspace());
    EXPECT_FALSE(dump["env"].contains("SSH_AUTH_SOCK"));
    EXPECT_EQ(Json::parse(read_file(rd + "/out/ssh.copy").value())["sandboxed"], true);
    const std::vector<std::string> said = notes();
    ASSERT_GE(said.size(), 5u);
    EXPECT_EQ(said[0].rfind("Warning: SSH server 'box' uses ssh-agent", 0), 0u);
    EXPECT_EQ(
        said[1],
        "Warning: this agent has SSH servers but the sandbox has no network, so it cannot reach "
        "them. Allow network in the agent's sandbox settings.");
    EXPECT_EQ(said[2].rfind("Warning: the workspace folder ", 0), 0u);
    EXPECT_EQ(said[3], "write " + rd + "/system.md: failed");
    EXPECT_EQ(said[4], "write " + workspace() + "/made.txt: ok");
    EXPECT_EQ(read_file(rd + "/system.md").value_or(""), "");
    EXPECT_TRUE(std::filesystem::exists(workspace() + "/made.txt"));
  });
}

// The daemon's certificate bundle, in a folder the closed sandbox does not show otherwise, is
// readable by the worker inside under the name its variable gives.
TEST_F(Sandbox, TheWorkerInsideReadsTheDaemonsTrust) {
  const std::string bundle = dir_.path() + "/pki/ca.pem";
  std::filesystem::create_directories(dir_.path() + "/pki");
  std::ofstream(bundle) << "the authority";
  env_.set("SSL_CERT_FILE", bundle);
  env_.unset("SSL_CERT_DIR");
  under_each_kind([&](ConfinementKind) {
    RunContext c = context("");
    const std::string rd = c.run_dir;
    c.spec.sandbox = "bwrap";
    c.task = script({{{"op", "dump"}, {"file", rd + "/out/dump.json"}},
                     {{"op", "copy"}, {"from", bundle}, {"to", rd + "/out/ca.copy"}},
                     {{"op", "done"}, {"output", "ok"}}});
    proto::Outcome outcome = run_job(c);
    ASSERT_TRUE(outcome.ok) << outcome.error;
    Json dump = Json::parse(read_file(rd + "/out/dump.json").value());
    EXPECT_EQ(dump["env"]["SSL_CERT_FILE"], bundle);
    EXPECT_EQ(read_file(rd + "/out/ca.copy").value_or("(not copied)"), "the authority");
  });
}

// Where no confinement works, no job runs: its worker would reach the node's home.
TEST_F(Sandbox, WithoutAnyConfinementNoJobRuns) {
  for (const char* sandbox : {"none", "bwrap"}) {
    SCOPED_TRACE(sandbox);
    reset();
    platform::testing::force_confinement_kind(ConfinementKind::kNone);
    RunContext c = context(script({{{"op", "done"}, {"output", "ok"}}}));
    c.spec.sandbox = sandbox;
    proto::Outcome outcome = run_job(c);
    EXPECT_EQ(outcome.error, no_sandbox_error());
    EXPECT_EQ(events(), std::vector<Json>{error_event(no_sandbox_error())});
    EXPECT_FALSE(std::filesystem::exists(c.run_dir + "/mcp.json"));
  }
}

}  // namespace
}  // namespace velmora::node::testing
