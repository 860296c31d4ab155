// The bubblewrap sandbox: its argument list, and a run inside it where bwrap works here.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>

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
  velmora::testing::EnvGuard env;
  env.unset("SSL_CERT_FILE");
  env.unset("SSL_CERT_DIR");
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

// What the daemon's trust variables name is shown read-only inside, wherever it lies (a
// folder list of SSL_CERT_DIR one by one); names that are not there, or not absolute, are
// left out. The variables themselves are passed on unchanged.
TEST(BwrapArgs, TheDaemonsTrustIsBoundReadOnly) {
  velmora::testing::TempDir dir;
  const std::string bundle = dir.file("ca.pem");
  std::ofstream(bundle) << "certificates";
  const std::string hashed = dir.file("hashed");
  const std::string more = dir.file("more");
  std::filesystem::create_directories(hashed);
  std::filesystem::create_directories(more);
  struct Case {
    const char* name;
    std::optional<std::string> file, folders;
    std::vector<std::string> binds;
  };
  const Case cases[] = {
      {"neither", std::nullopt, std::nullopt, {}},
      {"a bundle file", bundle, std::nullopt, {"--ro-bind", bundle, bundle}},
      {"folders, one missing and one relative",
       std::nullopt,
       hashed + ":" + dir.file("missing") + ":certs:" + more,
       {"--ro-bind", hashed, hashed, "--ro-bind", more, more}},
      {"both; a file name with a colon is one name (missing here)",
       dir.file("a:b.pem"),
       hashed,
       {"--ro-bind", hashed, hashed}},
  };
  proto::AgentSpec spec;
  spec.network = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    velmora::testing::EnvGuard env;
    for (const auto& [name, value] :
         {std::pair{"SSL_CERT_FILE", c.file}, std::pair{"SSL_CERT_DIR", c.folders}}) {
      if (value) {
        env.set(name, *value);
      } else {
        env.unset(name);
      }
    }
    std::vector<std::string> args = bwrap_args(spec, "/w", "/usr/bin/worker", "/r", "/h");
    // The trust's binds come after the run folder's output folder.
    auto out = std::find(args.begin(), args.end(), "/r/out");
    ASSERT_NE(out, args.end());
    EXPECT_EQ(std::vector<std::string>(out + 2, args.end()), c.binds);
  }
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

// The daemon's certificate bundle, in a folder the sandbox does not show otherwise, is
// readable by the worker inside under the name its variable gives.
TEST_F(Sandbox, TheWorkerInsideReadsTheDaemonsTrust) {
  if (!bwrap_usable())
    GTEST_SKIP() << "bubblewrap is not usable here (not installed, or user namespaces are off)";
  const std::string bundle = dir_.path() + "/pki/ca.pem";
  std::filesystem::create_directories(dir_.path() + "/pki");
  std::ofstream(bundle) << "the authority";
  env_.set("SSL_CERT_FILE", bundle);
  env_.unset("SSL_CERT_DIR");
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
