// The system prompt every job's model requests carry: the role text, a given system file
// placed before the role text as rules, the machines block and the project's agent file.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/file_io.h"
#include "harness/assembly.h"
#include "support/temp_dir.h"

namespace velmora::harness {
namespace {

using velmora::testing::TempDir;

// Rebuilds the role text for a workspace root. The cases compare whole prompts, so this must match
// the text compose_system_prompt produces word for word.
std::string role_for(const std::string& root) {
  return "You are a concise coding agent running on a small device. Work inside " + root +
         ". Prefer dedicated tools (read, edit, multiedit, glob, grep) over shell. Use todo to "
         "track multi-step work, ssh to run commands on other machines, webfetch to read a URL. "
         "Read a file before editing it. Use the task tool to delegate broad searches or "
         "independent subtasks. Keep answers short; make the smallest change that solves the "
         "task.";
}

const char* const kMachinesHead =
    "\n\nRemote machines (run commands on them with the ssh tool and its `server` argument; "
    "no other hosts are reachable):\n";
const char* const kMachinesTail =
    "Each ssh call is a separate non-interactive session, so chain related steps with `cd dir "
    "&& cmd`. Keep command output small (filter with grep/head/tail/awk, use --format options): "
    "large outputs make you slow. Never ask the user for a password.";

// "build" has a port and a two-line description. "lab" has neither, which shows the default port
// and a line with no description part.
SshConfig two_machines() {
  // Filled in place: copying a just-built record trips a false uninitialised-use report of
  // GCC 12 at -O3.
  SshConfig config;
  SshServer& build = config.servers.emplace_back();
  build.name = "build";
  build.user = "ci";
  build.host = "10.0.0.7";
  build.port = 2222;
  build.description = "compiles\nthe code";
  SshServer& lab = config.servers.emplace_back();
  lab.name = "lab";
  lab.user = "root";
  lab.host = "lab.example";
  return config;
}

TEST(SystemPrompt, IsComposedFromRoleSystemFileMachinesAndAgentFile) {
  struct Case {
    const char* name;
    std::optional<std::string> system_text;  // written to a file given as --system-file
    bool machines;
    std::optional<std::string> agents;  // AGENTS.md in the workspace
    // Expected, with {role} standing for the role text.
    std::string (*expected)(const std::string& role);
  } cases[] = {
      {"role only", std::nullopt, false, std::nullopt,
       [](const std::string& role) { return role; }},
      {"system file before the role as rules", "Be formal.\n", false, std::nullopt,
       [](const std::string& role) {
         // The system file's text comes first, then a blank line, "---" and the rules heading
         // before the role. Its own trailing newline makes three newlines here, where "Rules." in
         // a later case gives two.
         return "Be formal.\n\n\n---\nHarness rules (always apply): " + role;
       }},
      {"blank system file", " \n\t\n", false, std::nullopt,
       [](const std::string& role) { return role; }},
      {"machines in list order, descriptions on one line", std::nullopt, true, std::nullopt,
       [](const std::string& role) {
         // Servers appear in list order. The newline in a description becomes a space, and a
         // server without a port shows 22.
         return role + kMachinesHead +
                "- build: ci@10.0.0.7:2222 \xE2\x80\x94 compiles the code\n"
                "- lab: root@lab.example:22\n" +
                kMachinesTail;
       }},
      {"agent file last, after everything", "Rules.", true, "Use tabs.\n",
       [](const std::string& role) {
         // The project file's text comes last, after the machines block, under its own heading.
         return "Rules.\n\n---\nHarness rules (always apply): " + role + kMachinesHead +
                "- build: ci@10.0.0.7:2222 \xE2\x80\x94 compiles the code\n"
                "- lab: root@lab.example:22\n" +
                kMachinesTail + "\n\nProject instructions (AGENTS.md):\nUse tabs.\n";
       }},
      {"empty agent file still announced", std::nullopt, false, "",
       [](const std::string& role) { return role + "\n\nProject instructions (AGENTS.md):\n"; }},
      {"agent file that is not UTF-8 adds nothing", std::nullopt, false, "bad \xff byte",
       [](const std::string& role) { return role; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir workspace;
    TempDir elsewhere;
    // The system file lives in a second folder, so a file outside the workspace has to work.
    std::optional<std::string> system_file;
    if (c.system_text) {
      system_file = elsewhere.file("system.md");
      ASSERT_TRUE(write_file_atomic(*system_file, *c.system_text));
    }
    if (c.agents) {
      ASSERT_TRUE(write_file_atomic(workspace.file("AGENTS.md"), *c.agents));
    }
    // An empty SshConfig adds no machines block.
    Result<std::string> prompt = compose_system_prompt(workspace.path(), system_file,
                                                       c.machines ? two_machines() : SshConfig{});
    ASSERT_TRUE(prompt) << prompt.error();
    EXPECT_EQ(*prompt, c.expected(role_for(workspace.path())));
  }
}

// The error names the flag and the path, then gives the reason: the system's message for a missing
// file, or a UTF-8 error for bytes that do not decode.
TEST(SystemPrompt, ASystemFileThatCannotBeUsedFailsNamingIt) {
  TempDir folder;
  const std::string missing = folder.file("missing.md");
  const std::string binary = folder.file("binary.md");
  ASSERT_TRUE(write_file_atomic(binary, "\xc3\x28"));
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {missing, "--system-file " + missing + ": No such file or directory"},
      {binary, "--system-file " + binary + ": stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Result<std::string> prompt = compose_system_prompt(folder.path(), c.path, SshConfig{});
    ASSERT_FALSE(prompt);
    EXPECT_EQ(prompt.error(), c.error);
  }
}

}  // namespace
}  // namespace velmora::harness
