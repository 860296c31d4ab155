/*
 * Drives the node's tool-call execution. run_command runs a command line in a folder under a time
 * limit and a confinement profile, and shapes both output streams into one text; run_tool_call
 * dispatches a proto::ToolSpec by kind, passing command calls through a gate set by the node's
 * policy.json and permission rules, and MCP calls and checks to the worker program VELMORA_WORKER
 * names. The StubWorker fixture points that variable at a wrapper around a Python stub that prints
 * or records what it is asked; RealWorker points it at the built worker, which talks to a fake MCP
 * server. EnvGuard and TempDir scope each test's environment and files.
 */
#include "node/toolcalls/toolexec.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/file_io.h"
#include "platform/confinement.h"
#include "platform/process.h"
#include "support/env_guard.h"
#include "support/patience.h"
#include "support/process_watch.h"
#include "support/temp_dir.h"

namespace velmora::node {
namespace {

using velmora::testing::EnvGuard;
using velmora::testing::TempDir;

const std::string kPeers = std::string(VELMORA_SOURCE_DIR) + "/tests/peers";
const std::string kStub = std::string(VELMORA_SOURCE_DIR) + "/tests/node/toolcalls/stub_worker.py";
const std::string kWorker = std::string(VELMORA_PROGRAM_DIR) + "/velmora-worker";

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// The error_code overload makes a missing folder read as empty instead of throwing, so a call
// folder that was never created and one that was cleaned up both pass an emptiness check.
std::vector<std::string> files_in(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

// Waits (bounded) until the process is gone; true when it is.
bool ends_soon(pid_t pid) {
  return testing::wait_until([pid] { return !platform::process_alive(pid); }, testing::kEventWait);
}

// Gives -1 when the file is missing or empty, which the callers' ASSERT_GT(..., 0) then reports.
pid_t read_pid(const std::string& path) {
  Result<std::string> text = read_file(path);
  return text && !text->empty() ? static_cast<pid_t>(std::stol(*text)) : -1;
}

TEST(RunCommand, ShapesTheOutputOfBothStreams) {
  TempDir dir;
  struct Case {
    std::string command;
    bool ok;
    std::string text;
  };
  // Standard output comes first; non-empty standard error follows under a "[stderr]" line, after a
  // blank line only when there was standard output. A failure starts with "exit code N" or "exit
  // code signal N". An invalid byte comes back as a three-byte replacement sequence. The whole
  // text, headers included, is capped at 30000 bytes and then ends in "\n[output cut]": in the
  // last case "x\n\n[stderr]\n" takes 12 bytes, leaving 29988 for the e's.
  const std::vector<Case> cases = {
      {"printf 'hello\\n'", true, "hello\n"},
      {"printf oops >&2", true, "[stderr]\noops"},
      {"printf 'out\\n'; printf 'err\\n' >&2", true, "out\n\n[stderr]\nerr\n"},
      {"true", true, ""},
      {"exit 3", false, "exit code 3\n"},
      {"echo partial; exit 255", false, "exit code 255\npartial\n"},
      {"kill -9 $$", false, "exit code signal 9\n"},
      {"printf 'bad \\377 byte'", true, "bad \xEF\xBF\xBD byte"},
      {"head -c 40000 /dev/zero | tr '\\0' a", true, repeat("a", 30000) + "\n[output cut]"},
      // Byte 30000 falls inside the second byte of an "é": the cut comes before it.
      {"head -c 29999 /dev/zero | tr '\\0' a; printf '\\303\\251\\303\\251'", true,
       repeat("a", 29999) + "\n[output cut]"},
      {"printf 'x\\n'; head -c 40000 /dev/zero | tr '\\0' e >&2", true,
       "x\n\n[stderr]\n" + repeat("e", 30000 - 12) + "\n[output cut]"},
  };
  for (const Case& c : cases) {
    // Arguments: the command, the folder it runs in, the limit in seconds and the confinement
    // profile; the unconfined profile keeps confinement out of these cases.
    ToolCallResult r = run_command(c.command, dir.path(), 10, perm::unconfined_profile());
    EXPECT_EQ(r.ok, c.ok) << c.command;
    EXPECT_EQ(r.text, c.text) << c.command;
  }
}

TEST(RunCommand, AWriterPastTheCapIsDrainedNotKilled) {
  TempDir dir;
  // With the pipe closed at the cap, tr would die of SIGPIPE and the command would fail.
  // The writers go well past the cap plus what a pipe buffers (64 KiB here).
  ToolCallResult r = run_command(
      "head -c 300000 /dev/zero | tr '\\0' b && head -c 300000 /dev/zero | tr '\\0' c >&2",
      dir.path(), 10, perm::unconfined_profile());
  EXPECT_TRUE(r.ok) << r.text.substr(0, 100);
  // The cap is shared, so once standard output fills it, nothing of the standard error part
  // appears.
  EXPECT_TRUE(r.text == repeat("b", 30000) + "\n[output cut]") << r.text.substr(0, 100);
}

TEST(RunCommand, TimeOutKillsTheWholeTree) {
  TempDir dir;
  // The setsid child leaves the shell's process group, yet must still die; the pid files land in
  // dir because the command runs there.
  ToolCallResult r = run_command(
      "echo started; setsid sh -c 'echo $$ > escaped.pid; exec sleep 30' & "
      "sh -c 'echo $$ > child.pid; exec sleep 30'",
      dir.path(), 1, perm::unconfined_profile());
  EXPECT_FALSE(r.ok);
  // Output produced before the limit follows the timeout line.
  EXPECT_EQ(r.text, "timed out after 1s\nstarted\n");
  const pid_t escaped = read_pid(dir.file("escaped.pid"));
  const pid_t child = read_pid(dir.file("child.pid"));
  ASSERT_GT(escaped, 0);
  ASSERT_GT(child, 0);
  EXPECT_TRUE(ends_soon(escaped));
  EXPECT_TRUE(ends_soon(child));
}

TEST(RunCommand, OutputHeldOpenByALeftoverProcessEndsAtTheLimit) {
  TempDir dir;
  // The shell ends at once, but its background child keeps standard output open.
  ToolCallResult r = run_command("echo early; sh -c 'echo $$ > bg.pid; exec sleep 30' &",
                                 dir.path(), 1, perm::unconfined_profile());
  EXPECT_FALSE(r.ok);
  // The limit is reported even though the shell itself has already exited.
  EXPECT_EQ(r.text, "timed out after 1s\nearly\n");
  const pid_t background = read_pid(dir.file("bg.pid"));
  ASSERT_GT(background, 0);
  EXPECT_TRUE(ends_soon(background));
}

TEST(RunCommand, AMissingFolderThatCannotBeMadeFailsToStart) {
  // /dev/null is not a folder, so the working folder cannot be created and the command never
  // starts; the message carries a reason after its fixed prefix.
  ToolCallResult r = run_command("true", "/dev/null/sub", 5, perm::unconfined_profile());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text.rfind("cannot start the command: ", 0), 0u) << r.text;
  EXPECT_GT(r.text.size(), std::string("cannot start the command: ").size());
}

// Splits env output into lines and keeps the text before the first '=' of each; the final line
// need not end in a newline.
std::set<std::string> env_names(const std::string& env_output) {
  std::set<std::string> names;
  std::size_t pos = 0;
  while (pos < env_output.size()) {
    const std::size_t end = env_output.find('\n', pos);
    const std::string line = env_output.substr(pos, end - pos);
    names.insert(line.substr(0, line.find('=')));
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  names.erase("");
  names.erase("PWD");  // the shell's own
  return names;
}

TEST(RunToolCall, ACommandSeesOnlyItsOwnFolderAndTheListedVariables) {
  TempDir home;
  EnvGuard env;
  env.set("VELMORA_CREDENTIAL_FOR_TEST", "secret");
  env.set("PATH", "/usr/bin:/bin");
  const std::string workspace = home.path() + "/tool-workspaces";
  // The tool runs in <home>/tool-workspaces; pwd -P prints the resolved path, so the expectation
  // resolves home too, while HOME is given unresolved.
  const std::string resolved_home = std::filesystem::weakly_canonical(home.path()).string();

  proto::ToolSpec spec;
  spec.kind = "command";
  spec.timeout_secs = 10;
  spec.command = "pwd -P; echo \"$HOME\"; echo \"$PATH\"; echo \"${TMPDIR-unset}\"";

  // TMPDIR reaches the command only when the node has it set.
  env.unset("TMPDIR");
  ToolCallResult r = run_tool_call(spec, home.path());
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.text, resolved_home + "/tool-workspaces\n" + workspace + "\n/usr/bin:/bin\nunset\n");

  env.set("TMPDIR", "/var/tmp/x");
  r = run_tool_call(spec, home.path());
  EXPECT_EQ(r.text,
            resolved_home + "/tool-workspaces\n" + workspace + "\n/usr/bin:/bin\n/var/tmp/x\n");

  spec.command = "env";
  r = run_tool_call(spec, home.path());
  ASSERT_TRUE(r.ok) << r.text;
  // Of the node's variables, only HOME, PATH and TMPDIR reach the command; the credential set
  // above does not.
  EXPECT_EQ(env_names(r.text), (std::set<std::string>{"HOME", "PATH", "TMPDIR"})) << r.text;
}

TEST(RunToolCall, RefusesUnknownKindsAsWritten) {
  TempDir home;
  // Kinds match exactly: a different case, empty text or a trailing space is refused, with the
  // kind quoted as given.
  for (const std::string kind : {"Command", "", "shell", "mcp "}) {
    proto::ToolSpec spec;
    spec.kind = kind;
    spec.command = "touch ran";
    ToolCallResult r = run_tool_call(spec, home.path());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, "this node cannot run tool calls of kind '" + kind + "'");
  }
  // Nothing is created in home, not even the workspace folder, so a refused kind runs nothing.
  EXPECT_TRUE(files_in(home.path()).empty());
}

TEST(RunToolCall, ALimitOfZeroMeansOneSecond) {
  TempDir home;
  proto::ToolSpec spec;
  spec.kind = "command";
  spec.command = "sleep 20";
  spec.timeout_secs = 0;
  ToolCallResult r = run_tool_call(spec, home.path());
  EXPECT_FALSE(r.ok);
  // A zero limit is reported as 1s: it is raised to one second and does not mean no limit.
  EXPECT_EQ(r.text, "timed out after 1s\n");
}

TEST(ChildPathValue, OursWhenUsableElseTheSystemDefault) {
  EnvGuard env;
  env.set("PATH", "/opt/x:/bin");
  // A usable PATH is passed as it is, even when empty; one with an invalid byte, or none at all,
  // gives the fixed default list.
  EXPECT_EQ(child_path_value(), "/opt/x:/bin");
  env.set("PATH", "");
  EXPECT_EQ(child_path_value(), "");
  env.set("PATH", "/opt/\xff");
  EXPECT_EQ(child_path_value(), "/usr/local/bin:/usr/bin:/bin");
  env.unset("PATH");
  EXPECT_EQ(child_path_value(), "/usr/local/bin:/usr/bin:/bin");
}

// A command call passes the gate a job's shell tool passes, under the approval mode of the
// node's policy: only what the rules allow outright runs where nobody can approve.
TEST(CommandGate, ThePolicyAndTheRulesDecideWhatRuns) {
  // Refusals are compared by prefix only. With no policy file a plain command runs, while one the
  // gate cannot read is refused whatever the policy; a policy that is not JSON, or whose
  // min_approval is not auto, ask or deny in that exact case, refuses the call with its own error.
  struct Case {
    const char* policy;  // nullptr: no policy file
    std::string command;
    std::string refusal;  // empty: the command runs
  } cases[] = {
      {nullptr, "touch ran", ""},
      {nullptr, "sudo touch ran",
       "refused: the command 'sudo touch ran' is denied by this node's "
       "permission rules"},
      // No rule refuses a script the gate cannot read, and no approval lets it through: the
      // server hears why, even under auto-approval.
      {nullptr, "eval \"$X\"",
       "refused: the command 'eval \"$X\"' cannot run on this node, because eval runs words "
       "the shell works out only when it runs, so no deny rule can be checked"},
      {R"({"min_approval":"ask"})", "X='touch ran'; echo \"$X\" | sh",
       "refused: the command 'X='touch ran'; echo \"$X\" | sh' cannot run on this node, because "
       "the script that `echo \"$X\"` pipes into sh cannot be read exactly"},
      {R"({"min_approval":"auto"})", "echo hi > ran", ""},
      {R"({"min_approval":"ask"})", "ls", ""},
      {R"({"min_approval":"ask"})", "touch ran",
       "refused: the command 'touch ran' needs approval (no permission rule allows `touch "
       "ran`), which nobody can give for a call from the server under this node's "
       "min_approval 'ask'"},
      {R"({"min_approval":"deny"})", "ls ../..", "refused: the command 'ls ../..' needs approval"},
      {R"({"min_approval":"deny"})", "ls; rm -rf /tmp/x",
       "refused: the command 'ls; rm -rf "
       "/tmp/x' is denied"},
      {R"({"deny_tools":["shell"]})", "ls",
       "refused: this node's policy denies the shell tool, so the command 'ls' does not run"},
      {R"({"min_approval":"Ask"})", "ls",
       "refused by this node's policy: policy: min_approval must be auto, ask or deny"},
      {"{not json", "ls", "refused by this node's policy: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // A fresh home per case keeps one case's policy file and workspace out of the next.
    TempDir home;
    if (c.policy) {
      ASSERT_TRUE(write_file_atomic(home.file("policy.json"), c.policy));
    }
    proto::ToolSpec spec;
    spec.kind = "command";
    spec.command = c.command;
    spec.timeout_secs = 10;
    ToolCallResult r = run_tool_call(spec, home.path());
    if (c.refusal.empty()) {
      EXPECT_TRUE(r.ok) << r.text;
      EXPECT_FALSE(r.refused);
      continue;
    }
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.refused);
    EXPECT_TRUE(r.text.starts_with(c.refusal)) << r.text;
    // Each refused case checks that its touch or redirect never created the file in the workspace.
    EXPECT_FALSE(std::filesystem::exists(home.file("tool-workspaces/ran")));
  }
}

// What only the built-in rules allowed runs confined: it reads the tool folder but writes
// nothing there; what an approval (auto) let through runs as it always did.
TEST(CommandGate, WhatOnlyTheBuiltInRulesAllowRunsConfined) {
  if (platform::confinement_kind() == platform::ConfinementKind::kNone)
    GTEST_SKIP() << "this machine offers no confinement: " << platform::describe_confinement();
  struct Case {
    const char* policy;
    std::string command;
    perm::ProfileKind kind;
  } cases[] = {
      {R"({"min_approval":"ask"})", "ls", perm::ProfileKind::kReadOnly},
      {R"({"min_approval":"auto"})", "pwd", perm::ProfileKind::kReadOnly},
      {R"({"min_approval":"auto"})", "echo hi > ran", perm::ProfileKind::kUnconfined},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    TempDir home;
    ASSERT_TRUE(write_file_atomic(home.file("policy.json"), c.policy));
    // Under ask, ls is allowed by the built-in rules and gets the read-only profile; under auto,
    // pwd still does, while the redirect, let through only by auto-approval, stays unconfined.
    const CommandPermit permit = command_call_permit(c.command, home.path());
    EXPECT_FALSE(permit.refusal);
    EXPECT_EQ(permit.profile.kind, c.kind);
  }
  TempDir folder;
  ASSERT_TRUE(write_file_atomic(folder.file("seen"), "x"));
  perm::LineProfile read_only;
  read_only.kind = perm::ProfileKind::kReadOnly;
  // Run directly under a read-only profile, ls prints the folder's file and touch is refused, so
  // the call fails.
  ToolCallResult r = run_command("ls; touch made", folder.path(), 10, read_only);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.text.find("seen"), std::string::npos) << r.text;
  // The model reads what the confinement refused, not a failure of the command's own.
  const std::string made = std::filesystem::canonical(folder.path()).string() + "/made";
  EXPECT_NE(r.text.find("]\n[the confinement refused it a write to " + made +
                        ", outside what the built-in rules let it write: this node runs it "
                        "only as its rules allow]"),
            std::string::npos)
      << r.text;
  EXPECT_FALSE(std::filesystem::exists(folder.file("made")));
}

// A git command the rules allow is still refused where nobody can approve when the
// repository it would use names a program: the workspace's own configuration, or the global
// file in the HOME that the command gets (the scratch folder itself).
TEST(CommandGate, GitRefusedWhenTheRepositoryConfigurationNamesAProgram) {
  Result<std::string> git = platform::find_program_on_path("git");
  if (!git) GTEST_SKIP() << "git is not installed: " << git.error();
  TempDir home;
  EnvGuard env;
  // Keeps the machine's system-wide git configuration out of what the gate reads.
  env.set("GIT_CONFIG_NOSYSTEM", "1");
  ASSERT_TRUE(write_file_atomic(home.file("policy.json"), R"({"min_approval":"ask"})"));
  const std::string folder = home.file("tool-workspaces");
  const std::string marker = home.file("program-ran");
  const std::string program = home.file("program.sh");
  ASSERT_TRUE(write_file_atomic(program, "#!/bin/sh\necho ran >>" + marker + "\n",
                                AtomicWriteOptions{.mode = 0700}));
  proto::ToolSpec spec;
  spec.kind = "command";
  spec.timeout_secs = 20;
  spec.command = "git init -q";
  // Under ask the rules do not allow git init, so the repository is built directly with
  // std::system, leaving a modified file a for git status to show.
  ASSERT_FALSE(run_tool_call(spec, home.path()).ok);  // not allowed outright
  ASSERT_TRUE(create_directories(folder));
  ASSERT_EQ(std::system(("cd '" + folder + "' && " + *git + " init -q && echo one >a && " + *git +
                         " add a && " + *git +
                         " -c user.name=t -c user.email=t@example.com commit -qm one && "
                         "echo two >a")
                            .c_str()),
            0);
  spec.command = "git status --short";
  ToolCallResult clean = run_tool_call(spec, home.path());
  EXPECT_TRUE(clean.ok) << clean.text;
  // (Followed by the note of a confined run where this machine confines it.)
  EXPECT_EQ(clean.text.substr(0, clean.text.find("\n[ran confined")), " M a\n");

  const std::string config = folder + "/.git/config";
  const std::string clean_config = read_file(config).value();
  struct Case {
    const char* name;
    std::string file;
    std::string text;
    const char* key;
  } cases[] = {
      {"local", config, clean_config + "[core]\n\tfsmonitor = " + program + "\n", "core.fsmonitor"},
      {"global in HOME", folder + "/.gitconfig", "[diff]\n\texternal = " + program + "\n",
       "diff.external"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(write_file_atomic(c.file, c.text));
    // The compound command shows the check also covers a git part that follows another command.
    for (const char* command : {"git status", "git diff", "ls && git log -1"}) {
      spec.command = command;
      ToolCallResult r = run_tool_call(spec, home.path());
      EXPECT_FALSE(r.ok);
      EXPECT_TRUE(r.refused);
      EXPECT_TRUE(r.text.starts_with("refused: the command '" + std::string(command) +
                                     "' needs approval (the git "))
          << r.text;
      EXPECT_NE(r.text.find(c.key), std::string::npos) << r.text;
    }
    EXPECT_FALSE(std::filesystem::exists(marker)) << "git ran the configured program";
    // The config is restored and the .gitconfig removed, so the next case starts from a clean
    // repository.
    ASSERT_TRUE(write_file_atomic(config, clean_config));
    std::filesystem::remove(folder + "/.gitconfig");
  }
}

// The same for a hook in the scratch folder's repository, which an allowed "git status" runs
// when it rewrites the index, and for a scratch folder that is part of a larger repository,
// whose files an allowed "git log" would print.
TEST(CommandGate, GitRefusedWhenAHookIsPlantedOrTheRepositoryLiesOutside) {
  Result<std::string> git = platform::find_program_on_path("git");
  if (!git) GTEST_SKIP() << "git is not installed: " << git.error();
  TempDir home;
  EnvGuard env;
  env.set("GIT_CONFIG_NOSYSTEM", "1");
  ASSERT_TRUE(write_file_atomic(home.file("policy.json"), R"({"min_approval":"ask"})"));
  const std::string folder = home.file("tool-workspaces");
  const std::string marker = home.file("hook-ran");
  ASSERT_TRUE(create_directories(folder));
  ASSERT_EQ(std::system(("cd '" + folder + "' && " + *git + " init -q && echo one >a && " + *git +
                         " add a && " + *git +
                         " -c user.name=t -c user.email=t@example.com commit -qm one")
                            .c_str()),
            0);
  const std::string hook = folder + "/.git/hooks/post-index-change";
  ASSERT_TRUE(write_file_atomic(hook, "#!/bin/sh\necho ran >>" + marker + "\n",
                                AtomicWriteOptions{.mode = 0700}));
  // Backdating a makes its recorded stat stale, so git status would refresh and rewrite the index,
  // the step that runs the post-index-change hook.
  std::filesystem::last_write_time(
      folder + "/a", std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  proto::ToolSpec spec;
  spec.kind = "command";
  spec.timeout_secs = 20;
  spec.command = "git status --short";
  ToolCallResult r = run_tool_call(spec, home.path());
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.refused);
  EXPECT_NE(r.text.find("post-index-change"), std::string::npos) << r.text;
  EXPECT_FALSE(std::filesystem::exists(marker)) << "git ran the planted hook";
  ASSERT_TRUE(std::filesystem::remove(hook));
  // With the hook gone, the same command runs.
  ToolCallResult clean = run_tool_call(spec, home.path());
  EXPECT_TRUE(clean.ok) << clean.text;

  std::filesystem::remove_all(folder + "/.git");
  // The workspace's own repository is removed and one is made at home, so git in the workspace
  // would find a repository lying outside it.
  ASSERT_EQ(std::system(("cd '" + home.path() + "' && " + *git + " init -q").c_str()), 0);
  spec.command = "git log -p";
  r = run_tool_call(spec, home.path());
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.refused);
  EXPECT_NE(r.text.find("outside the workspace"), std::string::npos) << r.text;
}

// A word the shell globs into ".." reads the node's own files from the scratch folder: where
// nobody can approve, such a command is refused and the credential stays home.
TEST(CommandGate, AGlobThatClimbsOutOfTheFolderIsRefusedUnderAsk) {
  TempDir dir;
  const std::string home = dir.file("home");
  ASSERT_TRUE(create_directories(home + "/tool-workspaces"));
  ASSERT_TRUE(write_file_atomic(home + "/policy.json", R"({"min_approval":"ask"})"));
  // The credential sits one and two levels above the workspace: in home and in its parent.
  for (const std::string& at : {home + "/config.json", dir.file("config.json")}) {
    ASSERT_TRUE(write_file_atomic(at, R"({"credential":"secret-credential-1234"})"));
  }
  ASSERT_TRUE(write_file_atomic(home + "/tool-workspaces/FILE", "x\n"));
  for (const char* command :
       {"git diff --no-index .?/.?/config.json FILE", "git diff --no-index .?/config.json FILE"}) {
    proto::ToolSpec spec;
    spec.kind = "command";
    spec.command = command;
    spec.timeout_secs = 10;
    ToolCallResult r = run_tool_call(spec, home);
    EXPECT_FALSE(r.ok) << command;
    EXPECT_TRUE(r.refused) << command << ": " << r.text;
    EXPECT_EQ(r.text.find("secret-credential"), std::string::npos) << r.text;
  }
}

// Lower-case hex, two digits per byte, high nibble first; it carries arbitrary bytes to the stub
// inside JSON.
std::string hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Runs the worker's MCP modes against the stub script through a small wrapper program.
class StubWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string wrapper = dir_.file("stub-worker");
    // Mode 0700 makes the wrapper executable; it runs the stub script with python3 and passes all
    // its arguments on.
    ASSERT_TRUE(write_file_atomic(wrapper,
                                  "#!/bin/sh\nexec /usr/bin/python3 " + kStub + " \"$@\"\n",
                                  AtomicWriteOptions{.mode = 0700}));
    env_.set("VELMORA_WORKER", wrapper);
    env_.set("HOME", dir_.path());
    // tmp_ is only a path here; files_in reads it as empty if it never comes to exist.
    tmp_ = dir_.file("tmp");
  }
  ToolCallResult call_printing(std::string_view bytes) {
    return mcp_call(Json{{"stub", "print"}, {"hex", hex(bytes)}}, tmp_, 10);
  }
  ToolCallResult check_printing(std::string_view bytes) {
    return mcp_check(Json{{"stub", "print"}, {"hex", hex(bytes)}}, tmp_, 10);
  }

  TempDir dir_;
  EnvGuard env_;
  std::string tmp_;
};

TEST_F(StubWorker, ReadsTheCallAnswer) {
  const std::string kNoResult = "the MCP call returned no result: ";
  struct Case {
    std::string printed;
    bool ok;
    std::string text;
  };
  const std::string banner = "fake worker starting\n{\"ok\":true,\"text\":\"a\"}\n";
  // The answer must be one JSON object, white space around it allowed: ok counts only as the
  // boolean true, a text that is not a string reads as empty, and JSON that is not an object fails
  // with no text. Unreadable output is quoted after kNoResult up to 200 characters (300 two-byte
  // sequences shrink to 200), and omitted when it is not valid UTF-8; the banner line makes the
  // whole output unreadable. Output past 60000 bytes is dropped, so the quote keeps the
  // 19-character opening plus 181 y's.
  const std::vector<Case> cases = {
      {"{\"ok\": true, \"text\": \"fine\"}\n", true, "fine"},
      {"  \n{\"text\": \"no flag\", \"ok\": false}  \n", false, "no flag"},
      {"{\"ok\": \"true\", \"text\": \"t\"}", false, "t"},
      {"{\"ok\": true, \"text\": 5}", true, ""},
      {"{\"ok\": true}", true, ""},
      {"[true, \"x\"]", false, ""},
      {"\"ok\"", false, ""},
      {banner, false, kNoResult + banner},
      {repeat("x", 300), false, kNoResult + repeat("x", 200)},
      {repeat("\xC3\xA9", 300), false, kNoResult + repeat("\xC3\xA9", 200)},
      {"{\"ok\": true, \"text\": \"\xff\"}", false, kNoResult},
      {"", false, kNoResult},
      // Past 60,000 bytes the answer is cut and no longer JSON.
      {"{\"ok\":true,\"text\":\"" + repeat("y", 70000) + "\"}", false,
       kNoResult + "{\"ok\":true,\"text\":\"" + repeat("y", 200 - 19)},
  };
  for (const Case& c : cases) {
    ToolCallResult r = call_printing(c.printed);
    EXPECT_EQ(r.ok, c.ok) << c.printed.substr(0, 80);
    EXPECT_EQ(r.text, c.text) << c.printed.substr(0, 80);
    // The call file is gone after every answer.
    EXPECT_TRUE(files_in(tmp_).empty()) << c.printed.substr(0, 80);
  }
}

TEST_F(StubWorker, ReadsTheCheckReport) {
  const std::string kNoReport = "the MCP check returned no report: ";
  struct Case {
    std::string printed;
    bool ok;
    std::string text;
  };
  // A report must be an object whose servers is an array; it comes back re-serialised compactly
  // with its keys sorted, so log precedes servers. Otherwise the raw output follows kNoReport,
  // unless it is not valid UTF-8.
  const std::vector<Case> cases = {
      {"{\"servers\": [], \"log\": [\"x\"]}\n", true, "{\"log\":[\"x\"],\"servers\":[]}"},
      {"{\"servers\": [{\"name\": \"a\", \"tools\": []}]}", true,
       "{\"servers\":[{\"name\":\"a\",\"tools\":[]}]}"},
      {"{\"servers\": {}}", false, kNoReport + "{\"servers\": {}}"},
      {"[]", false, kNoReport + "[]"},
      {"nothing\n", false, kNoReport + "nothing\n"},
      {"\xfe{}", false, kNoReport},
  };
  for (const Case& c : cases) {
    ToolCallResult r = check_printing(c.printed);
    EXPECT_EQ(r.ok, c.ok) << c.printed;
    EXPECT_EQ(r.text, c.text) << c.printed;
    EXPECT_TRUE(files_in(tmp_).empty()) << c.printed;
  }
}

TEST_F(StubWorker, GetsTheRequestFileAndOnlyTheListedVariables) {
  env_.set("VELMORA_CREDENTIAL_FOR_TEST", "secret");
  env_.set("PATH", "/usr/bin:/bin");
  env_.set("TMPDIR", dir_.path());
  // The SSL variables are unset so that the recorded environment holds only the four expected
  // names.
  env_.unset("SSL_CERT_FILE");
  env_.unset("SSL_CERT_DIR");
  const std::string record_path = dir_.file("record.json");
  const Json request = {
      {"stub", "record"}, {"to", record_path}, {"b", {1, 2.5, nullptr}}, {"a", "é"}};
  ToolCallResult r = mcp_call(request, tmp_, 10);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.text, "recorded");
  EXPECT_TRUE(files_in(tmp_).empty());

  Result<std::string> text = read_file(record_path);
  ASSERT_TRUE(text);
  const Json record = Json::parse(*text);
  // The record holds argv, the call file's text and octal mode, and the environment.
  const std::string option = record["argv"][0];
  const std::string file = record["argv"][1];
  EXPECT_EQ(option, "--mcp-call");
  // The call file lives in tmp_, named with the mcpcall prefix and a .json ending, holds
  // to_json_text of the request and is owner-only (0o600).
  EXPECT_EQ(file.rfind(tmp_ + "/mcpcall-", 0), 0u) << file;
  EXPECT_TRUE(file.ends_with(".json")) << file;
  EXPECT_EQ(record["file"], to_json_text(request));
  EXPECT_EQ(record["mode"], "0o600");

  Json env = record["env"];
  env.erase("LC_CTYPE");  // set by the interpreter itself under the C locale
  env.erase("PWD");       // set by the wrapper's shell
  // KELM_CONFIG is the call file's path with its "json" ending replaced by "none"; the credential
  // variable set above is absent.
  const Json expected = {{"PATH", "/usr/bin:/bin"},
                         {"HOME", dir_.path()},
                         {"KELM_CONFIG", file.substr(0, file.size() - 4) + "none"},
                         {"TMPDIR", dir_.path()}};
  EXPECT_EQ(env, expected) << env.dump();
}

// The daemon's https trust reaches the worker of an MCP call or check as it reaches a job's
// worker, so that a server behind a private authority's certificate is trusted; a variable
// set empty is not passed.
TEST_F(StubWorker, GetsTheDaemonsTrustVariables) {
  struct Case {
    const char* name;
    const char* file;     // SSL_CERT_FILE of the daemon; nullptr: unset
    const char* folders;  // SSL_CERT_DIR of the daemon
  } cases[] = {
      {"both", "/srv/pki/ca bundle.pem", "/srv/pki/hashed:/etc/ssl/certs"},
      {"the bundle alone", "/srv/pki/ca.pem", nullptr},
      {"the folders alone, the bundle set empty", "", "/srv/pki/hashed"},
      {"neither", nullptr, nullptr},
  };
  const std::string record_path = dir_.file("record.json");
  for (const Case& c : cases) {
    for (bool check : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (check ? ", check" : ", call"));
      // Each variable is set or unset per case; an empty file value must not be passed on.
      for (auto [name, value] :
           {std::pair{"SSL_CERT_FILE", c.file}, std::pair{"SSL_CERT_DIR", c.folders}}) {
        if (value) {
          env_.set(name, value);
        } else {
          env_.unset(name);
        }
      }
      ::unlink(record_path.c_str());
      const Json request = {{"stub", "record"}, {"to", record_path}};
      (void)(check ? mcp_check(request, tmp_, 10) : mcp_call(request, tmp_, 10));
      Result<std::string> text = read_file(record_path);
      ASSERT_TRUE(text) << text.error();
      const Json env = Json::parse(*text)["env"];
      auto passed = [&](const char* name, const char* value) {
        if (value == nullptr || *value == '\0') {
          EXPECT_FALSE(env.contains(name)) << env.dump();
        } else {
          EXPECT_EQ(env.value(name, ""), value) << env.dump();
        }
      };
      passed("SSL_CERT_FILE", c.file);
      passed("SSL_CERT_DIR", c.folders);
    }
  }
}

TEST_F(StubWorker, AWorkerThatNeverAnswersIsKilledWithItsChildren) {
  const std::string pidfile = dir_.file("sleeper.pid");
  for (bool check : {false, true}) {
    const Json request = {{"stub", "hang"}, {"pidfile", pidfile}};
    // Given 1 second, both the call and the check must report the timeout and remove the call
    // file, and the process whose pid the stub wrote must end.
    ToolCallResult r = check ? mcp_check(request, tmp_, 1) : mcp_call(request, tmp_, 1);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, "the MCP server did not answer within 1s");
    EXPECT_TRUE(files_in(tmp_).empty());
    const pid_t sleeper = read_pid(pidfile);
    ASSERT_GT(sleeper, 0);
    EXPECT_TRUE(ends_soon(sleeper));
    ::unlink(pidfile.c_str());
  }
}

TEST_F(StubWorker, StartAndWriteFailuresAreReported) {
  env_.set("VELMORA_WORKER", dir_.file("no-such-worker"));
  // The worker path does not exist, so starting it fails with the system message, and no call file
  // remains.
  ToolCallResult r = mcp_call(Json::object(), tmp_, 5);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "cannot start " + dir_.file("no-such-worker") + ": No such file or directory");
  EXPECT_TRUE(files_in(tmp_).empty());

  // A tmp folder under /dev/null cannot hold the call file, so the check fails with the write
  // error.
  r = mcp_check(Json::object(), "/dev/null/tmp", 5);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text.rfind("cannot write the call file: ", 0), 0u) << r.text;
}

// The real worker program against the fake MCP server peer.
class RealWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    // An unbuilt worker fails the test instead of skipping it.
    ASSERT_EQ(::access(kWorker.c_str(), X_OK), 0) << "the worker program is not built: " << kWorker;
    env_.set("VELMORA_WORKER", kWorker);
    env_.set("HOME", dir_.path());
    tmp_ = dir_.file("tmp");
  }
  // One server, "fake", started as python3 running the fake MCP peer in the given mode.
  Json servers(const std::string& mode) const {
    return {{"fake",
             {{"command", "/usr/bin/python3"}, {"args", {kPeers + "/mcp_fake_stdio.py", mode}}}}};
  }

  TempDir dir_;
  EnvGuard env_;
  std::string tmp_;
};

TEST_F(RealWorker, CallsOneToolOfAServer) {
  proto::ToolSpec spec;
  spec.kind = "mcp";
  spec.timeout_secs = 30;
  // Kind mcp takes the servers and a call naming the server, the tool and its arguments.
  spec.mcp = {{"mcpServers", servers("plain")},
              {"call", {{"server", "fake"}, {"tool", "echo"}, {"args", {{"x", 1}}}}}};
  ToolCallResult r = run_tool_call(spec, dir_.path());
  EXPECT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.text, "called echo with {\"x\": 1}\n");
  // <home>/tmp must hold no call file afterwards.
  EXPECT_TRUE(files_in(dir_.path() + "/tmp").empty());

  // A tool the server lacks fails with some text from the worker; its wording is not pinned.
  spec.mcp["call"]["tool"] = "missing";
  r = run_tool_call(spec, dir_.path());
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.text.empty());
  EXPECT_TRUE(files_in(dir_.path() + "/tmp").empty());
}

TEST_F(RealWorker, ChecksTheServers) {
  proto::ToolSpec spec;
  spec.kind = "mcp_check";
  spec.timeout_secs = 30;
  spec.mcp = {{"mcpServers", servers("plain")}};
  ToolCallResult r = run_tool_call(spec, dir_.path());
  ASSERT_TRUE(r.ok) << r.text;
  const Json report = Json::parse(r.text);
  ASSERT_TRUE(report["servers"].is_array());
  ASSERT_EQ(report["servers"].size(), 1u);
  EXPECT_NE(report["servers"][0].dump().find("read.file"), std::string::npos) << r.text;
  // The text is already in to_json_text form, so reparsing and re-serialising gives it back
  // unchanged.
  EXPECT_EQ(to_json_text(report), r.text);
  EXPECT_TRUE(files_in(dir_.path() + "/tmp").empty());
}

TEST_F(RealWorker, AnUnreadableCallFileIsTheWorkersAnswer) {
  // A string is valid JSON for the node but no call for the worker.
  ToolCallResult r = mcp_call(Json("just text"), tmp_, 30);
  // The failure text comes from the worker, and the call file is removed here too.
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.text.empty());
  EXPECT_TRUE(files_in(tmp_).empty());
}

}  // namespace
}  // namespace velmora::node
