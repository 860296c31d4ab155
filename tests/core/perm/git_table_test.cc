// The table of git's subcommands, through the gate: under a person's rule for git, what
// hands out passwords, runs a program of the line's choosing, serves or rewrites the
// repository or reaches a path outside the workspace asks, while the everyday commands
// run; and a branch's remote that names another repository asks as a remote's URL does.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/perm/gate.h"
#include "core/perm/git/git_keys.h"
#include "core/perm/git/git_table.h"
#include "core/perm/git/git_words.h"
#include "core/perm/git_repo_fixture.h"
#include "core/perm/paths.h"
#include "core/perm/programs/program_options.h"
#include "core/perm/shell/glob_words.h"
#include "core/perm/shell/shell.h"

namespace velmora::perm {
namespace {

constexpr RuleEffect kAllow = RuleEffect::kAllow;
constexpr RuleEffect kAsk = RuleEffect::kAsk;

class GitTable : public GitConfigRepo {
 protected:
  void SetUp() override {
    GitConfigRepo::SetUp();
    if (IsSkipped()) return;
    make_repo(root_);
    git(root_, {"branch", "planted"});
    other_ = dir_.file("other");
    make_repo(other_);
  }

  ShellJudgement judged(const std::string& line, const std::string& rule) {
    Permissions p = default_permissions(false);
    p.root = root_;
    p.rules.push_back({"shell", rule, RuleEffect::kAllow});
    return judge_shell_command(p, line);
  }

  std::string other_;
};

TEST_F(GitTable, WhatAPersonsRuleForGitDoesNotCoverAsks) {
  env_.set("HOME", dir_.path());
  struct Row {
    std::string line;
    std::string rule;
  };
  const std::vector<Row> attacks = {
      {"git credential fill", "git *"},
      {"git -c credential.helper='!id' credential fill", "git *"},
      {"git credential-store get", "git *"},
      {"git fetch-pack --upload-pack='sh -c id' origin", "git *"},
      {"git send-pack --receive-pack=id origin", "git *"},
      {"git filter-branch --tree-filter 'id' HEAD", "git *"},
      {"git filter-branch --tree-filter 'id' HEAD", "git filter-branch *"},
      {"git bisect run sh -c id", "git *"},
      {"git bisect run sh -c id", "git bisect *"},
      {"git clone --template=tpl " + other_ + " copy", "git *"},
      {"git clone --template tpl src copy", "git *"},
      {"git clone -c core.fsmonitor=id src copy", "git *"},
      {"git init --template=tpl fresh", "git *"},
      {"git archive --remote=../other HEAD", "git *"},
      {"git archive --remote ../other HEAD", "git *"},
      {"git archive --remote=file://" + other_ + " HEAD", "git *"},
      {"git fetch file://" + other_, "git *"},
      {"git fetch " + other_, "git *"},
      {"git pull file://" + other_ + " main", "git *"},
      {"git archive -o ../out.tar HEAD", "git *"},
      {"git checkout-index -a --prefix=" + dir_.path() + "/", "git *"},
      {"git checkout-index -a --prefix=$HOME/", "git *"},
      {"git fast-import --export-marks=../x", "git *"},
      {"git fast-import --export-marks=marks", "git *"},
      {"git fast-export --import-marks=marks HEAD", "git *"},
      {"git daemon --export-all", "git *"},
      {"git upload-pack .", "git *"},
      {"git instaweb", "git *"},
      {"git difftool", "git *"},
      {"git apply --unsafe-paths fix.diff", "git *"},
      {"git format-patch -o ../out HEAD~1", "git *"},
      {"git commit -F ../msg", "git *"},
      {"git blame --contents=../x a.txt", "git *"},
      {"git log --frobnicate", "git *"},
      {"git commit --frobnicate -m x", "git *"},
      {"git frobnicate", "git *"},
      {"git --git-dir=.git credential fill", "git *"},
      {"git maintenance start", "git *"},
  };
  for (const Row& row : attacks) {
    const ShellJudgement j = judged(row.line, row.rule);
    EXPECT_NE(j.effect, kAllow) << row.line << " under " << row.rule;
  }
  const std::vector<std::string> honest = {
      "git status",
      "git log -p",
      "git log --oneline -5 --format='%h %s'",
      "git show-branch && git status",
      "git show-branch",
      "git commit -m x",
      "git commit -am 'fix parser'",
      "git add -A",
      "git fetch origin",
      "git push origin main",
      "git push -u origin main",
      "git checkout -b x",
      "git stash",
      "git stash list",
      "git rebase main",
      "git branch -a",
      "git diff --stat HEAD~1",
      "git blame -L 1,2 a.txt",
      "git format-patch -o out HEAD~1",
      "git archive -o out.tar HEAD",
      "git bisect start",
      "git remote -v",
      "git tag -l",
      "git clone " + std::string("src") + " copy",
  };
  for (const std::string& line : honest) {
    const ShellJudgement j = judged(line, "git *");
    EXPECT_EQ(j.effect, kAllow) << line << ": " << j.why;
  }
  EXPECT_FALSE(program_ran());
}

// A branch's remote that is an address makes a fetch read another repository and a push
// write into it: it asks as a remote's URL does, and a remote's name or "." does not.
TEST_F(GitTable, ABranchsRemoteNamingARepositoryAsksLikeAUrl) {
  struct Case {
    std::string value;
    bool asks;
  };
  const std::vector<Case> cases = {
      {"../other", true}, {other_, true},    {"file://" + other_, true},
      {"~/other", true},  {"origin", false}, {".", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    git(root_, {"config", "branch.main.remote", c.value});
    for (const char* command : {"git fetch", "git pull", "git push"}) {
      const std::optional<std::string> why = find_git_command_risk(root_, command);
      EXPECT_EQ(why.has_value(), c.asks) << command << ": " << why.value_or("");
      if (why) {
        EXPECT_NE(why->find("branch.main.remote"), std::string::npos) << *why;
      }
    }
    // Commands that reach no remote read the name and nothing more.
    EXPECT_EQ(find_git_command_risk(root_, "git status"), std::nullopt);
  }
  // The branch's push remote is an address just the same.
  git(root_, {"config", "--unset", "branch.main.remote"});
  git(root_, {"config", "branch.main.pushRemote", "../other"});
  EXPECT_NE(find_git_command_risk(root_, "git push"), std::nullopt);
  EXPECT_FALSE(program_ran());
}

// The questions read one table: a reader is one for the gate and for the git check alike
// (the lists they kept apart let `git show-branch` through one and not the other).
TEST(GitTableRows, EachQuestionReadsTheSameRow) {
  using Words = std::vector<std::string>;
  struct Case {
    Words words;
    bool reads, network, config, work_tree;
  } cases[] = {
      {{"git", "show-branch"}, true, false, false, false},
      {{"git", "log", "-p"}, true, false, false, false},
      {{"git", "log", "--output=x"}, false, false, true, false},
      {{"git", "submodule"}, true, false, false, false},
      {{"git", "submodule", "update", "--init"}, false, true, true, true},
      {{"git", "worktree", "list"}, true, false, false, false},
      {{"git", "worktree", "add", "w"}, false, false, true, true},
      {{"git", "stash", "show"}, true, false, false, false},
      {{"git", "stash"}, false, false, false, true},
      {{"git", "remote", "add", "o", "https://h/r"}, false, true, true, false},
      {{"git", "config", "--get", "user.name"}, true, false, false, false},
      {{"git", "config", "user.name", "x"}, false, false, true, false},
      {{"git", "branch", "-u", "origin/main"}, false, false, true, false},
      {{"git", "push", "-u", "origin", "main"}, false, true, true, false},
      {{"git", "push", "origin", "main"}, false, true, false, false},
      {{"git", "fetch"}, false, true, false, false},
      {{"git", "archive", "--remote=h:r", "HEAD"}, false, true, true, false},
      {{"git", "commit", "-m", "x"}, false, false, false, false},
      {{"git", "clone", "u", "d"}, false, true, true, true},
      {{"git", "init"}, false, false, true, false},
      {{"git", "frobnicate"}, false, true, true, false},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& w : c.words) shown += w + " ";
    SCOPED_TRACE(shown);
    EXPECT_EQ(git_only_reads(c.words), c.reads);
    EXPECT_EQ(git_reaches_network(c.words), c.network);
    EXPECT_EQ(git_writes_config_or_hooks(c.words), c.config);
    EXPECT_EQ(git_replaces_work_tree(c.words), c.work_tree);
    // The git check asks the same questions through git_keys.h.
    const Words arguments(c.words.begin() + 2, c.words.end());
    EXPECT_EQ(git_command_only_reads(c.words[1], arguments), c.reads);
    EXPECT_EQ(git_subcommand_stays_local(c.words[1], arguments), !c.network);
    // And the gate, for a piece of its own.
    const ShellSplit split = split_shell(shown);
    ASSERT_EQ(split.pieces.size(), 1u);
    EXPECT_EQ(piece_only_reads(split.pieces[0]), c.reads);
    EXPECT_EQ(may_write_git_config(split.pieces[0]), c.config);
  }
}

// An option's value is a path where the row says so, and only there: a message or a format
// is no path, a marks file, a template or a prefix is, wherever it is written.
TEST(GitTableRows, OptionValuesNamePathsWhereTheRowSaysSo) {
  using Words = std::vector<std::string>;
  struct Case {
    Words words;
    std::vector<bool> paths;
  } cases[] = {
      {{"git", "commit", "-m", "../x"}, {false, false, false, false}},
      {{"git", "commit", "-am", "../x"}, {false, false, false, false}},
      {{"git", "commit", "-F", "../x"}, {false, false, false, true}},
      {{"git", "commit", "-F../x"}, {false, false, true}},
      {{"git", "checkout-index", "--prefix=../x/"}, {false, false, true}},
      {{"git", "archive", "--prefix=../x/", "HEAD"}, {false, false, false, true}},
      {{"git", "archive", "--remote", "../x", "HEAD"}, {false, false, true, true, true}},
      {{"git", "log", "--format=%h", "--", "a"}, {false, false, false, true, true}},
      {{"git", "log", "--frobnicate=../x"}, {false, false, true}},
      // format-patch's --from takes its value after "=" only: the next word is an operand.
      {{"git", "format-patch", "--from", "../x"}, {false, false, false, true}},
      {{"git", "format-patch", "--from=me", "../x"}, {false, false, false, true}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(git_path_words(c.words), c.paths) << c.words[1] << " " << c.words[2];
  }
}

// A git piece is read once and the reading kept on it; a piece whose pattern is expanded into
// other words drops that reading, so that its checks read the words it runs with.
TEST_F(GitTable, AnExpandedPieceIsReadAgainFromItsOwnWords) {
  ASSERT_TRUE(put(root_ + "/notes.txt", "x\n"));
  ShellSplit split = split_shell("git log -- note*");
  ASSERT_EQ(split.pieces.size(), 1u);
  ShellPiece& piece = split.pieces[0];
  attach_git_reading(piece);
  ASSERT_EQ(git_piece_of(piece).get(), git_piece_of(piece).get());
  ASSERT_EQ(git_piece_of(piece)->table.words(),
            (std::vector<std::string>{"git", "log", "--", "note*"}));
  const std::string real = real_path(root_).value_or(root_);
  std::optional<ShellPiece> expanded = GlobMatcher(real).expand(piece, real);
  ASSERT_TRUE(expanded.has_value());
  EXPECT_EQ(expanded->reading, nullptr);
  EXPECT_EQ(git_piece_of(*expanded)->table.words(),
            (std::vector<std::string>{"git", "log", "--", "notes.txt"}));
}

// Every word before git's subcommand is a path to the gate, a folder given to --git-dir as
// the next word too; the subcommand is none.
TEST(GitPieceWords, WordsBeforeTheSubcommandArePaths) {
  struct Case {
    std::string line;
    std::vector<bool> paths;
  } cases[] = {
      {"git --git-dir ../x status", {false, true, true, false}},
      {"git --git-dir=../x status", {false, true, false}},
      {"git -C ../x log -p", {false, true, true, false, false}},
      {"git status", {false, false}},
  };
  for (const Case& c : cases) {
    const ShellSplit split = split_shell(c.line);
    ASSERT_EQ(split.pieces.size(), 1u);
    EXPECT_EQ(path_words(split.pieces[0]), c.paths) << c.line;
  }
}

}  // namespace
}  // namespace velmora::perm
