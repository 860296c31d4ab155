// The bubblewrap sandbox: its argument list, and a run inside it where bwrap works here.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "node/runs/fixture.h"

namespace velmora::node::testing {
namespace {

std::vector<std::string> system_binds() {
  std::vector<std::string> out;
  for (const char* p : {"/usr", "/bin", "/sbin", "/lib", "/lib64", "/etc", "/opt"}) {
    if (std::filesystem::exists(p)) out.insert(out.end(), {"--ro-bind", p, p});
  }
  return out;
}

struct ArgsCase {
  const char* name;
  std::function<void(proto::AgentSpec&)> adjust;
  std::string worker;
  std::vector<std::string> tail;  // after the fixed part
};

TEST(BwrapArgs, ListFollowsTheTable) {
  velmora::testing::TempDir dir;
  const std::string key = dir.file("id_ed25519");
  std::ofstream(key) << "key";
  std::filesystem::create_directories(dir.file("key-folder"));
  const std::string ws = "/w/space", rd = "/r/run-1", kh = "/h/known_hosts";
  auto server = [](const std::string& auth, const std::string& file) {
    proto::SshServer s;
    s.auth = auth;
    s.identity_file = file;
    return s;
  };
  std::vector<ArgsCase> cases = {
      {"worker below /usr, network allowed",
       [](proto::AgentSpec&) {},
       "/usr/lib/velmora/worker",
       {}},
      {"worker in a home folder",
       [](proto::AgentSpec&) {},
       "/home/u/bin/worker",
       {"--ro-bind", "/home/u/bin/worker", "/home/u/bin/worker"}},
      {"worker below /opt, no network",
       [](proto::AgentSpec& s) { s.network = false; },
       "/opt/velmora/worker",
       {"--unshare-net"}},
      {"ssh servers: existing key files only, then known_hosts",
       [&](proto::AgentSpec& s) {
         s.ssh_servers = {server("key", key), server("agent", key),
                          server("key", dir.file("missing")), server("key", dir.file("key-folder")),
                          server("password", "")};
         s.network = false;
       },
       "/bin/worker",
       {"--ro-bind", key, key, "--bind", kh, kh, "--unshare-net"}},
  };
  for (const ArgsCase& test : cases) {
    SCOPED_TRACE(test.name);
    proto::AgentSpec spec;
    test.adjust(spec);
    std::vector<std::string> want = {"bwrap", "--die-with-parent", "--unshare-pid", "--unshare-ipc",
                                     "--new-session"};
    for (const std::string& b : system_binds()) want.push_back(b);
    want.insert(want.end(), {"--dev", "/dev", "--proc", "/proc", "--tmpfs", "/tmp", "--bind", ws,
                             ws, "--ro-bind", rd, rd, "--bind", rd + "/out", rd + "/out"});
    want.insert(want.end(), test.tail.begin(), test.tail.end());
    EXPECT_EQ(bwrap_args(spec, ws, test.worker, rd, kh), want);
  }
}

TEST(BwrapArgs, SshWarningsOnlyUnderTheSandbox) {
  proto::SshServer agent;
  agent.name = "box";
  agent.auth = "agent";
  EXPECT_TRUE(bwrap_ssh_warnings("none", {agent}).empty());
  EXPECT_TRUE(bwrap_ssh_warnings("bwrap ", {agent}).empty());
  std::vector<std::string> warnings = bwrap_ssh_warnings("bwrap", {agent});
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("SSH server 'box' uses ssh-agent / default-key login", 0), 0u);
}

class Sandbox : public RunFixture {};

TEST_F(Sandbox, RunsInsideBubblewrapWithReadOnlyInputs) {
  if (!bwrap_usable())
    GTEST_SKIP() << "bubblewrap is not usable here (not installed, or user namespaces are off)";
  env_.set("HOME", "/home/daemon");
  env_.set("SSH_AUTH_SOCK", "/run/agent.sock");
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
  EXPECT_LT(dump["pid"].get<int>(), 10);  // its own process-id namespace
  EXPECT_EQ(Json::parse(read_file(rd + "/out/ssh.copy").value())["sandboxed"], true);
  std::vector<std::string> notes;
  for (const Json& e : of_type("note")) notes.push_back(e["text"]);
  ASSERT_GE(notes.size(), 5u);
  EXPECT_EQ(notes[0].rfind("Warning: SSH server 'box' uses ssh-agent", 0), 0u);
  EXPECT_EQ(
      notes[1],
      "Warning: this agent has SSH servers but the sandbox has no network, so it cannot reach "
      "them. Allow network in the agent's sandbox settings.");
  EXPECT_EQ(notes[2].rfind("Warning: the workspace folder ", 0), 0u);
  EXPECT_EQ(notes[3], "write " + rd + "/system.md: failed");
  EXPECT_EQ(notes[4], "write " + workspace() + "/made.txt: ok");
  EXPECT_EQ(read_file(rd + "/system.md").value_or(""), "");
  EXPECT_TRUE(std::filesystem::exists(workspace() + "/made.txt"));
}

TEST_F(Sandbox, UnusableBubblewrapFailsTheRunBeforeAnythingStarts) {
  env_.set("PATH", dir_.path());  // no bwrap to be found
  RunContext c = context(script({{{"op", "done"}, {"output", "ok"}}}));
  c.spec.sandbox = "bwrap";
  proto::Outcome outcome = run_job(c);
  EXPECT_EQ(outcome.error, bwrap_unusable_error());
  EXPECT_EQ(events(), std::vector<Json>{error_event(bwrap_unusable_error())});
  EXPECT_FALSE(std::filesystem::exists(c.run_dir + "/mcp.json"));
}

}  // namespace
}  // namespace velmora::node::testing
