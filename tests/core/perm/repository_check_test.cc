// The check of a workspace's git repository against real repositories made with the
// machine's git: planted keys, includes, worktree files, a ".git" file pointing elsewhere,
// submodules, hooks and repositories that reach outside the workspace, and that the check
// itself never runs what the repository names.
#include "core/perm/git/repository_check.h"
#include "core/perm/git/git_folder_reads.h"
#include "core/perm/git/git_keys.h"
#include "core/perm/git_piece_helpers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

#include "base/file_io.h"
#include "core/perm/git_repo_fixture.h"
#include "platform/process.h"
#include "support/env_guard.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace velmora::perm {
namespace {

using testing::ProgramRun;
using testing::ProgramSpec;
using testing::TempDir;

// Every key that names a program, a place or a host asks where the line's commands would
// use it; the keys real clones carry, and keys git never reads, change nothing for the
// commands that only read.
TEST(GitConfigKeys, KeysAreJudgedByWhatTheCommandsUseThemFor) {
  GitKeyUse reads{false, true, false, false, {}};
  GitKeyUse writes{false, false, false, false, {}};
  GitKeyUse fetching{true, false, false, false, {}};
  GitKeyUse partial = reads;
  partial.partial_clone = true;
  GitKeyUse signatures = reads;
  signatures.shows_signatures = true;
  GitKeyUse alias = writes;
  alias.commands = {"st"};
  const GitKeyVerdict ok = GitKeyVerdict::kHarmless, ask = GitKeyVerdict::kAsk,
                      path = GitKeyVerdict::kPath;
  struct Case {
    const char* key;
    const char* value;  // nullptr: written without "="
    const GitKeyUse* use;
    GitKeyVerdict verdict;
  } cases[] = {
      {"core.fsmonitor", "/x/watch", &reads, ask},
      {"core.fsmonitor", "true", &reads, ask},
      {"core.fsmonitor", "false", &reads, ok},
      // git never starts a pager for a line: its output is no terminal.
      {"core.pager", "less", &reads, ok},
      {"core.pager", "x", &writes, ok},
      {"pager.log", "x", &reads, ok},
      {"pager.log", "false", &reads, ok},
      {"diff.external", "x", &reads, ask},
      {"diff.Foo.textconv", "x", &reads, ask},
      {"diff.a.b.command", "x", &reads, ask},
      {"diff.foo.someday", "x", &reads, ask},
      {"diff.foo.binary", "true", &reads, ok},
      {"diff.renames", "true", &reads, ok},
      {"filter.lfs.clean", "x", &reads, ask},
      {"filter.lfs.process", "x", &reads, ask},
      {"filter.lfs.required", "true", &reads, ok},
      // What the large-file installer writes passes; any other program under its name asks.
      {"filter.lfs.clean", "git-lfs clean -- %f", &reads, ok},
      {"filter.lfs.smudge", "git-lfs smudge -- %f", &writes, ok},
      {"filter.lfs.smudge", "git-lfs smudge --skip -- %f", &writes, ok},
      {"filter.lfs.process", "git-lfs filter-process", &reads, ok},
      {"filter.lfs.process", "./git-lfs filter-process", &reads, ask},
      {"filter.lfs.process", "git-lfs filter-process; sh x", &reads, ask},
      {"filter.lfs.process", nullptr, &reads, ask},
      {"filter.LFS.clean", "/ws/git-lfs clean -- %f", &reads, ask},
      {"filter.other.clean", "git-lfs clean -- %f", &reads, ask},
      {"trace2.normaltarget", "/tmp/x", &reads, ask},
      {"core.editor", "x", &reads, ok},
      {"core.editor", "x", &writes, ask},
      {"sequence.editor", "x", &writes, ask},
      {"merge.ours.driver", "x", &reads, ok},
      {"merge.ours.driver", "x", &writes, ask},
      {"difftool.t.cmd", "x", &writes, ask},
      {"submodule.s.update", "!x", &writes, ask},
      {"interactive.difffilter", "x", &writes, ask},
      {"sendemail.smtpserver", "/x", &writes, ask},
      {"gpg.program", "x", &reads, ok},
      {"gpg.program", "x", &signatures, ask},
      {"gpg.ssh.program", "x", &writes, ask},
      {"gpg.ssh.defaultkeycommand", "x", &signatures, ask},
      {"alias.st", "!x", &reads, ok},
      {"alias.st", "!x", &alias, ask},
      {"alias.ST", "!x", &alias, ask},
      {"core.sshcommand", "x", &reads, ok},
      {"core.sshcommand", "x", &fetching, ask},
      {"core.sshcommand", "x", &partial, ask},
      {"credential.https://h.example.helper", "x", &partial, ask},
      {"credential.helper", "x", &fetching, ask},
      {"http.proxy", "x", &partial, ask},
      {"protocol.ext.allow", "always", &partial, ask},
      {"protocol.allow", "always", &fetching, ask},
      {"url.ext::sh -c x.insteadof", "https://h/", &partial, ask},
      {"remote.origin.uploadpack", "x", &partial, ask},
      {"remote.origin.vcs", "x", &partial, ask},
      {"core.excludesfile", "~/.gitignore", &reads, path},
      {"blame.ignorerevsfile", ".git-blame-ignore-revs", &reads, path},
      {"blame.ignorerevsfile", "", &reads, ok},
      // A remote's address is a name to a command that does not fetch; a partial clone's
      // lazy fetch may reach a plain network address, and nothing else.
      {"remote.origin.url", "https://h.example/r.git", &reads, ok},
      {"remote.origin.url", "ext::sh -c x", &reads, ok},
      {"remote.origin.url", "https://h.example/r.git", &fetching, ask},
      {"remote.origin.url", "https://h.example/r.git", &partial, ok},
      {"remote.origin.url", "git@h.example:o/r.git", &partial, ok},
      {"remote.origin.url", "ssh://git@h.example/r", &partial, ok},
      {"remote.origin.url", "ext::sh -c x", &partial, ask},
      {"remote.origin.url", "/elsewhere/r.git", &partial, ask},
      {"remote.origin.url", "file:///elsewhere/r", &partial, ask},
      {"remote.origin.promisor", "true", &partial, ok},
      {"extensions.partialclone", "origin", &partial, ok},
      // Keys real clones carry, and keys git never reads.
      {"commit.gpgsign", "true", &reads, ok},
      {"user.signingkey", "ABC", &reads, ok},
      {"merge.tool", "vimdiff", &reads, ok},
      {"rerere.enabled", "true", &reads, ok},
      {"fetch.prune", "true", &reads, ok},
      {"merge.conflictstyle", "diff3", &reads, ok},
      {"rebase.autostash", "true", &reads, ok},
      {"maintenance.auto", "false", &reads, ok},
      {"remote.origin.gh-resolved", "base", &reads, ok},
      {"branch.main.vscode-merge-base", "origin/main", &reads, ok},
      {"lfs.https://h.example/r.git/info/lfs.locksverify", "false", &reads, ok},
      {"core.hookspath", ".husky/_", &reads, ok},
      {"core.worktree", "../..", &reads, ok},
      {"core.bare", "true", &reads, ok},
      {"include.path", "x.cfg", &reads, ok},
      {"includeif.gitdir:/x/.path", "x.cfg", &reads, ok},
      {"color.status.added", "green", &reads, ok},
      {"nodot", "x", &reads, ask},
  };
  for (const Case& c : cases) {
    std::optional<std::string> value = c.value ? std::optional<std::string>(c.value) : std::nullopt;
    EXPECT_EQ(judge_git_key(canonical_git_key(c.key), value, *c.use), c.verdict)
        << c.key << " = " << (c.value ? c.value : "(none)") << " reads " << c.use->only_reads
        << " fetches " << c.use->fetches << " partial " << c.use->partial_clone;
  }
}

// The reason a key asks says what the key makes git do, for every kind of key, and shows
// the value the repository gives it, escaped and cut so that it stays one readable line.
TEST(GitConfigKeys, TheReasonSaysWhatTheKeyDoesAndShowsItsValue) {
  struct Case {
    const char* key;
    std::optional<std::string> value;
    const char* reason;
  } cases[] = {
      {"core.fsmonitor", "./watch",
       "to \"./watch\", which makes git run a program whenever it reads the index"},
      {"core.fsmonitor", std::nullopt, "with no value (true), which makes git run a program"},
      {"diff.external", "x", "which makes git run a program"},
      {"filter.x.clean", "x", "which makes git run a program as a filter"},
      {"filter.lfs.process", "./lfs", "to \"./lfs\", which makes git run a program as a filter"},
      {"trace2.eventtarget", "/tmp/t", "which makes git write a trace of every command"},
      {"core.editor", "vim", "to \"vim\", which makes git run that program as the editor"},
      {"pull.rebase", "interactive", "which makes git pull rebase interactively, in the editor"},
      {"commit.gpgsign", "true", "which makes git sign with the person's key"},
      {"gpg.program", "x", "which names the program git runs to sign or check signatures"},
      {"merge.x.driver", "x", "which makes git run a merge driver"},
      {"difftool.t.cmd", "x", "which names the program git difftool or git mergetool starts"},
      {"interactive.difffilter", "x", "over the hunks of the interactive patch mode"},
      {"submodule.s.update", "!x", "which makes git submodule update run a command"},
      {"init.templatedir", "/t", "copy hooks from that folder"},
      {"sendemail.smtpserver", "/x", "which a command that mails, serves, archives"},
      {"core.sshcommand", "x", "which changes how git reaches another host"},
      {"remote.origin.url", "ext::x", "which names the remote a fetch may reach"},
      {"alias.st", "!x", "to \"!x\", which makes the command an alias that may run anything"},
      {"commit.x", "y", "which commands that change the repository read"},
      {"format.pretty", "%G?", "which makes git check the signature of every commit it shows"},
      {"core.pager", "less", "which git never starts for a line"},
      {"color.ui", "never", "which git does not read"},
      {"core.fsmonitor", "a\nb\"c\\", "to \"a\\x0ab\\\"c\\\\\", which"},
  };
  for (const Case& c : cases) {
    const std::string why = git_key_danger(c.key, c.value);
    EXPECT_NE(why.find(c.reason), std::string::npos) << c.key << ": " << why;
  }
  // No reason claims that a key which runs nothing runs a program.
  for (const char* key : {"pull.rebase", "merge.conflictstyle", "rebase.autostash",
                          "push.autosetupremote", "commit.gpgsign", "core.pager"})
    EXPECT_EQ(git_key_danger(key).find("run a program"), std::string::npos) << key;
  // A long value is cut, never inside a character.
  const std::string long_value = std::string(158, 'a') + "\xc3\xa9\xc3\xa9";
  const std::string shown = git_key_danger("core.editor", long_value);
  EXPECT_NE(shown.find(std::string(158, 'a') + "\xc3\xa9...\""), std::string::npos) << shown;
}

// A remote's address is said as what the line's git commands do with it: a push writes
// there, a fetch reads from it; under a person's rule, only an address that is no host on
// the network asks, and the reason says so.
TEST(GitConfigKeys, ARemotesAddressIsSaidAsWhatTheCommandsDoWithIt) {
  struct Case {
    std::vector<GitKeyCommand> commands;
    bool consented;
    const char* reason;
  } cases[] = {
      {{"push"},
       true,
       "to \"/srv/r.git\", which names the repository a push writes to, somewhere other than a "
       "host on the network (all that a rule lets git reach)"},
      {{"push"}, false, "to \"/srv/r.git\", which names the repository a push writes to"},
      {{"fetch"}, false, "to \"/srv/r.git\", which names the remote a fetch may reach"},
      {{"pull", "push"},
       false,
       "to \"/srv/r.git\", which names the repository a fetch reads from or a push writes to"},
  };
  for (const Case& c : cases) {
    GitKeyUse use;
    use.commands = c.commands;
    use.network_consented = c.consented;
    EXPECT_EQ(git_key_danger("remote.origin.url", std::string("/srv/r.git"), use), c.reason)
        << c.commands.front().word;
  }
  // A key of another kind reads the same whatever the commands.
  GitKeyUse push;
  push.commands = {"push"};
  EXPECT_EQ(git_key_danger("core.fsmonitor", std::string("x"), push),
            git_key_danger("core.fsmonitor", std::string("x")));
}

// Which commands only read, and which stay local.
TEST(GitConfigKeys, CommandsAreSortedByWhatTheyMayDo) {
  using Words = std::vector<std::string>;
  struct Case {
    const char* subcommand;
    Words arguments;
    bool only_reads;
    bool stays_local;
  } cases[] = {
      {"status", {}, true, true},
      {"log", {"-p"}, true, true},
      {"remote", {"-v"}, true, true},
      {"remote", {}, true, true},
      {"remote", {"update"}, false, false},
      {"remote", {"add", "x", "https://h/r"}, false, false},
      {"config", {"--get", "remote.origin.url"}, true, true},
      {"config", {"--list"}, true, true},
      {"config", {"-l"}, true, true},
      {"config", {"core.fsmonitor", "x"}, false, true},
      {"submodule", {"status"}, true, true},
      {"submodule", {}, true, true},
      {"submodule", {"update", "--init"}, false, false},
      {"submodule", {"foreach", "x"}, false, false},
      {"stash", {"list"}, true, true},
      {"stash", {}, false, true},
      {"branch", {}, true, true},
      {"branch", {"-a", "-v"}, true, true},
      {"branch", {"--list", "feat*"}, true, true},
      {"branch", {"new"}, false, true},
      {"branch", {"-D", "old"}, false, true},
      {"branch", {"-vd", "old"}, false, true},
      {"branch", {"--set-upstream-to=origin/x"}, false, true},
      {"tag", {}, true, true},
      {"tag", {"-l", "v*"}, true, true},
      {"tag", {"v1"}, false, true},
      {"tag", {"-a", "v1", "-m", "x"}, false, true},
      {"commit", {"-m", "x"}, false, true},
      {"fetch", {}, false, false},
      {"pull", {}, false, false},
      {"st", {}, false, false},  // an alias may be anything
  };
  for (const Case& c : cases) {
    EXPECT_EQ(git_command_only_reads(c.subcommand, c.arguments), c.only_reads) << c.subcommand;
    EXPECT_EQ(git_subcommand_stays_local(c.subcommand, c.arguments), c.stays_local) << c.subcommand;
  }
}

// What a later git piece of the line can rely on: a piece that only reads leaves the git
// folder as the check saw it; any other git piece may change what the check judged.
TEST(GitConfigCommand, PiecesThatMayWriteIntoAGitFolderAreKnown) {
  struct Case {
    std::vector<std::string> words;
    bool may_write;
  } cases[] = {
      {{"git", "status"}, false},
      {{"git", "-C", "sub", "log", "-p"}, false},
      {{"git", "config", "--get", "core.pager"}, false},
      {{"git", "config", "core.fsmonitor", "x"}, true},
      {{"git", "config", "--unset", "core.pager"}, true},
      {{"git", "config", "--global", "--list"}, true},
      {{"git", "remote", "-v"}, false},
      {{"git", "remote", "add", "o", "x"}, true},
      {{"git", "branch", "-a"}, false},
      {{"git", "branch", "--set-upstream-to=o/x"}, true},
      {{"git", "commit", "-m", "x"}, true},
      {{"git", "st"}, true},
      {{"git", "--exec-path=/x", "status"}, true},
      {{"ls", "-la"}, false},
  };
  for (const Case& c : cases) {
    ShellPiece piece;
    piece.words = c.words;
    EXPECT_EQ(git_piece_may_write_git_folder(piece), c.may_write) << c.words[1];
  }
}

TEST(GitConfigKeys, KeysAreComparedAsGitComparesThem) {
  struct Case {
    const char* written;
    const char* canonical;
  } cases[] = {
      {"Color.UI", "color.ui"},
      {"Remote.Origin.URL", "remote.Origin.url"},
      {"branch.Feature.Name.merge", "branch.Feature.Name.merge"},
      {"CORE.FSMONITOR", "core.fsmonitor"},
  };
  for (const Case& c : cases) EXPECT_EQ(canonical_git_key(c.written), c.canonical) << c.written;
}

TEST(GitConfigKeys, OnlyPlainUrlsNameNoHelper) {
  struct Case {
    const char* url;
    bool plain;
  } cases[] = {
      {"https://h.example/r.git", true},
      {"ssh://git@h.example/r", true},
      {"git@h.example:o/r.git", true},
      {"h.example:r", true},
      {"/srv/r.git", true},
      {"../up", true},
      {"file:///srv/r", true},
      {"ext::sh -c touch% /tmp/x", false},
      {"fd::3", false},
      {"persistent-https://h/r", false},
      {"x", false},
      {"-oProxyCommand=x", false},
      {"ssh://-oProxyCommand=x/r", false},
      {"a b:c", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(plain_git_url(c.url), c.plain) << c.url;
}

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

TEST_F(GitConfigRepo, NoRepositoryAndACleanOneRunNothing) {
  std::filesystem::create_directories(root_);
  EXPECT_EQ(find_repository_config_program(root_), std::nullopt);
  make_repo(root_);
  EXPECT_EQ(find_repository_config_program(root_), std::nullopt);
  std::filesystem::create_directories(root_ + "/sub");
  for (const char* command : {"git status", "git diff", "git log -p :/", "git -C sub status",
                              "cd sub && git diff", "ls", "git commit -m x"}) {
    EXPECT_EQ(find_git_command_risk(root_, command), std::nullopt) << command;
  }
  // A link to the workspace is the workspace.
  std::filesystem::create_symlink(root_, dir_.file("link"));
  EXPECT_EQ(find_git_command_risk(dir_.file("link"), "git status"), std::nullopt);
}

TEST_F(GitConfigRepo, EveryPlantedKeyIsFoundWithoutRunningIt) {
  make_repo(root_);
  const std::string config = root_ + "/.git/config";
  Result<std::string> base = read_file(config);
  ASSERT_TRUE(base);
  const std::string& p = script_;
  const std::string cases[] = {
      "[core]\n\tfsmonitor = " + p,
      "[core]\n\thooksPath = " + dir_.path(),
      "[core]\n\tsshCommand = " + p,
      "[merge \"x\"]\n\tdriver = " + p,
      "[interactive]\n\tdiffFilter = " + p,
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
    EXPECT_TRUE(repository_config_runs_programs(root_)) << text;
    EXPECT_FALSE(program_ran()) << "the check ran the configured program: " << text;
  }
  ASSERT_TRUE(put(config, *base));
  EXPECT_FALSE(repository_config_runs_programs(root_));
}

TEST_F(GitConfigRepo, IncludedAndWorktreeFilesAreFollowed) {
  make_repo(root_);
  ASSERT_TRUE(put(root_ + "/inc.cfg", "[core]\n\tfsmonitor = " + script_ + "\n"));
  append(root_ + "/.git/config", "[include]\n\tpath = ../inc.cfg\n");
  std::optional<std::string> why = find_repository_config_program(root_);
  ASSERT_TRUE(why);
  EXPECT_NE(why->find("core.fsmonitor"), std::string::npos) << *why;

  const std::string other = dir_.file("ws2");
  make_repo(other);
  append(other + "/.git/config", "[includeIf \"gitdir:" + other + "/\"]\n\tpath = ../c.cfg\n");
  ASSERT_TRUE(put(other + "/c.cfg", "[diff]\n\texternal = " + script_ + "\n"));
  EXPECT_TRUE(repository_config_runs_programs(other));

  const std::string third = dir_.file("ws3");
  make_repo(third);
  git(third, {"config", "extensions.worktreeConfig", "true"});
  git(third, {"config", "--worktree", "core.fsmonitor", script_});
  EXPECT_TRUE(repository_config_runs_programs(third));
  EXPECT_FALSE(program_ran());
}

TEST_F(GitConfigRepo, AGitFileIsFollowedWhereverItPoints) {
  const std::string elsewhere = dir_.file("elsewhere");
  make_repo(elsewhere);
  append(elsewhere + "/.git/config", "[core]\n\tfsmonitor = " + script_ + "\n");
  std::filesystem::create_directories(root_);
  ASSERT_TRUE(put(root_ + "/.git", "gitdir: " + elsewhere + "/.git\n"));
  EXPECT_TRUE(repository_config_runs_programs(root_));
  EXPECT_FALSE(program_ran());

  // A ".git" file naming no repository: git uses none here, so it runs nothing.
  ASSERT_TRUE(put(root_ + "/.git", "gitdir: " + dir_.file("missing") + "\n"));
  EXPECT_FALSE(repository_config_runs_programs(root_));
}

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
  EXPECT_NE(why->find(inner), std::string::npos) << *why;
  // Also from a folder below the top of the outer repository.
  std::filesystem::create_directories(root_ + "/deep/er");
  EXPECT_TRUE(find_git_command_risk(root_, "git -C deep/er status"));
  EXPECT_FALSE(program_ran());
}

// Each place git finds a hook for the allowed "git status": the repository's hooks folder,
// core.hooksPath (here set in the person's global file, naming a folder of the workspace),
// a populated submodule's own git folder and the common folder of a linked worktree. The
// check asks while the hook is runnable; running the command shows that the hook was live;
// without execute permission git runs nothing and the check no longer asks.
TEST_F(GitConfigRepo, AHookGitWouldRunAsksInEachPlaceGitLooks) {
  struct Form {
    const char* name;
    std::function<void(const std::string& ws)> make;
    const char* hook;     // below the workspace
    const char* touched;  // a tracked file below the workspace
    std::vector<std::string> commands;
  };
  const std::string upstream = dir_.file("upstream");
  make_repo(upstream);
  const Form forms[] = {
      {"hooks folder",
       [&](const std::string& ws) {
         make_repo(ws);
         // Unchanged content: the refresh then rewrites the index whatever the command.
         ASSERT_TRUE(put(ws + "/a.txt", "one\n"));
       },
       ".git/hooks/post-index-change",
       "a.txt",
       {"git status", "git diff --stat", "git diff", "ls && git status --short"}},
      {"core.hooksPath",
       [&](const std::string& ws) {
         make_repo(ws);
         ASSERT_TRUE(put(ws + "/a.txt", "one\n"));
         ASSERT_TRUE(put(dir_.file(".gitconfig"), "[core]\n\thooksPath = .githooks\n"));
       },
       ".githooks/post-index-change",
       "a.txt",
       {"git status"}},
      {"submodule",
       [&](const std::string& ws) {
         make_repo(ws);
         git(ws, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", upstream, "inner"});
         git(ws, {"commit", "-q", "-m", "with inner"});
       },
       ".git/modules/inner/hooks/post-index-change",
       "inner/a.txt",
       {"git status"}},
      {"worktree",
       [&](const std::string& ws) {
         make_repo(ws);
         git(ws, {"worktree", "add", "-q", "wt"});
       },
       ".git/hooks/post-index-change",
       "wt/a.txt",
       {"git -C wt status", "cd wt && git status"}},
  };
  int n = 0;
  for (const Form& form : forms) {
    SCOPED_TRACE(form.name);
    const std::string ws = dir_.file("ws-hook-" + std::to_string(++n));
    form.make(ws);
    const std::string hook = ws + "/" + form.hook;
    plant_hook(hook, std::filesystem::perms::owner_all);
    for (const std::string& command : form.commands) {
      make_stale(ws + "/" + form.touched);
      std::optional<std::string> why = find_git_command_risk(ws, command);
      ASSERT_TRUE(why) << command;
      EXPECT_NE(why->find("post-index-change"), std::string::npos) << *why;
      ASSERT_FALSE(program_ran()) << "the check ran the hook";
      // Unchecked, the command runs the hook.
      EXPECT_EQ(shell(ws, command).exit_code, 0);
      EXPECT_TRUE(program_ran()) << command << ": the hook was not live";
      std::filesystem::remove(marker_);
    }
    std::filesystem::permissions(
        hook, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    for (const std::string& command : form.commands) {
      make_stale(ws + "/" + form.touched);
      EXPECT_EQ(find_git_command_risk(ws, command), std::nullopt) << command;
      EXPECT_EQ(shell(ws, command).exit_code, 0);
      EXPECT_FALSE(program_ran()) << command;
    }
    std::filesystem::remove(dir_.file(".gitconfig"));
  }
  // The workspace is the linked worktree: its common folder, hooks and all, lies outside,
  // and the hook there is judged the same.
  const std::string hook = dir_.file("ws-hook-4/.git/hooks/post-index-change");
  std::filesystem::permissions(hook, std::filesystem::perms::owner_all);
  make_stale(dir_.file("ws-hook-4/wt/a.txt"));
  std::optional<std::string> why = find_git_command_risk(dir_.file("ws-hook-4/wt"), "git status");
  ASSERT_TRUE(why);
  EXPECT_NE(why->find("post-index-change"), std::string::npos) << *why;
  EXPECT_FALSE(program_ran());
}

// Which hooks count: those a command can trigger, by the exact rule git runs them by.
TEST_F(GitConfigRepo, OnlyAHookTheCommandCanTriggerAsks) {
  make_repo(root_);
  const std::string hooks = root_ + "/.git/hooks/";
  const auto all = std::filesystem::perms::owner_all;
  const auto no_exec = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
  struct Case {
    const char* hook;
    std::filesystem::perms mode;
    const char* command;
    bool asks;
  } cases[] = {
      {"post-index-change", all, "git status", true},
      {"post-index-change", all, "git log -p", true},
      {"post-index-change", no_exec, "git status", false},
      {"post-index-change", no_exec, "git commit -q -m x", false},
      {"pre-commit", all, "git status", false},
      {"pre-commit", all, "git diff HEAD", false},
      {"pre-commit", all, "git commit -q -m x", true},
      {"reference-transaction", all, "git log", false},
      {"reference-transaction", all, "git branch b", true},
      {"pre-commit.sample", all, "git commit -q -m x", false},
      {"from-a-later-git", all, "git frobnicate", true},
      {"post-checkout", all, "git st", true},  // an alias may be any command
  };
  for (const Case& c : cases) {
    const std::string path = hooks + c.hook;
    plant_hook(path, c.mode);
    std::optional<std::string> why = find_git_command_risk(root_, c.command);
    EXPECT_EQ(why.has_value(), c.asks) << c.hook << " / " << c.command << ": " << why.value_or("");
    std::filesystem::remove(path);
  }
  // A folder or a dangling link named like a hook is nothing git can run; a link to a
  // program is.
  std::filesystem::create_directories(hooks + "post-index-change");
  EXPECT_EQ(find_git_command_risk(root_, "git status"), std::nullopt);
  std::filesystem::remove(hooks + "post-index-change");
  std::filesystem::create_symlink(dir_.file("missing"), hooks + "post-index-change");
  EXPECT_EQ(find_git_command_risk(root_, "git status"), std::nullopt);
  std::filesystem::remove(hooks + "post-index-change");
  std::filesystem::create_symlink(script_, hooks + "post-index-change");
  EXPECT_TRUE(find_git_command_risk(root_, "git status"));
  EXPECT_FALSE(program_ran());
}

// A repository whose files lie outside the workspace for no reason git keeps lets a
// read-only command print them: a ".git" file or link naming another one, an alternate
// object store, and the same through the environment. A store inside the workspace is fine
// (and the layouts git ties to a work tree are, git_where_test.cc).
TEST_F(GitConfigRepo, ARepositoryReachingOutsideTheWorkspaceAsks) {
  const std::string other = dir_.file("other");
  make_repo(other);
  ProgramSpec head_spec;
  head_spec.argv = {git_, "-C", other, "rev-parse", "HEAD"};
  const std::string head = testing::run_program(head_spec).out.substr(0, 40);
  ASSERT_EQ(head.size(), 40u);
  struct Form {
    const char* name;
    std::function<std::string(const std::string& ws)> make;  // gives the root
    const char* command;
    bool asks;
    std::vector<std::pair<std::string, std::string>> environment = {};
  };
  const Form forms[] = {
      {"a .git file naming another repository",
       [&](const std::string& ws) {
         std::filesystem::create_directories(ws);
         put(ws + "/.git", "gitdir: " + other + "/.git\n");
         return ws;
       },
       "git log -p", true},
      {"a .git link to another repository",
       [&](const std::string& ws) {
         std::filesystem::create_directories(ws);
         std::filesystem::create_directory_symlink(other + "/.git", ws + "/.git");
         return ws;
       },
       "git log -p", true},
      {"alternates naming another repository's objects",
       [&](const std::string& ws) {
         std::filesystem::create_directories(ws);
         git(ws, {"init", "-q"});
         put(ws + "/.git/objects/info/alternates", other + "/.git/objects\n");
         git(ws, {"update-ref", "HEAD", head});
         return ws;
       },
       "git log -p", true},
      {"relative alternates climbing out",
       [&](const std::string& ws) {
         std::filesystem::create_directories(ws);
         git(ws, {"init", "-q"});
         put(ws + "/.git/objects/info/alternates", "# borrowed\n../../../other/.git/objects\n");
         git(ws, {"update-ref", "HEAD", head});
         return ws;
       },
       "git log -p", true},
      {"GIT_DIR naming another repository",
       [&](const std::string& ws) {
         std::filesystem::create_directories(ws);
         return ws;
       },
       "git log -p",
       true,
       {{"GIT_DIR", other + "/.git"}}},
      {"GIT_ALTERNATE_OBJECT_DIRECTORIES",
       [&](const std::string& ws) {
         make_repo(ws);
         return ws;
       },
       "git log -p",
       true,
       {{"GIT_ALTERNATE_OBJECT_DIRECTORIES", other + "/.git/objects"}}},
      {"alternates inside the workspace",
       [&](const std::string& ws) {
         make_repo(ws + "/store");
         make_repo(ws + "/main");
         put(ws + "/main/.git/objects/info/alternates", ws + "/store/.git/objects\n");
         return ws;
       },
       "git -C main log -p", false},
      {"a repository whose top level is the root",
       [&](const std::string& ws) {
         make_repo(ws);
         return ws;
       },
       "git log -p :/", false},
  };
  int n = 0;
  for (const Form& form : forms) {
    SCOPED_TRACE(form.name);
    const std::string root = form.make(dir_.file("ws-out-" + std::to_string(++n)));
    for (const auto& [name, value] : form.environment) env_.set(name, value);
    std::optional<std::string> why = find_git_command_risk(root, form.command);
    EXPECT_EQ(why.has_value(), form.asks) << why.value_or("");
    if (form.asks) {
      EXPECT_NE(why.value_or("").find("outside the workspace"), std::string::npos) << *why;
      // Unchecked, the command prints a file of the other repository.
      ProgramRun run = shell(root, form.command);
      EXPECT_NE(run.out.find("a.txt"), std::string::npos) << run.out << run.err;
    }
    for (const auto& [name, value] : form.environment) env_.unset(name);
  }
}

// Git is checked in the folder each git command of the line runs in, and options that
// point it elsewhere or set a program count as a reason to ask.
TEST_F(GitConfigRepo, GitIsCheckedWhereTheLineMakesItRun) {
  std::filesystem::create_directories(root_ + "/plain");
  make_repo(root_ + "/proj");
  make_repo(root_ + "/clean");
  plant_hook(root_ + "/proj/.git/hooks/post-index-change", std::filesystem::perms::owner_all);
  struct Case {
    std::string command;
    bool asks;
  } cases[] = {
      {"git status", false},
      {"git -C proj status", true},
      {"cd proj && git status", true},
      {"cd -P proj; git -C . diff", true},
      {"cd plain && cd ../proj && git log", true},
      {"sh -c 'cd proj && git status'", true},
      {"git -C proj -C .. status", false},
      {"git -C missing status", false},
      {"cd plain && git status", false},
      {"git --no-pager -P -c color.ui=never status", false},
      {"cd - && git status", true},
      {"cd && git status", true},
      {"popd; git status", true},
      {"git -C " + dir_.path() + " status", true},
      // The repository options and configuration of the line lead git where git says.
      {"git --git-dir=proj/.git status", true},
      {"git --work-tree=proj status", false},  // no repository: git runs nothing
      {"git -C clean --work-tree=.. status", false},
      {"git -C clean --work-tree=/ status", true},
      {"git --git-dir=clean/.git --work-tree=" + dir_.path() + " status", true},
      {"git -c core.fsmonitor=" + script_ + " status", false},  // no repository
      {"git -C clean -c core.fsmonitor=" + script_ + " status", true},
      {"git -C clean -c core.hooksPath=../proj/.git/hooks status", true},
      {"git -C clean -c core.hooksPath=../plain status", false},
      {"git -C clean -c core.worktree=.. status", false},
      // Git takes the work tree from the repository's own file only.
      {"git -C clean -c core.worktree=/ status", false},
  };
  for (const Case& c : cases) {
    std::optional<std::string> why = find_git_command_risk(root_, c.command);
    EXPECT_EQ(why.has_value(), c.asks) << c.command << ": " << why.value_or("");
  }
  // With CDPATH set, a relative "cd" may land elsewhere.
  const char* path = std::getenv("PATH");
  Environment environment = {{"PATH", path ? path : "/usr/bin:/bin"},
                             {"HOME", dir_.path()},
                             {"GIT_CEILING_DIRECTORIES", dir_.path()},
                             {"GIT_CONFIG_NOSYSTEM", "1"}};
  EXPECT_EQ(find_git_command_risk(root_, "cd plain && git status", environment), std::nullopt);
  environment.emplace_back("CDPATH", dir_.path());
  EXPECT_TRUE(find_git_command_risk(root_, "cd plain && git status", environment));
  EXPECT_EQ(find_git_command_risk(root_, "cd ./plain && git status", environment), std::nullopt);
  EXPECT_FALSE(program_ran());
}

// The line's shell passes a variable given twice on with its last value, so git reads the
// configuration of the last HOME: the check's own git must see that one too.
TEST_F(GitConfigRepo, AVariableGivenTwiceCountsWithItsLastValue) {
  make_repo(root_);
  ASSERT_TRUE(put(root_ + "/.gitconfig", "[core]\n\tfsmonitor = " + script_ + "\n"));
  const std::string empty_home = dir_.file("empty-home");
  std::filesystem::create_directories(empty_home);
  const char* path = std::getenv("PATH");
  const Environment environment = {{"PATH", path ? path : "/usr/bin:/bin"},
                                   {"HOME", empty_home},
                                   {"GIT_CEILING_DIRECTORIES", dir_.path()},
                                   {"GIT_CONFIG_NOSYSTEM", "1"},
                                   {"HOME", root_}};
  const std::optional<std::string> why = find_git_command_risk(root_, "git status", environment);
  ASSERT_TRUE(why);
  EXPECT_NE(why->find("core.fsmonitor"), std::string::npos) << *why;
  EXPECT_FALSE(program_ran());
}

TEST_F(GitConfigRepo, WhatGitCannotListCountsAsRunningAProgram) {
  make_repo(root_);
  append(root_ + "/.git/config", "[core\n");
  std::optional<std::string> why = find_repository_config_program(root_);
  ASSERT_TRUE(why);
  EXPECT_NE(why->find("git could not"), std::string::npos) << *why;
}

// What bounds a hostile repository is what it holds, not the time git takes: a listing
// longer than anything judged, or naming more included files than any repository uses,
// ends git's run there and then, and the check asks saying so.
TEST_F(GitConfigRepo, AConfigurationFloodAsksOnceItsAnswerPassesTheBound) {
  struct Case {
    const char* name;
    int levels;  // of includes, ten files each including the ten of the next
    int keys;    // in each file of the last level
    const char* says;
  } cases[] = {
      {"an include fan-out", 4, 1, "includes more configuration files"},
      {"a flood of keys", 1, 150000, "too long to judge"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ws = dir_.file("flood-" + std::to_string(++n));
    make_repo(ws);
    std::string leaf;
    for (int k = 0; k < c.keys; ++k) leaf += "[color]\n\tui = never\n";
    for (int level = 1; level <= c.levels; ++level) {
      for (int i = 0; i < (c.levels == 1 ? 1 : 10); ++i) {
        std::string text = level == c.levels ? leaf : "";
        for (int j = 0; level < c.levels && j < 10; ++j)
          text += "[include]\n\tpath = l" + std::to_string(level + 1) + "-" + std::to_string(j) +
                  ".cfg\n";
        ASSERT_TRUE(
            put(ws + "/l" + std::to_string(level) + "-" + std::to_string(i) + ".cfg", text));
      }
    }
    for (int j = 0; j < (c.levels == 1 ? 1 : 10); ++j)
      append(ws + "/.git/config", "[include]\n\tpath = ../l1-" + std::to_string(j) + ".cfg\n");
    const std::optional<std::string> why = find_git_command_risk(ws, "git status");
    ASSERT_TRUE(why);
    EXPECT_NE(why->find(c.says), std::string::npos) << *why;
  }
}

// A git stuck on something it opened (an include that is a named pipe nobody writes) is
// the one thing the hang guard is for: the check ends and asks, naming why. The guard is
// shortened here; its real length (git_run.h) is far beyond any honest answer.
TEST_F(GitConfigRepo, AStuckGitAsksNamingWhy) {
  make_repo(root_);
  ASSERT_EQ(::mkfifo((root_ + "/pipe.cfg").c_str(), 0600), 0);
  append(root_ + "/.git/config", "[include]\n\tpath = ../pipe.cfg\n");
  const std::optional<std::string> why = perm::find_git_command_risk(
      root_, "git status", std::nullopt,
      platform::saturating_deadline(std::chrono::steady_clock::now(), 500));
  ASSERT_TRUE(why);
  EXPECT_NE(why->find("far longer than any repository takes"), std::string::npos) << *why;
}

}  // namespace
}  // namespace velmora::perm
