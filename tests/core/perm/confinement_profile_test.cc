// The confinement profiles: which profile a line gets from the rules that allowed it, what
// each profile hands the sandbox, and how a confined failure is read back to the model.
#include "core/perm/confinement_profile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/perm/gate.h"
#include "core/perm/shell.h"
#include "support/temp_dir.h"

namespace velmora::perm {
namespace {

using velmora::testing::TempDir;

bool holds(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

Permissions with_rule(const std::string& root, const std::string& rule) {
  Permissions p = default_permissions(false);
  p.root = root;
  if (!rule.empty()) append_rules(p, {{"shell", rule, RuleEffect::kAllow}});
  return p;
}

// The profile follows what consented: the built-in rules give read-only, a person's rule
// its program's profile, with the network only where the program's job is the network.
TEST(ConfinementProfile, TheRulesThatAllowALineChooseItsProfile) {
  TempDir ws;
  struct Case {
    const char* rule;
    const char* line;
    ProfileKind kind;
    bool network;
  } cases[] = {
      {"", "ls", ProfileKind::kReadOnly, false},
      {"", "git status", ProfileKind::kReadOnly, false},
      {"make *", "make test", ProfileKind::kProgram, false},
      {"ls *", "ls src", ProfileKind::kProgram, false},
      {"npm *", "npm test", ProfileKind::kProgram, false},
      {"npm *", "npm install", ProfileKind::kProgram, true},
      {"npm *", "npm ci", ProfileKind::kProgram, true},
      {"pip *", "pip install -r requirements.txt", ProfileKind::kProgram, true},
      {"cargo *", "cargo test", ProfileKind::kProgram, false},
      {"cargo *", "cargo fetch", ProfileKind::kProgram, true},
      {"curl *", "curl -sS https://example.com/", ProfileKind::kProgram, true},
      {"git *", "git log", ProfileKind::kProgram, false},
      {"git *", "git push", ProfileKind::kProgram, true},
      {"git *", "git ls-remote", ProfileKind::kProgram, true},
  };
  for (const Case& c : cases) {
    const ShellJudgement j = judge_shell_command(with_rule(ws.path(), c.rule), c.line);
    ASSERT_EQ(j.effect, RuleEffect::kAllow) << c.line << ": " << j.why;
    EXPECT_EQ(j.profile.kind, c.kind) << c.line;
    EXPECT_EQ(j.profile.network, c.network) << c.line;
  }
}

// A line that asks runs unconfined only once the person answers: the judgement carries no
// profile for it.
TEST(ConfinementProfile, ALineThatAsksCarriesNoProfile) {
  TempDir ws;
  const ShellJudgement j = judge_shell_command(with_rule(ws.path(), ""), "make");
  EXPECT_EQ(j.effect, RuleEffect::kAsk);
  EXPECT_EQ(j.profile.kind, ProfileKind::kUnconfined);
}

TEST(ConfinementProfile, WhatEachProfileHandsTheSandbox) {
  TempDir ws;
  TempDir home;
  std::filesystem::create_directories(ws.path() + "/.git/hooks");
  const LinePlace place{ws.path(), home.path(), "", "/tmp/private"};

  LineProfile read_only;
  read_only.kind = ProfileKind::kReadOnly;
  platform::Confinement c = confinement_of(read_only, place);
  EXPECT_TRUE(holds(c.readable, ws.path()));
  EXPECT_FALSE(holds(c.writable, ws.path()));
  EXPECT_EQ(c.writable, std::vector<std::string>{"/tmp/private"});
  EXPECT_FALSE(c.network);
  EXPECT_TRUE(holds(c.readable, home.path() + "/.gitconfig"));

  LineProfile program;
  program.kind = ProfileKind::kProgram;
  c = confinement_of(program, place);
  EXPECT_TRUE(holds(c.writable, ws.path()));
  EXPECT_TRUE(holds(c.executable, ws.path()));
  EXPECT_TRUE(holds(c.kept_read_only, ws.path() + "/.git/hooks"));
  EXPECT_TRUE(holds(c.kept_read_only, ws.path() + "/.git/config"));
  EXPECT_TRUE(holds(c.executable, home.path() + "/.cargo/bin"));
  EXPECT_TRUE(holds(c.writable, home.path() + "/.npm"));
  EXPECT_FALSE(holds(c.readable, home.path() + "/.git-credentials"));
  EXPECT_FALSE(holds(c.readable, home.path() + "/.ssh"));
  EXPECT_FALSE(c.network);

  program.network = true;
  c = confinement_of(program, place);
  EXPECT_TRUE(c.network);
  EXPECT_TRUE(holds(c.readable, home.path() + "/.git-credentials"));
  EXPECT_TRUE(holds(c.readable, home.path() + "/.ssh"));

  // Writing its hooks and configuration is the job of some git commands.
  program.writes_git_state = true;
  c = confinement_of(program, place);
  EXPECT_TRUE(c.kept_read_only.empty());

  // The git configuration files the git check saw git read come beside the usual ones.
  read_only.git_config_files = {"/elsewhere/included.conf"};
  c = confinement_of(read_only, place);
  EXPECT_TRUE(holds(c.readable, "/elsewhere/included.conf"));
  EXPECT_TRUE(holds(c.readable, home.path() + "/.gitconfig"));
}

TEST(ConfinementProfile, AConfinedFailureIsReadAsWhatTheConfinementRefused) {
  LineProfile read_only;
  read_only.kind = ProfileKind::kReadOnly;
  LineProfile program;
  program.kind = ProfileKind::kProgram;
  LineProfile online = program;
  online.network = true;
  struct Case {
    const char* output;
    const LineProfile& profile;
    std::optional<std::string> refused;
  } cases[] = {
      {"curl: (6) Could not resolve host: example.com\n", program, "the network"},
      {"fatal: unable to access 'https://x/': Could not resolve host: x\n", program, "the network"},
      {"curl: (6) Could not resolve host: example.com\n", online, std::nullopt},
      {"touch: cannot touch 'made': Permission denied\n", read_only,
       "a write, which this line may not make"},
      {"cat: /home/p/secret: Permission denied\n", program,
       "a read or write outside the workspace (/home/p/secret)"},
      {"cp: cannot create regular file '/ws/x/../../out': Permission denied\n", program,
       "a read or write outside the workspace (/ws/x/../../out)"},
      {"error: could not lock config file .git/config: Read-only file system\n", program,
       "a write to the git folder's hooks or configuration"},
      {"make: *** [Makefile:2: all] Error 1\n", program, std::nullopt},
      {"", program, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(confinement_refusal(c.output, c.profile, "/ws"), c.refused) << c.output;
  LineProfile none;
  EXPECT_EQ(confinement_refusal("cat: /x: Permission denied", none, "/ws"), std::nullopt);
}

// A line the confinement refused asks next time, naming what was refused, so that the
// person can let it run unconfined.
TEST(ConfinementProfile, ALineTheConfinementRefusedAsksNextTime) {
  TempDir ws;
  Permissions p = with_rule(ws.path(), "make *");
  ASSERT_EQ(judge_shell_command(p, "make install").effect, RuleEffect::kAllow);
  p.confinement_refusals.emplace_back("make install", "the network");
  const ShellJudgement again = judge_shell_command(p, "make install");
  EXPECT_EQ(again.effect, RuleEffect::kAsk);
  EXPECT_NE(again.why.find("the network"), std::string::npos) << again.why;
  EXPECT_EQ(judge_shell_command(p, "make test").effect, RuleEffect::kAllow);
}

}  // namespace
}  // namespace velmora::perm
