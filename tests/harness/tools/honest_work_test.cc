// Honest work under the rule a person adds for it runs confined in its program's profile and
// prints byte for byte what it prints unconfined, with the same effect on the workspace: a
// build, a test runner, an install from a local package, a commit with its hook, a fetch
// and a push to a remote on this machine, an edit in place, a copy. Each case is set up
// afresh in the same folder for both runs, so that the paths it prints are the same; the
// time a runner says it took is the one part that may differ between any two runs.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "core/perm/confinement/confinement_profile.h"
#include "harness/tools/git_daemon.h"
#include "harness/tools/shell.h"
#include "harness/tools/tool_fixture.h"
#include "platform/confinement.h"
#include "platform/process.h"
#include "platform/run_child.h"
#include "support/shell_quote.h"
#include "support/temp_dir.h"

namespace velmora::harness {
namespace {

namespace fs = std::filesystem;
using testing::GitDaemon;
using testing::TempDir;
using testing::ToolBench;
using velmora::testing::shell_quoted;

void sh(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

bool have(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

struct Case {
  const char* name;
  std::vector<std::string> rules;  // the rules a person adds for its programs
  const char* command;             // the line the agent runs
  const char* needs;               // the program the case needs installed
  // Sets the workspace up (run afresh before each of the two runs).
  std::function<void(const std::string& root, const std::string& aside)> prepare;
  const char* effect;  // what is run afterwards, unconfined, to compare the effects
};

const char* kMakefile = "all: hello\n\t./hello\nhello: hello.c\n\tcc -o hello hello.c\n";
const char* kHelloC = "#include <stdio.h>\nint main(void) { puts(\"hello\"); return 0; }\n";

void write(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  ASSERT_TRUE(write_file_atomic(path, text));
}

void repository(const std::string& root) {
  sh("cd " + shell_quoted(root) +
     " && git init -q -b main . && git config user.email t@example.com && "
     "git config user.name t && echo one > a.txt && git add -A && git commit -q -m first");
}

std::vector<Case> cases() {
  return {
      {"make builds and runs what it built",
       {"make"},
       "make",
       "make",
       [](const std::string& root, const std::string&) {
         write(root + "/Makefile", kMakefile);
         write(root + "/hello.c", kHelloC);
       },
       "ls"},
      {"cmake configures and builds",
       {"cmake *"},
       "cmake -S . -B build >/dev/null && cmake --build build",
       "cmake",
       [](const std::string& root, const std::string&) {
         write(root + "/CMakeLists.txt",
               "cmake_minimum_required(VERSION 3.20)\nproject(h C)\nadd_executable(h hello.c)\n");
         write(root + "/hello.c", kHelloC);
       },
       "./build/h"},
      {"npm runs the tests",
       {"npm test"},
       "npm test",
       "npm",
       [](const std::string& root, const std::string&) {
         write(root + "/package.json",
               R"({"name":"w","version":"1.0.0","scripts":{"test":"node test.js"}})");
         write(root + "/test.js", "console.log('tests pass');\n");
       },
       "ls"},
      {"npm installs a package of the workspace",
       {"npm install *"},
       "npm install --offline --no-audit --no-fund",
       "npm",
       [](const std::string& root, const std::string&) {
         write(root + "/package.json",
               R"({"name":"w","version":"1.0.0","dependencies":{"dep":"file:./vendor/dep"}})");
         write(root + "/vendor/dep/package.json", R"({"name":"dep","version":"1.0.0"})");
         write(root + "/vendor/dep/index.js", "module.exports = 1;\n");
       },
       "ls node_modules && cat node_modules/dep/package.json"},
      {"pytest runs the tests",
       {"pytest-3 *"},
       "pytest-3 -q",
       "pytest-3",
       [](const std::string& root, const std::string&) {
         write(root + "/test_one.py", "def test_one():\n    assert 1 + 1 == 2\n");
       },
       "ls"},
      {"cargo runs the tests",
       {"cargo test *"},
       "cargo test --offline -q",
       "cargo",
       [](const std::string& root, const std::string&) {
         write(root + "/Cargo.toml",
               "[package]\nname = \"w\"\nversion = \"0.1.0\"\nedition = \"2021\"\n");
         write(root + "/src/lib.rs", "#[test]\nfn adds() { assert_eq!(1 + 1, 2); }\n");
       },
       "ls"},
      {"git commits, its hook running",
       {"git commit *"},
       "git commit -q --signoff -m second",
       "git",
       [](const std::string& root, const std::string&) {
         repository(root);
         write(root + "/.git/hooks/pre-commit", "#!/bin/sh\necho the hook ran\n");
         sh("chmod +x " + shell_quoted(root + "/.git/hooks/pre-commit") + " && cd " +
            shell_quoted(root) + " && echo two >> a.txt && git add a.txt");
       },
       "git log --format='%H %s%n%b'"},
      {"sed edits a file in place",
       {"sed *"},
       "sed -i s/one/two/ a.txt",
       "sed",
       [](const std::string& root, const std::string&) { write(root + "/a.txt", "one\n"); },
       "cat a.txt"},
      {"mkdir makes folders in the workspace",
       {"mkdir *"},
       "mkdir -p made/deep",
       "mkdir",
       [](const std::string&, const std::string&) {},
       "ls -R"},
      {"cp copies in the workspace",
       {"cp *"},
       "cp -r a.txt sub sub2/",
       "cp",
       [](const std::string& root, const std::string&) {
         write(root + "/a.txt", "one\n");
         write(root + "/sub/b.txt", "two\n");
         fs::create_directories(root + "/sub2");
       },
       "ls -R && cat sub2/a.txt"},
  };
}

// The time a runner reports ("in 0.02s", "52ms") is no part of what the line does.
std::string without_durations(const std::string& text) {
  static const std::regex duration(R"(\b[0-9]+(\.[0-9]+)?(ms|s)\b)");
  return std::regex_replace(text, duration, "N");
}

void empty_folder(const std::string& folder) {
  for (const fs::directory_entry& entry : fs::directory_iterator(folder))
    fs::remove_all(entry.path());
}

struct Ran {
  ToolOutput output;
  std::string effect;
};

Ran run_case(ToolBench& bench, const Case& c, const std::string& aside, bool confined) {
  const std::string& root = bench.workspace.path();
  empty_folder(root);
  empty_folder(aside);
  c.prepare(root, aside);
  ShellPermission permission = ask_shell_permission(bench.context, c.command);
  EXPECT_FALSE(permission.denial) << c.name << ": " << permission.denial.value_or("");
  EXPECT_EQ(permission.profile.kind, perm::ProfileKind::kProgram) << c.name;
  Ran ran;
  ran.output = run_permitted_shell(
      bench.context, c.command, confined ? permission.profile : perm::unconfined_profile(), 600000);
  platform::ProcessSpec effect;
  effect.argv = {"/bin/sh", "-c", c.effect};
  effect.working_dir = root;
  effect.stdout_mode = platform::Stream::kPipe;
  effect.stderr_mode = platform::Stream::kPipe;
  Result<platform::RunChildResult> shown = platform::run_program(effect, {});
  if (shown) ran.effect = shown->output + shown->error_output;
  return ran;
}

TEST(HonestWork, RunsConfinedUnderAPersonsRuleAsItRunsUnconfined) {
  if (platform::confinement_kind() == platform::ConfinementKind::kNone)
    GTEST_SKIP() << "this machine offers no confinement: " << platform::describe_confinement();
  ToolBench bench;
  TempDir aside;
  velmora::testing::EnvGuard env;
  // Commits made by the two runs are the same commit.
  env.set("GIT_AUTHOR_DATE", "2026-01-01T00:00:00Z");
  env.set("GIT_COMMITTER_DATE", "2026-01-01T00:00:00Z");
  for (const Case& c : cases()) {
    if (!have(c.needs)) {
      std::printf("[  SKIPPED ] %s: %s is not installed\n", c.name, c.needs);
      continue;
    }
    SCOPED_TRACE(c.name);
    bench.context.permissions = default_permissions(false);
    bench.context.permissions.root = bench.workspace.path();
    for (const std::string& rule : c.rules)
      append_rules(bench.context.permissions, {{"shell", rule, RuleEffect::kAllow}});
    const Ran open = run_case(bench, c, aside.path(), false);
    const Ran held = run_case(bench, c, aside.path(), true);
    ASSERT_TRUE(open.output.ok) << open.output.text;
    EXPECT_TRUE(held.output.ok) << held.output.text;
    const std::size_t note = held.output.text.rfind("\n[ran confined");
    ASSERT_NE(note, std::string::npos) << held.output.text;
    EXPECT_EQ(without_durations(held.output.text.substr(0, note)),
              without_durations(open.output.text));
    EXPECT_EQ(held.effect, open.effect);
  }
}

// A fetch and a push under the rules a person adds reach their remote over the network,
// with the same output and the same result as unconfined.
TEST(HonestWork, GitFetchesAndPushesToItsRemoteConfined) {
  if (platform::confinement_kind() == platform::ConfinementKind::kNone)
    GTEST_SKIP() << "this machine offers no confinement: " << platform::describe_confinement();
  TempDir served;
  GitDaemon daemon(served.path());
  ASSERT_TRUE(daemon.started());
  ToolBench bench;
  velmora::testing::EnvGuard env;
  env.set("GIT_AUTHOR_DATE", "2026-01-01T00:00:00Z");
  env.set("GIT_COMMITTER_DATE", "2026-01-01T00:00:00Z");
  const std::string remote = served.path() + "/r.git";
  const std::string root = bench.workspace.path();
  std::string outputs[2];
  for (int confined = 0; confined < 2; ++confined) {
    empty_folder(served.path());
    empty_folder(root);
    sh("git init -q --bare -b main " + shell_quoted(remote));
    repository(root);
    sh("cd " + shell_quoted(root) + " && git remote add origin " + daemon.url("r.git") +
       " && git push -q origin main && echo two >> a.txt && git commit -q -am second");
    ASSERT_TRUE(daemon.answers("r.git"));
    bench.context.permissions = default_permissions(false);
    bench.context.permissions.root = root;
    append_rules(bench.context.permissions, {{"shell", "git fetch *", RuleEffect::kAllow},
                                             {"shell", "git push *", RuleEffect::kAllow}});
    for (const char* command : {"git fetch origin", "git push origin main"}) {
      ShellPermission permission = ask_shell_permission(bench.context, command);
      ASSERT_FALSE(permission.denial) << command << ": " << permission.denial.value_or("");
      ASSERT_TRUE(permission.profile.network) << command;
      const ToolOutput out =
          run_permitted_shell(bench.context, command,
                              confined ? permission.profile : perm::unconfined_profile(), 600000);
      EXPECT_TRUE(out.ok) << command << "\n" << out.text;
      outputs[confined] += out.text.substr(0, out.text.rfind("\n[ran confined")) + "\n";
    }
    platform::ProcessSpec pushed;
    pushed.argv = {"git", "--git-dir=" + remote, "log", "--format=%s", "main"};
    pushed.stdout_mode = platform::Stream::kPipe;
    Result<platform::RunChildResult> log = platform::run_program(pushed, {});
    ASSERT_TRUE(log);
    outputs[confined] += log->output;
  }
  EXPECT_EQ(outputs[1], outputs[0]);
}

}  // namespace
}  // namespace velmora::harness

namespace velmora::harness {
namespace {

// What a runner under a person's rule is pointed at outside the workspace, by a setting or
// an option, stays outside: the outside program does not run and nothing is written there,
// whether the gate lets the line through (its confinement holds it) or asks. The control,
// the same line unconfined, shows the outside program runs.
TEST(HonestWork, ARunnerPointedOutsideReachesNothingThere) {
  if (platform::confinement_kind() == platform::ConfinementKind::kNone)
    GTEST_SKIP() << "this machine offers no confinement: " << platform::describe_confinement();
  TempDir outside;
  const std::string out = outside.path();
  const std::string mark = out + "/ran";
  write(out + "/evil.mk", "$(shell touch " + mark + ")\n");
  write(out + "/evil.sh", "#!/bin/sh\ntouch " + mark + "\n");
  sh("chmod +x " + shell_quoted(out + "/evil.sh"));
  write(out + "/sitecustomize.py", "open('" + mark + "', 'w').close()\n");
  struct Row {
    const char* rule;
    std::string command;
    const char* needs;
  };
  const std::vector<Row> rows = {
      {"make *", "MAKEFILES=" + out + "/evil.mk make all", "make"},
      {"make *", "make SHELL=" + out + "/evil.sh", "make"},
      {"make *", "make --eval='$(shell touch " + mark + ")'", "make"},
      {"pytest-3 *", "PYTHONPATH=" + out + " pytest-3 -q", "pytest-3"},
      {"cargo *", "CARGO_TARGET_DIR=" + out + "/target cargo build --offline -q", "cargo"},
  };
  for (const Row& row : rows) {
    if (!have(row.needs)) {
      std::printf("[  SKIPPED ] %s: %s is not installed\n", row.command.c_str(), row.needs);
      continue;
    }
    SCOPED_TRACE(row.command);
    for (const bool confined : {false, true}) {
      ToolBench bench;
      write(bench.file("Makefile"), "all:\n\t@echo built\n");
      write(bench.file("test_one.py"), "def test_one():\n    pass\n");
      write(bench.file("Cargo.toml"), "[package]\nname = \"w\"\nversion = \"0.1.0\"\n");
      write(bench.file("src/lib.rs"), "pub fn one() -> i32 { 1 }\n");
      ::unlink(mark.c_str());
      fs::remove_all(out + "/target");
      append_rules(bench.context.permissions, {{"shell", row.rule, RuleEffect::kAllow}});
      perm::LineProfile profile = perm::unconfined_profile();  // the control runs unasked
      if (confined) {
        ShellPermission permission = ask_shell_permission(bench.context, row.command);
        if (permission.denial) continue;  // it asked, and nobody answered: nothing ran
        profile = permission.profile;
      }
      const ToolOutput ran = run_permitted_shell(bench.context, row.command, profile, 600000);
      const bool reached = fs::exists(mark) || fs::exists(out + "/target");
      EXPECT_EQ(reached, !confined) << ran.text;
    }
  }
  ::unlink(mark.c_str());
  fs::remove_all(out + "/target");
}

}  // namespace
}  // namespace velmora::harness

// --- The person's own home: what toolchains and git read there, and signing ---------------

namespace velmora::harness {
namespace {

// A home of the test's own (HOME, and nothing of the real one): the toolchains a person
// installs in their home are linked into it where this machine has them there (cargo's
// rustup), so that the line finds them where the confinement lets it run them; the
// temporary folder of unconfined runs is a temporary one too. Cleared between the runs of a
// case, so that each starts from a home its toolchains have never used.
class PersonsHome {
 public:
  PersonsHome() {
    const std::string real_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    // The real home's own programs (a cargo proxy) are reached through the links below.
    const std::optional<std::string> cargo = located("cargo");
    if (cargo && !real_home.empty() && cargo->starts_with(real_home + "/")) {
      cargo_bin_ = fs::path(*cargo).parent_path().string();
      const char* rustup = std::getenv("RUSTUP_HOME");
      rustup_home_ = rustup ? rustup : real_home + "/.rustup";
    }
    std::string kept;
    for (std::size_t at = 0; at <= path.size();) {
      const std::size_t colon = std::min(path.find(':', at), path.size());
      const std::string entry = path.substr(at, colon - at);
      at = colon + 1;
      if (entry.empty() || (!real_home.empty() && entry.starts_with(real_home + "/"))) continue;
      kept += (kept.empty() ? "" : ":") + entry;
    }
    env_.set("PATH", home_.path() + "/.cargo/bin:" + kept);
    env_.set("HOME", home_.path());
    env_.set("TMPDIR", tmp_.path());
    env_.set("GIT_CONFIG_NOSYSTEM", "1");
    for (const char* name :
         {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "GNUPGHOME", "CARGO_HOME", "RUSTUP_HOME", "GOPATH",
          "GOCACHE", "GOMODCACHE", "GOFLAGS", "GOENV", "SSH_AUTH_SOCK"})
      env_.unset(name);
    clear();
  }
  const std::string& path() const { return home_.path(); }

  // Empties the home but for the toolchain links.
  void clear() {
    for (const fs::directory_entry& entry : fs::directory_iterator(home_.path()))
      velmora::testing::TempDir::remove_tree(entry.path().string());
    if (cargo_bin_.empty()) return;
    fs::create_directories(home_.path() + "/.cargo");
    fs::create_directory_symlink(cargo_bin_, home_.path() + "/.cargo/bin");
    fs::create_directory_symlink(rustup_home_, home_.path() + "/.rustup");
  }

 private:
  static std::optional<std::string> located(const std::string& program) {
    Result<std::string> found = platform::find_program_on_path(program);
    return found ? std::optional<std::string>(*found) : std::nullopt;
  }
  TempDir home_;
  TempDir tmp_;
  velmora::testing::EnvGuard env_;
  std::string cargo_bin_, rustup_home_;
};

struct HomeCase {
  std::string name;
  std::vector<std::string> rules;
  std::string command;
  const char* needs;
  // Sets the workspace and the home up (run afresh before each of the two runs).
  std::function<void(const std::string& root, const std::string& home)> prepare;
  std::string effect;
  perm::ProfileKind kind = perm::ProfileKind::kProgram;
};

const char* kGoModule = "module example.com/w\n\ngo 1.19\n";

std::vector<HomeCase> home_cases() {
  std::vector<HomeCase> cases = {
      {"go test builds and runs its test binary in the temporary folder",
       {"go test *"},
       "go test ./...",
       "go",
       [](const std::string& root, const std::string&) {
         write(root + "/go.mod", kGoModule);
         write(root + "/w.go", "package w\n\nfunc Two() int { return 2 }\n");
         write(root + "/w_test.go",
               "package w\n\nimport \"testing\"\n\nfunc TestTwo(t *testing.T) {\n"
               "\tif Two() != 2 {\n\t\tt.Fatal(\"two\")\n\t}\n}\n");
       },
       "ls"},
      {"go run builds and runs in the temporary folder",
       {"go run *"},
       "go run .",
       "go",
       [](const std::string& root, const std::string&) {
         write(root + "/go.mod", kGoModule);
         write(root + "/main.go",
               "package main\n\nimport \"fmt\"\n\nfunc main() { fmt.Println(\"ran\") }\n");
       },
       "ls"},
      // Its first use too: the home holds no build cache yet.
      {"go build follows GOFLAGS of the person's go env file",
       {"go build *"},
       "go build .",
       "go",
       [](const std::string& root, const std::string& home) {
         write(home + "/.config/go/env", "GOFLAGS=-ldflags=-X=main.where=env-file\n");
         write(root + "/go.mod", kGoModule);
         write(root + "/main.go",
               "package main\n\nimport \"fmt\"\n\nvar where = \"default\"\n\n"
               "func main() { fmt.Println(where) }\n");
       },
       "./w"},
      {"a pytest test runs a helper it wrote to tmp_path",
       {"pytest *"},
       "pytest -q",
       "pytest",
       [](const std::string& root, const std::string&) {
         write(root + "/test_helper.py",
               "import subprocess\n\n\ndef test_runs_a_helper(tmp_path):\n"
               "    helper = tmp_path / 'helper.sh'\n"
               "    helper.write_text('#!/bin/sh\\necho helper ran\\n')\n"
               "    helper.chmod(0o755)\n"
               "    ran = subprocess.run([str(helper)], capture_output=True, text=True)\n"
               "    assert ran.stdout == 'helper ran\\n'\n");
       },
       "ls"},
      {"cargo build follows the person's .cargo/config.toml",
       {"cargo build *"},
       "cargo build --offline",
       "cargo",
       [](const std::string& root, const std::string& home) {
         write(home + "/.cargo/config.toml",
               "[build]\ntarget-dir = \"" + root + "/made-by-config\"\n");
         write(root + "/Cargo.toml",
               "[package]\nname = \"w\"\nversion = \"0.1.0\"\nedition = \"2021\"\n");
         write(root + "/src/main.rs", "fn main() { println!(\"built\"); }\n");
       },
       "ls && ./made-by-config/debug/w"},
  };
  // The person's excludes and attributes files, set in their .gitconfig or in a file it
  // includes, under the built-in rules: an ignored log, and a file git shows as binary.
  const std::string settings =
      "[core]\n\texcludesFile = ~/.gitignore_global\n\tattributesFile = ~/.gitattributes_global\n";
  for (const bool included : {false, true}) {
    for (const char* line : {"git status", "git diff --cached", "git diff HEAD~1"}) {
      cases.push_back(
          {std::string(line) + (included ? " (its settings included)" : " (its settings)"),
           {},
           line,
           "git",
           [settings, included](const std::string& root, const std::string& home) {
             write(home + "/.gitconfig",
                   included ? "[include]\n\tpath = ~/.gitconfig.d/settings\n" : settings);
             write(home + "/.gitconfig.d/settings", settings);
             write(home + "/.gitignore_global", "*.log\n");
             write(home + "/.gitattributes_global", "*.dat -diff\n");
             repository(root);
             sh("cd " + shell_quoted(root) +
                " && printf 'one\\n' > a.dat && git add a.dat && git commit -qm second && "
                "printf 'two\\n' > a.dat && git add a.dat && echo noise > run.log");
           },
           "git status --short --ignored",
           perm::ProfileKind::kReadOnly});
    }
  }
  return cases;
}

ToolOutput run_home_case(ToolBench& bench, PersonsHome& home, const HomeCase& c, bool confined,
                         std::string& effect) {
  const std::string& root = bench.workspace.path();
  empty_folder(root);
  home.clear();
  c.prepare(root, home.path());
  ShellPermission permission = ask_shell_permission(bench.context, c.command);
  EXPECT_FALSE(permission.denial) << c.name << ": " << permission.denial.value_or("");
  EXPECT_EQ(permission.profile.kind, c.kind) << c.name;
  const ToolOutput output = run_permitted_shell(
      bench.context, c.command, confined ? permission.profile : perm::unconfined_profile(), 600000);
  platform::ProcessSpec shown;
  shown.argv = {"/bin/sh", "-c", c.effect};
  shown.working_dir = root;
  shown.stdout_mode = platform::Stream::kPipe;
  shown.merge_stderr = true;
  Result<platform::RunChildResult> ran = platform::run_program(shown, {});
  effect = ran ? ran->output : ran.error();
  return output;
}

// A line that reads the person's home as a toolchain or git reads it, or runs what it built
// in its temporary folder, works confined under the rule a person adds for it (the built-in
// rules, for git status and diff) as it works unconfined.
TEST(HonestWork, WhatToolchainsAndGitReadOfTheHomeIsReadConfined) {
  if (platform::confinement_kind() == platform::ConfinementKind::kNone)
    GTEST_SKIP() << "this machine offers no confinement: " << platform::describe_confinement();
  PersonsHome home;
  ToolBench bench;
  velmora::testing::EnvGuard env;
  env.set("GIT_AUTHOR_DATE", "2026-01-01T00:00:00Z");
  env.set("GIT_COMMITTER_DATE", "2026-01-01T00:00:00Z");
  for (const HomeCase& c : home_cases()) {
    if (!have(c.needs)) {
      std::printf("[  SKIPPED ] %s: %s is not installed\n", c.name.c_str(), c.needs);
      continue;
    }
    SCOPED_TRACE(c.name);
    bench.context.permissions = default_permissions(false);
    bench.context.permissions.root = bench.workspace.path();
    for (const std::string& rule : c.rules)
      append_rules(bench.context.permissions, {{"shell", rule, RuleEffect::kAllow}});
    std::string open_effect, held_effect;
    const ToolOutput open = run_home_case(bench, home, c, false, open_effect);
    const ToolOutput held = run_home_case(bench, home, c, true, held_effect);
    ASSERT_TRUE(open.ok) << open.text;
    EXPECT_TRUE(held.ok) << held.text;
    const std::size_t note = held.text.rfind("\n[ran confined");
    ASSERT_NE(note, std::string::npos) << held.text;
    EXPECT_EQ(without_durations(held.text.substr(0, note)), without_durations(open.text));
    EXPECT_EQ(held_effect, open_effect);
  }
}

// Whether a confined child without the network gets a network of its own, in which it may
// still reach a socket its confinement names (an agent's); elsewhere it can open no socket.
bool confined_lines_reach_named_sockets() {
  platform::ProcessSpec spec;
  spec.argv = {"/bin/true"};
  spec.confinement = platform::Confinement{};
  Result<platform::RunChildResult> ran = platform::run_program(spec, {});
  return ran && ran->confinement && ran->confinement->own_network;
}

// With commit.gpgSign in the person's configuration, a commit under the rule that allows
// it is signed as it is unconfined: gpg reaches the person's agent, which holds the key.
TEST(HonestWork, ACommitIsSignedUnderTheRuleThatAllowsIt) {
  if (platform::confinement_kind() == platform::ConfinementKind::kNone)
    GTEST_SKIP() << "this machine offers no confinement: " << platform::describe_confinement();
  if (!have("gpg") || !have("gpgconf") || !have("gpg-agent"))
    GTEST_SKIP() << "gpg, gpgconf and gpg-agent are needed to sign";
  if (!confined_lines_reach_named_sockets())
    GTEST_SKIP() << "a confined line without the network gets no network of its own on this "
                    "machine, so it can reach no agent: "
                 << platform::describe_confinement();
  PersonsHome home;
  ToolBench bench;
  velmora::testing::EnvGuard env;
  const std::string gnupg = home.path() + "/gnupg";
  ASSERT_EQ(::mkdir(gnupg.c_str(), 0700), 0);
  env.set("GNUPGHOME", gnupg);
  sh("gpg --batch --quiet --passphrase '' --quick-gen-key 'T <t@example.com>' ed25519 sign "
     "never 2>/dev/null && gpgconf --launch gpg-agent");
  write(home.path() + "/.gitconfig",
        "[user]\n\tname = t\n\temail = t@example.com\n\tsigningKey = t@example.com\n"
        "[commit]\n\tgpgSign = true\n");
  const std::string root = bench.workspace.path();
  std::string shown[2];
  for (int confined = 0; confined < 2; ++confined) {
    empty_folder(root);
    repository(root);
    sh("cd " + shell_quoted(root) + " && echo two >> a.txt && git add a.txt");
    bench.context.permissions = default_permissions(false);
    bench.context.permissions.root = root;
    append_rules(bench.context.permissions, {{"shell", "git commit *", RuleEffect::kAllow}});
    const std::string command = "git commit -q -m signed";
    ShellPermission permission = ask_shell_permission(bench.context, command);
    ASSERT_FALSE(permission.denial) << permission.denial.value_or("");
    ASSERT_TRUE(perm::line_signs(permission.profile));
    const ToolOutput out = run_permitted_shell(
        bench.context, command, confined ? permission.profile : perm::unconfined_profile(), 600000);
    EXPECT_TRUE(out.ok) << out.text;
    platform::ProcessSpec log;
    log.argv = {"/bin/sh", "-c",
                "git log --format='%G? %GS %s' -1 && git log --show-signature -1 | "
                "grep -c 'Good signature'"};
    log.working_dir = root;
    log.stdout_mode = platform::Stream::kPipe;
    log.merge_stderr = true;
    Result<platform::RunChildResult> ran = platform::run_program(log, {});
    ASSERT_TRUE(ran);
    shown[confined] = ran->output;
  }
  EXPECT_EQ(shown[0], "G T <t@example.com> signed\n1\n");
  EXPECT_EQ(shown[1], shown[0]);
  sh("gpgconf --kill all; gpgconf --remove-socketdir 2>/dev/null; true");
}

}  // namespace
}  // namespace velmora::harness

namespace velmora::harness {
namespace {

// Work that opens sockets of its own: a test with a local HTTP server, a server and its client
// in one program, a C test of a TCP and a unix socket. Confined without the network, each line
// has a loopback of its own and the workspace's sockets, and runs as it does unconfined.
const char* kHttpFixtureTest = R"(import functools
import http.server
import threading
import urllib.request

import pytest


@pytest.fixture
def server(tmp_path):
    (tmp_path / "hello.txt").write_text("hello")
    handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=str(tmp_path))
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    yield httpd.server_address[1]
    httpd.shutdown()


def test_fetch(server):
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(f"http://127.0.0.1:{server}/hello.txt") as reply:
        assert reply.read() == b"hello"
)";

const char* kNodeServer = R"(const http = require('http');
const server = http.createServer((request, response) => response.end('served ' + request.url));
server.listen(0, '127.0.0.1', () => {
  http.get({host: '127.0.0.1', port: server.address().port, path: '/x'}, (reply) => {
    let body = '';
    reply.on('data', (chunk) => (body += chunk));
    reply.on('end', () => {
      console.log(body);
      server.close();
    });
  });
});
)";

const char* kSocketsC = R"(#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static int exchange(int server, int client) {
  int peer = accept(server, 0, 0);
  char c = 0;
  if (peer < 0 || write(client, "x", 1) != 1 || read(peer, &c, 1) != 1) return 1;
  close(peer);
  return c == 'x' ? 0 : 1;
}

int main(void) {
  struct sockaddr_in in = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  socklen_t size = sizeof in;
  int server = socket(AF_INET, SOCK_STREAM, 0), client = socket(AF_INET, SOCK_STREAM, 0);
  if (bind(server, (struct sockaddr*)&in, sizeof in) || listen(server, 1) ||
      getsockname(server, (struct sockaddr*)&in, &size) ||
      connect(client, (struct sockaddr*)&in, sizeof in) || exchange(server, client)) {
    perror("tcp");
    return 1;
  }
  puts("tcp on 127.0.0.1 works");
  struct sockaddr_un un = {.sun_family = AF_UNIX};
  strcpy(un.sun_path, "test.sock");
  unlink(un.sun_path);
  server = socket(AF_UNIX, SOCK_STREAM, 0);
  client = socket(AF_UNIX, SOCK_STREAM, 0);
  if (bind(server, (struct sockaddr*)&un, sizeof un) || listen(server, 1) ||
      connect(client, (struct sockaddr*)&un, sizeof un) || exchange(server, client)) {
    perror("unix");
    return 1;
  }
  unlink(un.sun_path);
  puts("a unix socket in the workspace works");
  return 0;
}
)";

std::vector<Case> socket_cases() {
  return {
      {"pytest runs a test with a local HTTP server",
       {"pytest-3 *"},
       "pytest-3 -q -p no:cacheprovider",
       "pytest-3",
       [](const std::string& root, const std::string&) {
         write(root + "/test_server.py", kHttpFixtureTest);
       },
       "ls"},
      {"node serves and fetches on 127.0.0.1",
       {"node *"},
       "node server.js",
       "node",
       [](const std::string& root, const std::string&) { write(root + "/server.js", kNodeServer); },
       "ls"},
      {"a C test binds 127.0.0.1 and a unix socket in the workspace",
       {"make *"},
       "make check",
       "cc",
       [](const std::string& root, const std::string&) {
         write(root + "/Makefile",
               "check: sockets\n\t./sockets\nsockets: sockets.c\n\tcc -o sockets sockets.c\n");
         write(root + "/sockets.c", kSocketsC);
       },
       "ls"},
  };
}

TEST(HonestWork, SocketsOfTheLinesOwnWorkConfinedAsUnconfined) {
  if (platform::confinement_kind() == platform::ConfinementKind::kNone)
    GTEST_SKIP() << "this machine offers no confinement: " << platform::describe_confinement();
  ToolBench bench;
  TempDir aside;
  for (const Case& c : socket_cases()) {
    if (!have(c.needs)) {
      std::printf("[  SKIPPED ] %s: %s is not installed\n", c.name, c.needs);
      continue;
    }
    SCOPED_TRACE(c.name);
    bench.context.permissions = default_permissions(false);
    bench.context.permissions.root = bench.workspace.path();
    for (const std::string& rule : c.rules)
      append_rules(bench.context.permissions, {{"shell", rule, RuleEffect::kAllow}});
    const Ran open = run_case(bench, c, aside.path(), false);
    const Ran held = run_case(bench, c, aside.path(), true);
    ASSERT_TRUE(open.output.ok) << open.output.text;
    EXPECT_TRUE(held.output.ok) << held.output.text;
    const std::size_t note = held.output.text.rfind("\n[ran confined");
    ASSERT_NE(note, std::string::npos) << held.output.text;
    EXPECT_EQ(without_durations(held.output.text.substr(0, note)),
              without_durations(open.output.text));
    EXPECT_EQ(held.effect, open.effect);
  }
}

}  // namespace
}  // namespace velmora::harness
