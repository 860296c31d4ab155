// The check of a workspace's git configuration against real repositories made with the
// machine's git: planted keys, includes, worktree files, a ".git" file pointing elsewhere
// and submodules, and that the check itself never runs what the configuration names.
#include "core/perm/git_config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/file_io.h"
#include "platform/process.h"
#include "support/env_guard.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace velmora::perm {
namespace {

using testing::ProgramRun;
using testing::ProgramSpec;
using testing::TempDir;

// Truncates or creates the file and writes the text. It returns true only if the flushed stream is
// still good, so a path whose folder is absent gives false.
bool put(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  return static_cast<bool>(out.flush());
}

// Each key with a value, and whether git_config_entry_runs_program must say it runs a program. The
// pairs show that the value matters: fsmonitor "true" counts, while "false" and "" do not. An
// alias counts only when it starts with "!", and submodule.update only with "!x". A key with no
// dot counts as nothing.
TEST(GitConfigEntry, KeysThatNameAProgramAreFound) {
  struct Case {
    const char* key;
    const char* value;
    bool runs;
  } cases[] = {
      {"core.fsmonitor", "/x/watch", true},
      {"core.fsmonitor", "true", true},
      {"core.fsmonitor", "false", false},
      {"core.fsmonitor", "", false},
      {"core.fsmonitorhookversion", "2", false},
      {"core.hookspath", "hooks", true},
      {"core.sshcommand", "x", true},
      {"core.pager", "less", true},
      {"pager.log", "x", true},
      {"pager.status", "true", true},
      {"core.editor", "x", true},
      {"core.askpass", "x", true},
      {"core.worktree", "/elsewhere", true},
      {"core.gitproxy", "x", true},
      {"core.alternaterefscommand", "x", true},
      {"diff.external", "x", true},
      {"diff.Foo.textconv", "x", true},
      {"diff.a.b.command", "x", true},
      {"diff.foo.binary", "true", false},
      {"diff.renames", "true", false},
      {"filter.lfs.clean", "x", true},
      {"filter.lfs.smudge", "x", true},
      {"filter.lfs.process", "x", true},
      {"filter.lfs.required", "true", false},
      {"gpg.program", "x", true},
      {"gpg.ssh.program", "x", true},
      {"gpg.ssh.defaultkeycommand", "x", true},
      {"gpg.format", "ssh", false},
      {"alias.st", "!sh -c x", true},
      {"alias.st", "status -s", false},
      {"credential.helper", "x", true},
      {"credential.https://h.example.helper", "x", true},
      {"uploadpack.packobjectshook", "x", true},
      {"sequence.editor", "x", true},
      {"interactive.difffilter", "x", true},
      {"merge.ours.driver", "x", true},
      {"difftool.t.cmd", "x", true},
      {"mergetool.t.path", "x", true},
      {"browser.b.cmd", "x", true},
      {"man.m.cmd", "x", true},
      {"remote.origin.uploadpack", "x", true},
      {"remote.origin.url", "x", false},
      {"submodule.s.update", "!x", true},
      {"submodule.s.update", "rebase", false},
      {"user.name", "x", false},
      {"core.bare", "false", false},
      {"nodot", "x", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(git_config_entry_runs_program(c.key, c.value), c.runs) << c.key << " = " << c.value;
  }
}

// Only a piece of the command that is git itself counts: "gitk" and "grep git" do not, while a
// full path to git and a piece after "&&" do.
TEST(GitConfigCommand, FindsGitInAnyPiece) {
  struct Case {
    const char* command;
    bool git;
  } cases[] = {
      {"git status", true},
      {"/usr/bin/git log -1", true},
      {"ls && git diff", true},
      {"ls | grep git", false},
      {"gitk", false},
      {"ls -la", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(command_runs_git(c.command), c.git) << c.command;
}

class GitConfigRepo : public ::testing::Test {
 protected:
  // Skips every test of this fixture when no git is on PATH.
  void SetUp() override {
    Result<std::string> git = platform::find_program_on_path("git");
    if (!git) GTEST_SKIP() << "git is not installed: " << git.error();
    git_ = *git;
    // Nothing above the temporary folder may count as the repository of a test.
    env_.set("GIT_CEILING_DIRECTORIES", dir_.path());
    // Git reads the person's configuration from the temporary folder, which starts empty.
    env_.set("HOME", dir_.path());
    // Leaves the machine's system configuration file out of every git run.
    env_.set("GIT_CONFIG_NOSYSTEM", "1");
    marker_ = dir_.file("ran");
    script_ = dir_.file("program.sh");
    // The script appends its name and arguments to the marker file, so any run of it leaves the
    // file that program_ran() looks for.
    ASSERT_TRUE(put(script_, "#!/bin/sh\necho \"$0 $*\" >>" + marker_ + "\n"));
    // Sets the script's permissions to read, write and run for the owner alone, so it can be run
    // by path.
    std::filesystem::permissions(script_, std::filesystem::perms::owner_all);
    root_ = dir_.file("ws");
  }

  // Runs git in `folder` with a user name and email given by -c, so commits need no person's
  // configuration. A failing ASSERT ends only this helper, not the calling test.
  void git(const std::string& folder, std::vector<std::string> args) {
    ProgramSpec spec;
    spec.argv = {git_, "-C", folder, "-c", "user.name=t", "-c", "user.email=t@example.com"};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    ProgramRun run = testing::run_program(spec);
    ASSERT_EQ(run.exit_code, 0) << run.err;
  }

  // A repository with one commit and a tracked file changed since, so that status and diff
  // have something to look at.
  void make_repo(const std::string& folder) {
    std::filesystem::create_directories(folder);
    git(folder, {"init", "-q"});
    ASSERT_TRUE(put(folder + "/a.txt", "one\n"));
    git(folder, {"add", "a.txt"});
    git(folder, {"commit", "-q", "-m", "first"});
    // Changes a.txt after the commit.
    ASSERT_TRUE(put(folder + "/a.txt", "two\n"));
  }

  // Opens in append mode, creating the file if absent; a failed write is not reported.
  void append(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::app) << text;
  }

  bool program_ran() const { return std::filesystem::exists(marker_); }

  TempDir dir_{"velmora-gitcfg"};
  testing::EnvGuard env_;
  std::string git_, marker_, script_, root_;
};

// A folder with no repository, a fresh repository and a folder below its top all report nothing.
TEST_F(GitConfigRepo, NoRepositoryAndACleanOneRunNothing) {
  std::filesystem::create_directories(root_);
  EXPECT_EQ(find_repository_config_program(root_), std::nullopt);
  make_repo(root_);
  EXPECT_EQ(find_repository_config_program(root_), std::nullopt);
  std::filesystem::create_directories(root_ + "/sub");
  EXPECT_EQ(find_repository_config_program(root_ + "/sub"), std::nullopt);
}

TEST_F(GitConfigRepo, EveryPlantedKeyIsFoundWithoutRunningIt) {
  make_repo(root_);
  const std::string config = root_ + "/.git/config";
  Result<std::string> base = read_file(config);
  ASSERT_TRUE(base);
  const std::string& p = script_;
  // Each text is tried alone on top of the pristine configuration. hooksPath and worktree name
  // folders rather than the script.
  const std::string cases[] = {
      "[core]\n\tfsmonitor = " + p,
      "[core]\n\thooksPath = " + dir_.path(),
      "[core]\n\tsshCommand = " + p,
      "[core]\n\tpager = " + p,
      "[pager]\n\tconfig = " + p + "\n\tstatus = " + p,
      "[core]\n\teditor = " + p,
      "[core]\n\taskPass = " + p,
      "[core]\n\tworktree = " + dir_.path(),
      "[core]\n\tgitProxy = " + p,
      "[diff]\n\texternal = " + p,
      "[diff \"x\"]\n\ttextconv = " + p,
      "[diff \"x\"]\n\tcommand = " + p,
      "[filter \"x\"]\n\tclean = " + p,
      "[filter \"x\"]\n\tsmudge = " + p,
      "[filter \"x\"]\n\tprocess = " + p,
      "[gpg]\n\tprogram = " + p,
      "[gpg \"ssh\"]\n\tprogram = " + p,
      "[alias]\n\tconfig = !" + p + "\n\tls-files = !" + p + "\n\trev-parse = !" + p,
      "[credential]\n\thelper = " + p,
      "[uploadpack]\n\tpackObjectsHook = " + p,
  };
  for (const std::string& text : cases) {
    ASSERT_TRUE(put(config, *base + text + "\n"));
    // Each planted key must be reported, and the check must not have run the script.
    EXPECT_TRUE(repository_config_runs_programs(root_)) << text;
    EXPECT_FALSE(program_ran()) << "the check ran the configured program: " << text;
  }
  // Restores the pristine configuration, with which the check reports nothing.
  ASSERT_TRUE(put(config, *base));
  EXPECT_FALSE(repository_config_runs_programs(root_));
}

TEST_F(GitConfigRepo, IncludedAndWorktreeFilesAreFollowed) {
  make_repo(root_);
  ASSERT_TRUE(put(root_ + "/inc.cfg", "[core]\n\tfsmonitor = " + script_ + "\n"));
  // Relative to ws/.git, "../inc.cfg" is the file at the top of the worktree written just above.
  append(root_ + "/.git/config", "[include]\n\tpath = ../inc.cfg\n");
  std::optional<std::string> why = find_repository_config_program(root_);
  ASSERT_TRUE(why);
  EXPECT_NE(why->find("core.fsmonitor"), std::string::npos) << *why;

  const std::string other = dir_.file("ws2");
  make_repo(other);
  // The condition names the repository's own worktree, whose git folder ws2/.git lies below it,
  // and "../c.cfg" resolves to ws2/c.cfg.
  append(other + "/.git/config", "[includeIf \"gitdir:" + other + "/\"]\n\tpath = ../c.cfg\n");
  ASSERT_TRUE(put(other + "/c.cfg", "[diff]\n\texternal = " + script_ + "\n"));
  EXPECT_TRUE(repository_config_runs_programs(other));

  const std::string third = dir_.file("ws3");
  make_repo(third);
  git(third, {"config", "extensions.worktreeConfig", "true"});
  // "--worktree" writes the key to the worktree's own configuration file, which
  // extensions.worktreeConfig makes git read.
  git(third, {"config", "--worktree", "core.pager", script_});
  EXPECT_TRUE(repository_config_runs_programs(third));
  EXPECT_FALSE(program_ran());
}

TEST_F(GitConfigRepo, AGitFileIsFollowedWhereverItPoints) {
  const std::string elsewhere = dir_.file("elsewhere");
  make_repo(elsewhere);
  append(elsewhere + "/.git/config", "[core]\n\tfsmonitor = " + script_ + "\n");
  std::filesystem::create_directories(root_);
  // The workspace holds only a ".git" file naming the other repository's git folder, whose
  // configuration names the script.
  ASSERT_TRUE(put(root_ + "/.git", "gitdir: " + elsewhere + "/.git\n"));
  EXPECT_TRUE(repository_config_runs_programs(root_));
  EXPECT_FALSE(program_ran());

  // A ".git" file naming no repository: git uses none here, so it runs nothing.
  ASSERT_TRUE(put(root_ + "/.git", "gitdir: " + dir_.file("missing") + "\n"));
  EXPECT_FALSE(repository_config_runs_programs(root_));
}

// The inner repository is added as a gitlink by "git add" alone, with no .gitmodules, and has its
// own .git folder inside the outer worktree.
TEST_F(GitConfigRepo, APopulatedSubmoduleIsCheckedInTurn) {
  make_repo(root_);
  const std::string inner = root_ + "/inner";
  make_repo(inner);
  git(root_, {"add", "inner"});
  git(root_, {"commit", "-q", "-m", "with inner"});
  EXPECT_FALSE(repository_config_runs_programs(root_));
  append(inner + "/.git/config", "[core]\n\tfsmonitor = " + script_ + "\n");
  std::optional<std::string> why = find_repository_config_program(root_);
  ASSERT_TRUE(why);
  // The reason names the submodule's folder, which shows where the key was found.
  EXPECT_NE(why->find(inner), std::string::npos) << *why;
  // Also from a folder below the top of the outer repository.
  std::filesystem::create_directories(root_ + "/deep/er");
  // The submodule is found and checked when starting from a folder deep inside the outer worktree.
  EXPECT_TRUE(repository_config_runs_programs(root_ + "/deep/er"));
  EXPECT_FALSE(program_ran());
}

TEST_F(GitConfigRepo, WhatGitCannotListCountsAsRunningAProgram) {
  make_repo(root_);
  // An unclosed section header, which git fails to parse; the check must report that rather than
  // nothing.
  append(root_ + "/.git/config", "[core\n");
  std::optional<std::string> why = find_repository_config_program(root_);
  ASSERT_TRUE(why);
  EXPECT_NE(why->find("git could not"), std::string::npos) << *why;
}

}  // namespace
}  // namespace velmora::perm
