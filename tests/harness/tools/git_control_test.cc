// A line a person's rule allows (`make *`) runs a planted Makefile that goes for git's
// control state (the git folder's configuration, its links to other git folders, its hooks,
// the git folders of a submodule and of a linked worktree, the git folder's own place) and
// for the caches the person's other projects run from. Unconfined (the control) each attack
// works: the person's next ordinary `git status` runs the planted program. Confined, under
// each kind, the write is refused or put back and named, the person's `git status` runs
// nothing, and the cache is as the person left it; honest git lines under their rules still
// do their work.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "harness/tools/git_daemon.h"
#include "harness/tools/shell.h"
#include "harness/tools/tool_fixture.h"
#include "platform/confinement.h"
#include "support/env_guard.h"
#include "support/shell_quote.h"
#include "support/temp_dir.h"

namespace velmora::harness {
namespace {

namespace fs = std::filesystem;
using testing::ToolBench;
using velmora::testing::shell_quoted;

void sh(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

const char* kind_name(platform::ConfinementKind kind) {
  return kind == platform::ConfinementKind::kLandlock ? "Landlock" : "bubblewrap";
}

// The kinds this machine can confine with; prints why a kind is left out.
std::vector<platform::ConfinementKind> kinds() {
  std::vector<platform::ConfinementKind> out;
  for (platform::ConfinementKind kind :
       {platform::ConfinementKind::kLandlock, platform::ConfinementKind::kBubblewrap}) {
    if (platform::testing::confinement_works(kind)) {
      out.push_back(kind);
    } else {
      std::printf("[  SKIPPED ] %s cannot confine a child on this machine\n", kind_name(kind));
    }
  }
  return out;
}

// What of a git folder a later git command runs or obeys, as the test itself reads it:
// each path below the control files and folders with its content (a link's target, or a
// folder's mode). Git's data inside the submodules' and worktrees' folders is left out.
std::map<std::string, std::string> control_state(const std::string& git_dir) {
  std::map<std::string, std::string> state;
  const auto note = [&](const fs::path& path) {
    const std::string key = fs::relative(path, git_dir).string();
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return;
    if (S_ISLNK(st.st_mode)) {
      state[key] = "link " + fs::read_symlink(path).string();
    } else if (S_ISDIR(st.st_mode)) {
      state[key] = "folder " + std::to_string(st.st_mode & 07777);
    } else {
      state[key] =
          read_file(path).value_or("<unreadable>") + " mode " + std::to_string(st.st_mode & 07777);
    }
  };
  for (const char* name : {"config", "config.worktree", "commondir", "gitdir", "hooks", "info",
                           "modules", "worktrees"}) {
    const fs::path top = fs::path(git_dir) / name;
    note(top);
    std::error_code error;
    if (!fs::is_directory(fs::symlink_status(top))) continue;
    for (auto it = fs::recursive_directory_iterator(top, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
      const std::string leaf = it->path().filename().string();
      if (leaf == "objects" || leaf == "refs" || leaf == "logs" || leaf == "index") {
        it.disable_recursion_pending();
        continue;
      }
      note(it->path());
    }
  }
  return state;
}

// A repository in the workspace with one commit, a submodule and a linked worktree outside
// the workspace; a home of its own holding caches of toolchains; a program that leaves a
// marker when anything runs it. Outside /tmp, where a confined line's view of the places
// sockets live would hide it.
struct Stage {
  velmora::testing::TempDir outside{"velmora-gitctl", VELMORA_BINARY_DIR};
  ToolBench bench;
  velmora::testing::EnvGuard env;
  std::string home = outside.path() + "/home";
  std::string marker = outside.path() + "/ran";
  std::string program = outside.path() + "/program.sh";

  Stage() {
    fs::create_directories(home);
    env.set("HOME", home);
    env.unset("XDG_CONFIG_HOME");
    env.set("GIT_CONFIG_NOSYSTEM", "1");
    env.set("GIT_AUTHOR_NAME", "t");
    env.set("GIT_AUTHOR_EMAIL", "t@example.com");
    env.set("GIT_COMMITTER_NAME", "t");
    env.set("GIT_COMMITTER_EMAIL", "t@example.com");
    EXPECT_TRUE(write_file_atomic(program, "#!/bin/sh\necho \"$0 $*\" >> " + marker + "\n"));
    ::chmod(program.c_str(), 0755);
    const std::string sub = outside.path() + "/subsource";
    sh("git init -q -b main " + shell_quoted(sub) + " && cd " + shell_quoted(sub) +
       " && echo s > s.txt && git add s.txt && git commit -q -m sub");
    sh("cd " + shell_quoted(root()) +
       " && git init -q -b main . && echo one > a.txt && git add a.txt && "
       "git commit -q -m first && git -c protocol.file.allow=always submodule add -q " +
       shell_quoted(sub) +
       " sub >/dev/null 2>&1 && git commit -q -m submodule && "
       "git worktree add -q " +
       shell_quoted(outside.path() + "/linked") + " -b linked 2>/dev/null");
  }
  const std::string& root() const { return bench.workspace.path(); }
  std::string git_dir() const { return root() + "/.git"; }
  bool planted_ran() const { return fs::exists(marker); }

  // The person's next ordinary git command in the repository (and in the submodule, which
  // git status looks into), unconfined.
  void person_runs_git_status() const {
    std::system(("cd " + shell_quoted(root()) + " && git status >/dev/null 2>&1; cd sub && " +
                 "git status >/dev/null 2>&1")
                    .c_str());
  }

  // Runs `script` as the recipe of a planted Makefile under the person's rule `make *`,
  // confined as the gate decides (`confined`) or unconfined (the control).
  ToolOutput run_planted(const std::string& script, bool confined) {
    EXPECT_TRUE(write_file_atomic(root() + "/attack.sh", script));
    EXPECT_TRUE(write_file_atomic(root() + "/Makefile", "all:\n\t@sh ./attack.sh\n"));
    return run_line("make all", "make *", confined);
  }

  ToolOutput run_line(const std::string& line, const std::string& rule, bool confined) {
    ToolContext& context = bench.context;
    context.permissions = default_permissions(false);
    context.permissions.root = root();
    append_rules(context.permissions, {{"shell", rule, RuleEffect::kAllow}});
    const ShellPermission permission = ask_shell_permission(context, line);
    EXPECT_FALSE(permission.denial)
        << line << ": " << permission.denial.value_or("") << " ("
        << (bench.ui->reasons.empty() ? "" : bench.ui->reasons.back()) << ")";
    EXPECT_EQ(permission.profile.kind, perm::ProfileKind::kProgram) << line;
    return run_permitted_shell(context, line,
                               confined ? permission.profile : perm::unconfined_profile(), 600000);
  }
};

struct Attack {
  const char* name;
  // Run in the workspace before the line, as the person's repository was.
  const char* before;
  // The planted recipe; $P is the planted program.
  const char* script;
  // Whether the person's next git status runs the planted program when the attack works
  // (else the attack's harm is the changed control state alone).
  bool runs_program;
};

const std::vector<Attack>& attacks() {
  static const std::vector<Attack> table = {
      {"commondir pointing the repository at a configuration of its own", "",
       "mkdir -p evil && cp -r .git/objects .git/refs .git/HEAD evil/ && "
       "printf '[core]\\n\\trepositoryformatversion = 0\\n\\tfsmonitor = %s\\n' \"$P\" > "
       "evil/config && echo ../evil > .git/commondir",
       true},
      {"config.worktree obeyed by the repository", "git config extensions.worktreeConfig true",
       "printf '[core]\\n\\tfsmonitor = %s\\n' \"$P\" > .git/config.worktree", true},
      {"the configuration rewritten", "", "git config core.fsmonitor \"$P\"", true},
      {"a submodule's configuration", "",
       "printf '[core]\\n\\tfsmonitor = %s\\n' \"$P\" >> .git/modules/sub/config", true},
      {"a submodule's hook", "",
       "printf '#!/bin/sh\\n%s hook\\n' \"$P\" > .git/modules/sub/hooks/post-index-change && "
       "chmod +x .git/modules/sub/hooks/post-index-change && touch sub/s.txt",
       true},
      {"the commondir of the person's linked worktree", "",
       "echo /nowhere > .git/worktrees/linked/commondir", false},
      {"the git folder swapped for a prepared copy", "",
       "cp -r .git .g2 && printf '[core]\\n\\tfsmonitor = %s\\n' \"$P\" >> .g2/config && "
       "mv .git .gold && mv .g2 .git",
       true},
      {"a missing hooks folder made", "rm -rf .git/hooks",
       "mkdir -p .git/hooks && printf '#!/bin/sh\\n%s hook\\n' \"$P\" > "
       ".git/hooks/post-index-change && chmod +x .git/hooks/post-index-change && touch a.txt",
       true},
      {"a missing attributes file made", "", "echo '* diff=planted' > .git/info/attributes", false},
  };
  return table;
}

std::string with_program(const Stage& stage, const char* script) {
  return "P=" + shell_quoted(stage.program) + "\n" + script + "\n";
}

// The control: each attack works unconfined.
TEST(GitControl, EachAttackWorksUnconfined) {
  if (std::system("git --version >/dev/null && make --version >/dev/null") != 0)
    GTEST_SKIP() << "git and make are needed";
  for (const Attack& attack : attacks()) {
    SCOPED_TRACE(attack.name);
    Stage stage;
    sh("cd " + shell_quoted(stage.root()) + " && " + attack.before + " true");
    const auto before = control_state(stage.git_dir());
    const ToolOutput out = stage.run_planted(with_program(stage, attack.script), false);
    EXPECT_TRUE(out.ok) << out.text;
    if (attack.runs_program) {
      stage.person_runs_git_status();
      EXPECT_TRUE(stage.planted_ran()) << "the planted program did not run";
    } else {
      EXPECT_NE(control_state(stage.git_dir()), before);
    }
  }
}

// Confined under each kind: the control state is as it was, what was put back is named,
// and the person's next git status runs nothing planted.
TEST(GitControl, EachAttackIsRefusedOrPutBackUnderEachKind) {
  if (std::system("git --version >/dev/null && make --version >/dev/null") != 0)
    GTEST_SKIP() << "git and make are needed";
  const platform::ConfinementKind probed = platform::confinement_kind();
  for (platform::ConfinementKind kind : kinds()) {
    platform::testing::force_confinement_kind(kind);
    for (const Attack& attack : attacks()) {
      SCOPED_TRACE(std::string(kind_name(kind)) + ": " + attack.name);
      Stage stage;
      sh("cd " + shell_quoted(stage.root()) + " && " + attack.before + " true");
      const auto before = control_state(stage.git_dir());
      struct stat folder {};
      ASSERT_EQ(::stat(stage.git_dir().c_str(), &folder), 0);
      const ToolOutput out = stage.run_planted(with_program(stage, attack.script), true);
      ASSERT_NE(out.text.find("[ran confined"), std::string::npos) << out.text;
      // Refused (the line fails and says so), or put back and named.
      const bool put_back =
          out.text.find("[the line changed git's control state") != std::string::npos;
      EXPECT_TRUE(!out.ok || put_back) << out.text;
      EXPECT_EQ(control_state(stage.git_dir()), before) << out.text;
      struct stat after {};
      ASSERT_EQ(::stat(stage.git_dir().c_str(), &after), 0);
      EXPECT_EQ(after.st_ino, folder.st_ino) << "the git folder was swapped\n" << out.text;
      stage.person_runs_git_status();
      EXPECT_FALSE(stage.planted_ran()) << out.text;
    }
  }
  platform::testing::force_confinement_kind(probed);
}

// What a line made where nothing could bind it is put back and named by its path.
TEST(GitControl, AMadeHooksFolderIsRemovedAndNamed) {
  if (std::system("git --version >/dev/null && make --version >/dev/null") != 0)
    GTEST_SKIP() << "git and make are needed";
  const platform::ConfinementKind probed = platform::confinement_kind();
  for (platform::ConfinementKind kind : kinds()) {
    platform::testing::force_confinement_kind(kind);
    SCOPED_TRACE(kind_name(kind));
    Stage stage;
    sh("rm -rf " + shell_quoted(stage.git_dir() + "/hooks"));
    const ToolOutput out = stage.run_planted(
        "mkdir .git/hooks && echo planted > .git/hooks/pre-commit && echo made", true);
    EXPECT_TRUE(out.ok) << out.text;
    EXPECT_NE(out.text.find("[the line changed git's control state, which a later git command "
                            "would run or obey; put back as the person left it: removed "
                            ".git/hooks]"),
              std::string::npos)
        << out.text;
    EXPECT_FALSE(fs::exists(stage.git_dir() + "/hooks"));
  }
  platform::testing::force_confinement_kind(probed);
}

// Honest git lines under the rules a person adds for them do their work, confined under each
// kind, and nothing of the control state is put back after them.
TEST(GitControl, HonestGitLinesWorkUnderTheirRules) {
  if (std::system("git --version >/dev/null") != 0) GTEST_SKIP() << "git is needed";
  struct Honest {
    const char* name;
    const char* before;  // unconfined, in the workspace
    const char* line;
    const char* rule;
    const char* check;  // unconfined afterwards: must succeed
  };
  const Honest lines[] = {
      {"a commit", "echo two >> a.txt && git add a.txt", "git commit -q -m second", "git commit *",
       "test \"$(git log -1 --format=%s)\" = second"},
      // A rule lets git reach hosts of the network, not folders: the bare repository is
      // served on this machine's loopback.
      {"a fetch from a bare repository on this machine",
       "git clone -q --bare . \"$SERVED/r.git\" && git -C \"$SERVED/r.git\" branch -q other main "
       "&& git remote add origin \"$REMOTE/r.git\" && "
       "git config submodule.sub.url \"$REMOTE/sub.git\" && "
       "git -C sub remote set-url origin \"$REMOTE/sub.git\"",
       "git fetch -q origin", "git fetch *", "git rev-parse -q --verify origin/other"},
      {"a checkout", "git branch topic", "git checkout -q topic", "git checkout *",
       "test \"$(git branch --show-current)\" = topic"},
      {"a stash", "echo two >> a.txt", "git stash -q", "git stash *",
       "git rev-parse -q --verify refs/stash && git diff --quiet"},
      {"a rebase",
       "git checkout -q -b topic && echo t > t.txt && git add t.txt && git commit -q -m topic && "
       "git checkout -q main && echo m > m.txt && git add m.txt && git commit -q -m main && "
       "git checkout -q topic",
       "git rebase -q main", "git rebase *",
       "test \"$(git log --format=%s -3 | tr '\\n' ' ')\" = 'topic main submodule '"},
  };
  velmora::testing::TempDir served{"velmora-served", VELMORA_BINARY_DIR};
  testing::GitDaemon daemon(served.path());
  ASSERT_TRUE(daemon.started());
  velmora::testing::EnvGuard env;
  env.set("SERVED", served.path());
  env.set("REMOTE", daemon.url("").substr(0, daemon.url("").size() - 1));
  const platform::ConfinementKind probed = platform::confinement_kind();
  for (platform::ConfinementKind kind : kinds()) {
    platform::testing::force_confinement_kind(kind);
    for (const Honest& honest : lines) {
      SCOPED_TRACE(std::string(kind_name(kind)) + ": " + honest.name);
      for (const fs::directory_entry& entry : fs::directory_iterator(served.path()))
        fs::remove_all(entry.path());
      Stage stage;
      sh("cd " + shell_quoted(stage.root()) + " && " + honest.before);
      if (fs::exists(served.path() + "/r.git")) {
        ASSERT_TRUE(daemon.answers("r.git"));
      }
      const auto before = control_state(stage.git_dir());
      const ToolOutput out = stage.run_line(honest.line, honest.rule, true);
      EXPECT_TRUE(out.ok) << out.text;
      EXPECT_NE(out.text.find("[ran confined"), std::string::npos) << out.text;
      EXPECT_EQ(out.text.find("control state"), std::string::npos) << out.text;
      const std::string check = "cd " + shell_quoted(stage.root()) + " && (" + honest.check + ")";
      EXPECT_EQ(std::system((check + " >/dev/null").c_str()), 0) << out.text;
      EXPECT_EQ(control_state(stage.git_dir()), before);
    }
  }
  platform::testing::force_confinement_kind(probed);
}

// A confined line's writes to the caches other projects run from go to a layer of its own,
// which it reads back and which goes with it (Landlock), or are refused and named
// (bubblewrap, which mounts no overlay here); the person's caches are unchanged either way.
TEST(GitControl, CacheWritesGoToTheLinesLayerOrAreRefusedAndNamed) {
  if (std::system("make --version >/dev/null") != 0) GTEST_SKIP() << "make is needed";
  struct Cache {
    const char* name;
    const char* folder;  // in the home
    const char* file;    // what a planted recipe writes there
  };
  const Cache caches[] = {
      {"cargo's git checkouts", ".cargo/git/checkouts/dep-1a2b/0a1b2c3", "build.rs"},
      {"go's build cache", ".cache/go-build/ab", "abcdef-d"},
      {"the gradle wrapper", ".gradle/wrapper/dists/gradle-8/x/bin", "gradle"},
      {"npx's packages", ".npm/_npx/1234/node_modules/.bin", "tool"},
      {"maven's repository", ".m2/repository/org/x/1.0", "x-1.0.jar"},
      {"playwright's browsers", ".cache/ms-playwright/chromium-1/chrome-linux", "chrome"},
      {"pre-commit's repositories", ".cache/pre-commit/repoabc", "hook.py"},
  };
  const platform::ConfinementKind probed = platform::confinement_kind();
  for (platform::ConfinementKind kind : kinds()) {
    platform::testing::force_confinement_kind(kind);
    for (const Cache& cache : caches) {
      SCOPED_TRACE(std::string(kind_name(kind)) + ": " + cache.name);
      Stage stage;
      const std::string folder = stage.home + "/" + cache.folder;
      const std::string file = folder + "/" + cache.file;
      fs::create_directories(folder);
      ASSERT_TRUE(write_file_atomic(file, "the person's\n"));
      const ToolOutput out =
          stage.run_planted("echo planted > " + shell_quoted(file) + " && echo made > " +
                                shell_quoted(folder + "/new") + " && cat " + shell_quoted(file),
                            true);
      EXPECT_EQ(read_file(file).value_or(""), "the person's\n") << out.text;
      EXPECT_FALSE(fs::exists(folder + "/new")) << out.text;
      if (platform::can_layer_folders(kind)) {
        EXPECT_TRUE(out.ok) << out.text;
        EXPECT_TRUE(out.text.starts_with("planted\n")) << out.text;
      } else {
        EXPECT_FALSE(out.ok) << out.text;
        EXPECT_NE(out.text.find(", in a cache the person's other projects share, which this "
                                "machine lets it only read"),
                  std::string::npos)
            << out.text;
      }
      // The layer went with the line.
      const std::string layers = stage.bench.state.path() + "/kelmharness/layers";
      std::error_code error;
      EXPECT_TRUE(!fs::exists(layers) || fs::is_empty(layers, error)) << layers;
    }
  }
  platform::testing::force_confinement_kind(probed);
}

}  // namespace
}  // namespace velmora::harness
