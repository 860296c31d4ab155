// The launch half of a run: checks, workspace, run folder files, command line, environment,
// the start event and its notes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>

#include "base/text.h"
#include "node/process/run_process.h"
#include "node/runs/fixture.h"
#include "platform/process.h"
#include "support/patience.h"

namespace velmora::node::testing {
namespace {

// Flattens the dumped environment object into a name-to-value map so a whole environment can be
// compared in one EXPECT_EQ; every value must be a JSON string, or get<std::string> throws.
std::map<std::string, std::string> env_map(const Json& env) {
  std::map<std::string, std::string> out;
  for (auto& [name, value] : env.items()) out[name] = value.get<std::string>();
  return out;
}

// Returns JSON null when the file cannot be read, so a missing dump or copy shows up as a mismatch
// against the expected object; text that is present but not JSON makes Json::parse throw.
Json read_json(const std::string& path) {
  Result<std::string> text = read_file(path);
  if (!text) return nullptr;
  return Json::parse(*text);
}

// Empty subclass that only gives these tests their own suite name; every helper they call comes
// from RunFixture.
class Launch : public RunFixture {};

TEST_F(Launch, RunFolderHoldsTheInputsAndTheSecretFilesOnlyWhileTheWorkerRuns) {
  RunContext c = context("");
  c.spec.prompt = "You are careful.\n";
  proto::SshServer server;
  server.name = "box";
  server.host = "127.0.0.1";
  server.auth = "password";
  // Both this password and the MCP env below refer to ${RUNNER_TEST_PW}, which is set only after
  // the spec is built, so the expanded values checked later show the variable is read at launch.
  server.password = "pw-${RUNNER_TEST_PW}";
  c.spec.ssh_servers = {server};
  c.spec.mcp_servers = Json{{"files", {{"command", "srv"}, {"env", {{"T", "${RUNNER_TEST_PW}"}}}}}};
  env_.set("RUNNER_TEST_PW", "s3cret");
  // The run folder is home_/runs/<run_id>; the script's steps read paths inside it while the
  // worker is still alive.
  const std::string rd = home_ + "/runs/" + c.run_id;
  // Copies go to this folder outside the run folder, so the secret files' contents can still be
  // checked after the node has removed them.
  const std::string kept = seen();
  // The stat step reports the modes of these paths as a note event; the two copies capture
  // mcp.json and ssh.json before they disappear.
  c.task = script({
      {{"op", "stat"}, {"paths", {rd, rd + "/out", rd + "/mcp.json", rd + "/ssh.json"}}},
      {{"op", "copy"}, {"from", rd + "/mcp.json"}, {"to", kept + "/mcp.copy"}},
      {{"op", "copy"}, {"from", rd + "/ssh.json"}, {"to", kept + "/ssh.copy"}},
      {{"op", "done"}, {"output", "fine"}},
  });
  proto::Outcome outcome = run_job(c);
  ASSERT_TRUE(outcome.ok) << outcome.error;

  // back() is used because the node's own empty-workspace warning note comes earlier; the stat
  // result is the last note.
  std::vector<Json> notes = of_type("note");
  ASSERT_FALSE(notes.empty());
  Json modes = Json::parse(notes.back()["text"].get<std::string>());
  // Folders 700 and secret files 600: only the owner can enter the folders or read the files while
  // they exist.
  EXPECT_EQ(modes, (Json{{rd, "700"},
                         {rd + "/out", "700"},
                         {rd + "/mcp.json", "600"},
                         {rd + "/ssh.json", "600"}}));
  // system.md and task.md outlive the run, unlike the two secret files checked next.
  EXPECT_EQ(read_file(rd + "/system.md").value_or("?"), "You are careful.\n");
  EXPECT_EQ(read_file(rd + "/task.md").value_or("?"), c.task);
  EXPECT_FALSE(std::filesystem::exists(rd + "/mcp.json"));
  EXPECT_FALSE(std::filesystem::exists(rd + "/ssh.json"));

  // The MCP config is wrapped under mcpServers, and ${RUNNER_TEST_PW} has been replaced by the
  // daemon's value s3cret.
  EXPECT_EQ(read_json(kept + "/mcp.copy"),
            (Json{{"mcpServers", {{"files", {{"command", "srv"}, {"env", {{"T", "s3cret"}}}}}}}}));
  Json ssh = read_json(kept + "/ssh.copy");
  EXPECT_EQ(ssh["sandboxed"], false);
  // known_hosts sits in the node home rather than the run folder, and the run leaves that file in
  // place.
  EXPECT_EQ(ssh["known_hosts"], home_ + "/known_hosts");
  // Only the variable part is replaced: "pw-${RUNNER_TEST_PW}" becomes "pw-s3cret".
  EXPECT_EQ(ssh["servers"][0]["password"], "pw-s3cret");
  EXPECT_TRUE(std::filesystem::exists(home_ + "/known_hosts"));
}

// With no servers set, the worker still gets an mcp.json holding an empty mcpServers object, while
// ssh.json is never written; the stat note reports a missing path as null.
TEST_F(Launch, NoSshServersMeansNoSshFileButAnMcpFileAllTheSame) {
  RunContext c = context("");
  const std::string rd = home_ + "/runs/" + c.run_id;
  c.task = script({{{"op", "copy"}, {"from", rd + "/mcp.json"}, {"to", seen() + "/mcp.copy"}},
                   {{"op", "stat"}, {"paths", {rd + "/ssh.json"}}},
                   {{"op", "done"}, {"output", "x"}}});
  ASSERT_TRUE(run_job(c).ok);
  EXPECT_EQ(read_json(seen() + "/mcp.copy"), (Json{{"mcpServers", Json::object()}}));
  EXPECT_EQ(Json::parse(of_type("note").back()["text"].get<std::string>())[rd + "/ssh.json"],
            nullptr);
}

// One row of the command-line table: adjust edits the context, args builds the expected argv after
// the program path, and extra_env lists the variables added on top of those every worker gets.
struct CommandCase {
  const char* name;
  std::function<void(RunContext&)> adjust;
  std::function<std::vector<std::string>(const std::string& ws, const std::string& rd)> args;
  std::map<std::string, std::string> extra_env;  // beyond the fixed part
};

TEST_F(Launch, CommandLineAndEnvironmentFollowTheTables) {
  // These daemon variables are compared below: most pass through, TMPDIR is replaced, and
  // SSH_AUTH_SOCK appears only in the case whose SSH server uses agent auth.
  env_.set("HOME", "/home/daemon");
  env_.set("PATH", "/opt/x/bin:/usr/bin:/bin");
  env_.set("TMPDIR", "/var/tmp/d");
  env_.set("TZ", "Europe/Vienna");
  env_.set("SSH_AUTH_SOCK", "/run/agent.sock");
  // A person's trust for https, passed on as it is.
  env_.set("SSL_CERT_FILE", "/srv/pki/ca bundle.pem");
  env_.set("SSL_CERT_DIR", "/srv/pki/hashed:/etc/ssl/certs");
  // Cleared because the worker environment is compared exactly, so nothing left over from the
  // test's own environment may decide the result.
  env_.unset("TEMP");
  env_.unset("TMP");
  env_.unset("USERPROFILE");
  // Secrets of the daemon that no worker may see.
  env_.set("VELMORA_NODE_CREDENTIAL", "cred-123");
  env_.set("VELMORA_MASTER_KEY", "master-456");
  env_.set("OPENAI_API_KEY", "sk-daemon-own");
  env_.set("ANTHROPIC_API_KEY", "sk-daemon-anthropic");

  // Fixed start of every expected argv; the run-folder parameter is unused here.
  auto base = [](const std::string& ws, const std::string&, const std::string& kind) {
    return std::vector<std::string>{"--json", "--root", ws, "--provider", kind};
  };
  // Ends with --max-steps, so each case must push the step count right after it: 30 when the spec
  // sets none, 7 in the full case.
  auto files = [](const std::string& rd) {
    return std::vector<std::string>{"--system-file", rd + "/system.md", "--prompt-file",
                                    rd + "/task.md", "--max-steps"};
  };
  std::vector<CommandCase> cases = {
      {"plain anthropic job without a key",
       [](RunContext&) {},
       [&](const std::string& ws, const std::string& rd) {
         auto a = base(ws, rd, "anthropic");
         for (auto& f : files(rd)) a.push_back(f);
         a.push_back("30");
         return a;
       },
       // The fixture's agents answer every question no by policy.
       {{"KELM_STREAM", "1"}, {"KELM_NO_APPROVER", "1"}}},
      {"approval ask: a person may answer",
       [](RunContext& c) { c.spec.approval = "ask"; },
       [&](const std::string& ws, const std::string& rd) {
         auto a = base(ws, rd, "anthropic");
         for (auto& f : files(rd)) a.push_back(f);
         // With approval ask the argv is unchanged from the first case; the only difference is
         // that KELM_NO_APPROVER is left out of the environment.
         a.push_back("30");
         return a;
       },
       {{"KELM_STREAM", "1"}}},
      {"everything set",
       [](RunContext& c) {
         // Given with spaces on both sides; the expected argv carries it trimmed to m1.
         c.spec.model = "  m1 ";
         c.spec.tools = {"read", "grep"};
         c.spec.approval = "auto";
         c.spec.max_steps = 7;
         c.spec.temperature = 0.7;
         c.spec.tool_output_limit = 1000;
         c.spec.reasoning_effort = "high";
         proto::SshServer s;
         s.name = "a";
         s.auth = "agent";
         c.spec.ssh_servers = {s};
         c.session = "sess_1-A";
         c.raw_tool_output = true;
         c.provider.kind = "openai";
         c.provider.api_key = "sk-job";
         c.provider.base_url = "http://127.0.0.1:9/v1";
       },
       [&](const std::string& ws, const std::string& rd) {
         // Expected order: base, --model, the file flags and step count, then tools, the SSH
         // config path, --yes for approval auto, the session and --stop-after-tools.
         auto a = base(ws, rd, "openai");
         a.insert(a.end(), {"--model", "m1"});
         for (auto& f : files(rd)) a.push_back(f);
         // The tools list {"read", "grep"} becomes the single comma-joined argument "read,grep".
         a.insert(a.end(), {"7", "--tools", "read,grep", "--ssh-config", rd + "/ssh.json", "--yes",
                            "--session", "sess_1-A", "--stop-after-tools"});
         return a;
       },
       {{"KELM_STREAM", "0"},
        {"KELM_NO_APPROVER", "1"},
        {"OPENAI_API_KEY", "sk-job"},
        {"OPENAI_BASE_URL", "http://127.0.0.1:9/v1"},
        {"KELM_TEMPERATURE", "0.7"},
        {"KELM_MAX_TOOL_BYTES", "1000"},
        {"KELM_REASONING_EFFORT", "high"},
        {"SSH_AUTH_SOCK", "/run/agent.sock"}}},
      {"provider model, temperature 1, approval in capitals, job key from the server only",
       [](RunContext& c) {
         c.provider.kind = "openai";
         // No model on the spec, so the provider's model is used, trimmed from " gpt-x " to gpt-x.
         c.provider.model = " gpt-x ";
         // The key is named by a daemon variable that is set, yet the expected environment has no
         // OPENAI_API_KEY at all.
         c.provider.api_key_env = "OPENAI_API_KEY";
         // A temperature of 1.0 is expected as the text "1", where 0.7 gave "0.7".
         c.spec.temperature = 1.0;
         // In capitals: the expected argv has no --yes, unlike lowercase auto in the previous
         // case, and KELM_NO_APPROVER stays 1.
         c.spec.approval = "AUTO";
       },
       [&](const std::string& ws, const std::string& rd) {
         auto a = base(ws, rd, "openai");
         a.insert(a.end(), {"--model", "gpt-x"});
         for (auto& f : files(rd)) a.push_back(f);
         a.push_back("30");
         return a;
       },
       {{"KELM_STREAM", "0"}, {"KELM_NO_APPROVER", "1"}, {"KELM_TEMPERATURE", "1"}}},
  };

  for (const CommandCase& test : cases) {
    SCOPED_TRACE(test.name);
    reset();
    RunContext c = context("");
    test.adjust(c);
    // The worker's dump step writes its argv, cwd and environment to this file, read back right
    // after the run.
    const std::string dump = seen() + "/dump-" + std::to_string(runs_) + ".json";
    c.task = script({{{"op", "dump"}, {"file", dump}}, {{"op", "done"}, {"output", "ok"}}});
    proto::Outcome outcome = run_job(c);
    ASSERT_TRUE(outcome.ok) << outcome.error;
    Json seen = read_json(dump);
    const std::string ws = workspace();
    const std::string rd = home_ + "/runs/" + c.run_id;
    std::vector<std::string> argv = seen["argv"];
    ASSERT_FALSE(argv.empty());
    // argv[0] is the fake worker's path; only the arguments after it are compared with the table.
    EXPECT_EQ(argv.front(), fake_worker_path());
    EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.end()), test.args(ws, rd));
    EXPECT_EQ(seen["cwd"], ws);

    // Variables every worker gets: the daemon's PATH, HOME, TZ and TLS trust settings unchanged,
    // LANG and TERM fixed, and the KELM_ paths pointing into the run folder.
    std::map<std::string, std::string> want = {
        {"PATH", "/opt/x/bin:/usr/bin:/bin"},
        {"HOME", "/home/daemon"},
        {"TZ", "Europe/Vienna"},
        {"SSL_CERT_FILE", "/srv/pki/ca bundle.pem"},
        {"SSL_CERT_DIR", "/srv/pki/hashed:/etc/ssl/certs"},
        {"LANG", "C.UTF-8"},
        {"TERM", "dumb"},
        {"KELM_CONFIG", rd + "/no-config.json"},
        {"KELM_MCP_CONFIG", rd + "/mcp.json"},
        {"KELM_LOG_FILE", rd + "/out/worker.log"},
    };
    // It runs in the job's sandbox, with a temporary folder of its own, gone after the run.
    want["VELMORA_SANDBOXED"] = "1";
    for (auto& [name, value] : test.extra_env) want[name] = value;
    std::map<std::string, std::string> got = env_map(seen["env"]);
    // TMPDIR is checked on its own: it must differ from the daemon's, be non-empty and already be
    // gone after the run; it is then erased from got before the exact comparison.
    const std::string temp = got["TMPDIR"];
    EXPECT_NE(temp, "/var/tmp/d");
    EXPECT_FALSE(temp.empty());
    EXPECT_FALSE(std::filesystem::exists(temp)) << temp;
    got.erase("TMPDIR");
    EXPECT_EQ(got, want);
  }
}

TEST_F(Launch, HomeFallsBackToUserProfileThenTheWorkspaceAndPathToTheSystemDefault) {
  // With HOME and PATH unset, HOME is expected to come from USERPROFILE and PATH to be
  // /usr/local/bin:/usr/bin:/bin, while USERPROFILE itself is not passed on.
  env_.unset("HOME");
  env_.unset("PATH");
  env_.set("USERPROFILE", "/home/profile");
  RunContext c = context("");
  const std::string dump = seen() + "/dump.json";
  c.task = script({{{"op", "dump"}, {"file", dump}}, {{"op", "done"}, {"output", "ok"}}});
  // Without PATH the program must be found by its full path.
  env_.set("VELMORA_WORKER", fake_worker_path());
  ASSERT_TRUE(run_job(c).ok);
  Json seen = read_json(dump);
  EXPECT_EQ(seen["env"]["HOME"], "/home/profile");
  EXPECT_EQ(seen["env"]["PATH"], "/usr/local/bin:/usr/bin:/bin");
  EXPECT_FALSE(seen["env"].contains("USERPROFILE"));

  // Second pass: with USERPROFILE gone too, the fallback for HOME is the workspace.
  env_.unset("USERPROFILE");
  reset();
  c = context(script({{{"op", "dump"}, {"file", dump}}, {{"op", "done"}, {"output", "ok"}}}));
  ASSERT_TRUE(run_job(c).ok);
  EXPECT_EQ(read_json(dump)["env"]["HOME"], workspace());
}

TEST_F(Launch, StartEventAndWarningNotesComeBeforeTheWorkersLines) {
  RunContext c = context("");
  c.spec.model = " m1 ";
  c.spec.sandbox = "Bwrap";  // not the sandbox: runs directly
  std::string long_task = script({{{"op", "done"}, {"output", "ok"}}});
  // A 2500-character comment line makes the task longer than the 2000-character cut the start
  // event applies.
  long_task += "# " + std::string(2500, 'y') + "\n";
  c.task = long_task;
  ASSERT_TRUE(run_job(c).ok);
  std::vector<Json> all = events();
  ASSERT_GE(all.size(), 4u);
  // The start event shows the model as given, spaces included, though argv trims it; approval
  // reads deny when the spec sets none.
  EXPECT_EQ(all[0], (Json{{"type", "start"},
                          {"agent", "agent1"},
                          {"model", " m1 "},
                          {"provider", "prov"},
                          {"workspace", workspace()},
                          {"sandbox", "Bwrap"},
                          {"approval", "deny"},
                          {"task", truncate_chars(long_task, 2000)}}));
  // The cut task is 2000 characters plus an ellipsis, so its byte size is 2000 plus the ellipsis'
  // UTF-8 length.
  EXPECT_EQ(all[0]["task"].get<std::string>().size(), 2000u + std::string("…").size());
  // The fixture's workspace is empty, so this warning comes second, after start and before the
  // worker's first line, the session event.
  EXPECT_EQ(all[1], note_event("Warning: the workspace folder " + workspace() +
                               " is empty, so the agent has no files to work on. To work on your "
                               "project, set the Project folder for this run (or the agent's "
                               "workspace)."));
  EXPECT_EQ(all[2], (Json{{"type", "session"}, {"id", "fake-session"}}));
}

TEST_F(Launch, WorkspaceWithOnlyTheWorkersFolderIsEmptyOneMoreFileIsNot) {
  // A workspace holding only .kelmharness still counts as empty and gets the one warning note;
  // after README is added, no note is expected.
  std::filesystem::create_directories(workspace() + "/.kelmharness");
  RunContext c = context(script({{{"op", "done"}, {"output", "ok"}}}));
  ASSERT_TRUE(run_job(c).ok);
  EXPECT_EQ(of_type("note").size(), 1u);
  std::ofstream(workspace() + "/README") << "x";
  reset();
  c = context(script({{{"op", "done"}, {"output", "ok"}}}));
  ASSERT_TRUE(run_job(c).ok);
  EXPECT_TRUE(of_type("note").empty());
}

TEST_F(Launch, ProjectFolderInsideAnAllowedRootIsTheWorkspace) {
  const std::string project = dir_.path() + "/projects/p1";
  std::filesystem::create_directories(project);
  std::ofstream(project + "/main.c") << "int main;";
  // policy.json in the node home lists the allowed roots; the project lies inside dir_/projects,
  // so it is accepted.
  std::ofstream(home_ + "/policy.json")
      << Json{{"allowed_workspace_roots", {dir_.path() + "/projects"}}}.dump();
  RunContext c = context(
      script({{{"op", "dump"}, {"file", seen() + "/d.json"}}, {{"op", "done"}, {"output", "ok"}}}));
  // The spaces around the path are trimmed: both the worker's cwd and the start event's workspace
  // show the plain path, and main.c keeps the empty-workspace note away.
  c.workspace = "  " + project + " ";
  ASSERT_TRUE(run_job(c).ok);
  EXPECT_EQ(read_json(seen() + "/d.json")["cwd"], project);
  EXPECT_EQ(of_type("start")[0]["workspace"], project);
  EXPECT_TRUE(of_type("note").empty());
}

// error is compared exactly, unless prefix is true, when outcome.error only has to begin with it.
struct FailureCase {
  const char* name;
  std::function<void(RunContext&, const std::string& tmp)> adjust;
  std::string error;  // exact, or the beginning when `prefix`
  bool prefix = false;
};

TEST_F(Launch, ChecksFailTheRunBeforeAnythingStarts) {
  // Folders made here lie outside the node's allowed root home_/workspaces, which the expected
  // messages name.
  const std::string tmp = dir_.path();
  std::filesystem::create_directories(tmp + "/elsewhere");
  std::ofstream(tmp + "/a-file") << "x";
  std::vector<FailureCase> cases = {
      {"empty session id", [](RunContext& c, auto&) { c.session = ""; }, "invalid session id"},
      {"65-character session id", [](RunContext& c, auto&) { c.session = std::string(65, 'a'); },
       "invalid session id"},
      {"session id with a dot", [](RunContext& c, auto&) { c.session = "a.b"; },
       "invalid session id"},
      {"session id with a non-ASCII letter",
       [](RunContext& c, auto&) { c.session = "caf\xc3\xa9"; }, "invalid session id"},
      {"openai without any model",
       [](RunContext& c, auto&) {
         c.provider.kind = "openai";
         // A blank model on the spec and none on the provider fails for this kind; the message
         // names the provider 'prov'.
         c.spec.model = "  ";
       },
       "no model name: set one on the agent, or a default model on its provider 'prov' (Velmora > "
       "Providers)"},
      {"relative project folder", [](RunContext& c, auto&) { c.workspace = " proj "; },
       "project folder 'proj' must be an existing absolute directory"},
      {"project folder that is a file", [](RunContext& c, auto& t) { c.workspace = t + "/a-file"; },
       "project folder '" + tmp + "/a-file' must be an existing absolute directory"},
      {"project folder outside the allowed roots",
       [](RunContext& c, auto& t) { c.workspace = t + "/elsewhere"; },
       "the folder " + tmp + "/elsewhere is outside the folders this node allows (" + home_ +
           "/workspaces)"},
      {"link inside the root that leads outside it",
       [this](RunContext& c, auto& t) {
         // A link inside the allowed root is judged by where it leads: the error names
         // tmp/elsewhere, not the link.
         std::filesystem::create_directory_symlink(t + "/elsewhere", home_ + "/workspaces/link");
         c.workspace = home_ + "/workspaces/link";
       },
       "the folder " + tmp + "/elsewhere is outside the folders this node allows (" + home_ +
           "/workspaces)"},
      {"agent workspace outside the allowed roots",
       [](RunContext& c, auto& t) { c.spec.workspace = t + "/new-outside"; },
       "the folder " + tmp + "/new-outside is outside the folders this node allows (" + home_ +
           "/workspaces)"},
      {"agent id climbing out of the workspaces folder",
       [](RunContext& c, auto&) { c.spec.id = ".."; },
       "the agent id '..' cannot name a workspace folder", true},
      {"agent id with a slash", [](RunContext& c, auto&) { c.spec.id = "../../etc"; },
       "the agent id '../../etc' cannot name a workspace folder", true},
      {"empty agent id", [](RunContext& c, auto&) { c.spec.id = ""; },
       "the agent id '' cannot name a workspace folder", true},
      {"MCP variable the daemon lacks",
       [](RunContext& c, auto&) {
         // The two missing variables are written Z first but reported sorted, A before Z.
         c.spec.mcp_servers = Json{{"s", {{"env", {{"A", "${RUNNER_NO_Z}${RUNNER_NO_A}"}}}}}};
       },
       "MCP config uses ${RUNNER_NO_A}, ${RUNNER_NO_Z} but Velmora has no such environment "
       "variable. Export it before starting Velmora."},
      {"SSH password variable the daemon lacks",
       [](RunContext& c, auto&) {
         proto::SshServer s;
         s.auth = "password";
         s.password = "${RUNNER_NO_PW}";
         c.spec.ssh_servers = {s};
       },
       "An SSH server uses a password from ${RUNNER_NO_PW} but Velmora has no such environment "
       "variable. Export it before starting Velmora, or enter the password in the agent."},
  };
  for (const FailureCase& test : cases) {
    SCOPED_TRACE(test.name);
    reset();
    RunContext c = context(script({{{"op", "done"}, {"output", "ok"}}}));
    // adjust runs after context, so it overrides the fixture's defaults.
    test.adjust(c, tmp);
    proto::Outcome outcome = run_job(c);
    EXPECT_FALSE(outcome.ok);
    if (test.prefix) {
      EXPECT_EQ(outcome.error.rfind(test.error, 0), 0u) << outcome.error;
    } else {
      EXPECT_EQ(outcome.error, test.error);
    }
    // Each failing check leaves exactly one event, the error, with no start event, so nothing of
    // the run began.
    EXPECT_EQ(events(), std::vector<Json>{error_event(outcome.error)});
  }
  // Nothing was made outside the roots, and no agent id reached outside the workspaces.
  EXPECT_FALSE(std::filesystem::exists(tmp + "/new-outside"));
  EXPECT_FALSE(std::filesystem::exists(home_ + "/etc"));
}

// Unlike the checks above, this failure comes after the start event: one start, one error,
// mcp.json gone and task.md kept.
TEST_F(Launch, MissingWorkerProgramFailsWithAHintAndLeavesNoSecretFile) {
  env_.set("VELMORA_WORKER", dir_.path() + "/no-such-worker");
  RunContext c = context("task");
  proto::Outcome outcome = run_job(c);
  // The system's error text comes first, then the hint on building or naming the worker.
  EXPECT_EQ(outcome.error, "cannot start " + dir_.path() +
                               "/no-such-worker: No such file or directory (the worker program was "
                               "not found: build velmora-worker or name it with VELMORA_WORKER)");
  EXPECT_EQ(of_type("error").size(), 1u);
  EXPECT_EQ(of_type("start").size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(c.run_dir + "/mcp.json"));
  EXPECT_TRUE(std::filesystem::exists(c.run_dir + "/task.md"));
}

// As the daemon runs: the worker started under the real shepherd program. A worker that is
// nowhere (a bare name not on PATH, a named file that is missing) is told before anything
// starts, with the hint, rather than as the shepherd's bare exit code.
TEST_F(Launch, UnderTheShepherdAWorkerThatCannotStartIsNamedWithTheHint) {
  const std::string hint =
      ": No such file or directory (the worker program was not found: build velmora-worker or "
      "name it with VELMORA_WORKER)";
  struct Case {
    const char* what;
    std::optional<std::string> worker;  // VELMORA_WORKER, or unset
    std::string error;
  };
  const std::string missing = dir_.path() + "/no-such-worker";
  const std::vector<Case> cases = {
      // Nothing beside this test program or above it, and PATH holds an empty folder only.
      {"bare name", std::nullopt, "cannot start velmora-worker" + hint},
      {"named file", missing, "cannot start " + missing + hint},
  };
  // PATH holds only this empty folder, so the bare name cannot be found on it.
  std::filesystem::create_directories(dir_.path() + "/empty-bin");
  env_.set("PATH", dir_.path() + "/empty-bin");
  // Launches go through the real shepherd program; Unset's destructor sets it back to empty when
  // the test leaves, even on an early ASSERT return, so later tests do not inherit it.
  set_shepherd_program(std::string(VELMORA_PROGRAM_DIR) + "/velmora-run-shepherd");
  struct Unset {
    ~Unset() { set_shepherd_program(""); }
  } unset;
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    reset();
    if (test.worker) {
      env_.set("VELMORA_WORKER", *test.worker);
    } else {
      env_.unset("VELMORA_WORKER");
    }
    proto::Outcome outcome = run_job(context("task"));
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.error, test.error);
    // Only the error event is expected, with no start event, unlike the missing worker launched
    // without the shepherd.
    EXPECT_EQ(events(), std::vector<Json>{error_event(outcome.error)});
  }
}

// The shepherd's own failed start (a worker that went between the daemon's look and the
// start) carries the same hint on its standard error, which the run's error quotes.
TEST(Shepherd, AFailedStartSaysSoWithTheHintAndExits127) {
  velmora::testing::TempDir dir;
  const std::string missing = dir.path() + "/gone-worker";
  platform::ProcessSpec spec;
  // The shepherd, its marker argument and this test's pid, then "--" and the worker's argv, whose
  // program file does not exist.
  spec.argv = {std::string(VELMORA_PROGRAM_DIR) + "/velmora-run-shepherd",
               kShepherdArgument,
               std::to_string(::getpid()),
               "--",
               missing,
               "--json"};
  // Only standard error is piped; it is read to its end before waiting, so a full pipe cannot hold
  // the child up.
  spec.stdin_mode = platform::Stream::kNull;
  spec.stdout_mode = platform::Stream::kNull;
  spec.stderr_mode = platform::Stream::kPipe;
  Result<platform::Child> child = platform::spawn_process(spec);
  ASSERT_TRUE(child) << child.error();
  std::string err;
  char buffer[512];
  ssize_t got;
  while ((got = ::read(child->stderr_fd, buffer, sizeof buffer)) > 0)
    err.append(buffer, static_cast<std::size_t>(got));
  ::close(child->stderr_fd);
  std::optional<platform::ExitStatus> status =
      platform::wait_exit(child->pid, velmora::testing::kEventWait);
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->signaled);
  // 127 matches the exit code shells use when a command cannot be found.
  EXPECT_EQ(status->code, 127);
  // The shepherd's message ends with a newline, unlike the run errors quoted elsewhere.
  EXPECT_EQ(err, "cannot start " + missing +
                     ": No such file or directory (the worker program was not found: build "
                     "velmora-worker or name it with VELMORA_WORKER)\n");
}

TEST_F(Launch, RunFolderWithoutRoomForOutFailsNamingIt) {
  // A file in the way of "out" fails for every user, root included; a link there is never
  // followed into the folder it names.
  const std::string elsewhere = dir_.path() + "/elsewhere";
  std::filesystem::create_directories(elsewhere);
  struct Case {
    const char* name;
    std::function<void(const std::string&)> plant;
  } cases[] = {
      {"a file", [](const std::string& out) { std::ofstream(out) << "in the way"; }},
      {"a link",
       [&](const std::string& out) { std::filesystem::create_directory_symlink(elsewhere, out); }},
  };
  for (const Case& k : cases) {
    reset();
    RunContext c = context("task");
    // The run folder is made first so that out can be planted inside it before the run.
    std::filesystem::create_directories(c.run_dir);
    k.plant(c.run_dir + "/out");
    proto::Outcome outcome = run_job(c);
    EXPECT_EQ(outcome.error, "run dir: " + c.run_dir +
                                 "/out exists but is not a folder of this node (a link or a file)")
        << k.name;
  }
  // The link case must not have written anything into the folder the link names.
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
}

}  // namespace
}  // namespace velmora::node::testing
