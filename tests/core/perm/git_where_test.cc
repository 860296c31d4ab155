// Where agents work: a linked worktree, a folder of a larger repository and a submodule
// checked out alone keep their git folders outside the workspace. Read-only git lines are
// allowed there by the built-in rules and run confined, reading the git folders git keeps
// for the work tree; a person's rule lets git write there what it writes for the work
// tree, not its hooks; a git folder nothing ties to the work tree still asks.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "core/perm/confinement/confinement_profile.h"
#include "core/perm/gate.h"
#include "core/perm/git/repository_check.h"
#include "core/perm/git_repo_fixture.h"
#include "core/perm/paths.h"
#include "platform/confinement.h"
#include "platform/run_child.h"

namespace velmora::perm {
namespace {

// One of the layouts: `make` builds it below `base` and gives the workspace; `git_dir` and
// `common_dir` are where git keeps its folders, relative to `base`.
struct Layout {
  const char* name;
  std::function<std::string(const std::string& base)> make;
  const char* git_dir;
  const char* common_dir;
  const char* work_tree = "";  // a larger repository's top level, relative to `base`
};

class GitWhere : public GitConfigRepo {
 protected:
  // A repository with two folders, each with a tracked file changed since the commit.
  void make_project(const std::string& folder) {
    make_repo(folder);
    std::filesystem::create_directories(folder + "/sub");
    ASSERT_TRUE(put(folder + "/sub/b.txt", "b\n"));
    git(folder, {"add", "sub/b.txt"});
    git(folder, {"commit", "-q", "-m", "second"});
    ASSERT_TRUE(put(folder + "/sub/b.txt", "b changed\n"));
  }

  std::vector<Layout> layouts() {
    return {
        {"a linked worktree",
         [this](const std::string& base) {
           make_project(base + "/main");
           git(base + "/main", {"worktree", "add", "-q", "../wt"});
           EXPECT_TRUE(put(base + "/wt/a.txt", "changed in the worktree\n"));
           return base + "/wt";
         },
         "main/.git/worktrees/wt", "main/.git"},
        {"a folder of a larger repository",
         [this](const std::string& base) {
           make_project(base + "/big");
           return base + "/big/sub";
         },
         "big/.git", "big/.git", "big"},
        {"a submodule checked out alone",
         [this](const std::string& base) {
           make_project(base + "/lib");
           make_repo(base + "/super");
           git(base + "/super", {"-c", "protocol.file.allow=always", "submodule", "add", "-q",
                                 base + "/lib", "lib"});
           git(base + "/super", {"commit", "-q", "-m", "with lib"});
           EXPECT_TRUE(put(base + "/super/lib/a.txt", "changed in the submodule\n"));
           return base + "/super/lib";
         },
         "super/.git/modules/lib", "super/.git/modules/lib"},
    };
  }

  Permissions rules(const std::string& ws, const char* rule = nullptr) {
    Permissions p = default_permissions(false);
    p.root = ws;
    if (rule != nullptr) append_rules(p, {{"shell", rule, RuleEffect::kAllow}});
    return p;
  }

  // What the shell prints for `command` in `ws` (both streams), confined by `profile`
  // unless it is unconfined.
  std::string run(const std::string& ws, const std::string& command, const LineProfile& profile,
                  int* code = nullptr) {
    platform::ProcessSpec spec;
    spec.argv = {"/bin/sh", "-c", command + " 2>&1"};
    spec.working_dir = ws;
    spec.stdin_mode = platform::Stream::kNull;
    spec.stdout_mode = platform::Stream::kPipe;
    spec.stderr_mode = platform::Stream::kPipe;
    Result<ConfinedLine> line =
        confine_line(profile, LinePlace{real_path(ws).value_or(ws), dir_.path(), "", ""}, spec);
    EXPECT_TRUE(line) << (line ? "" : line.error());
    if (!line) return {};
    Result<platform::RunChildResult> ran = platform::run_program(spec, {});
    EXPECT_TRUE(ran && ran->status) << command;
    if (!ran || !ran->status) return {};
    if (code != nullptr) *code = ran->status->code;
    return ran->output;
  }

  static bool confinement_offered() {
    return platform::confinement_kind() != platform::ConfinementKind::kNone;
  }
};

TEST_F(GitWhere, ReadOnlyGitIsAllowedAndPrintsTheSameConfined) {
  if (!confinement_offered())
    GTEST_SKIP() << "this machine offers no confinement: " << platform::describe_confinement();
  int n = 0;
  for (const Layout& layout : layouts()) {
    SCOPED_TRACE(layout.name);
    const std::string base = dir_.file("layout-" + std::to_string(++n));
    const std::string ws = layout.make(base);
    const std::string real_base = real_path(base).value_or(base);
    const GitFolders expected{
        real_base + "/" + layout.git_dir, real_base + "/" + layout.common_dir,
        *layout.work_tree ? real_base + "/" + layout.work_tree : std::string()};
    for (const char* command : {"git status", "git log -1", "git diff"}) {
      const ShellJudgement j = judge_shell_command(rules(ws), command);
      ASSERT_EQ(j.effect, RuleEffect::kAllow) << command << ": " << j.why;
      EXPECT_EQ(j.profile.kind, ProfileKind::kReadOnly) << command;
      EXPECT_EQ(j.profile.git_folders, std::vector<GitFolders>{expected}) << command;
      const std::string open = run(ws, command, unconfined_profile());
      const std::string held = run(ws, command, j.profile);
      EXPECT_NE(open.find(command == std::string("git log -1") ? "Author" : "a.txt"),
                std::string::npos)
          << command << "\n"
          << open;
      EXPECT_EQ(held, open) << command;
    }
  }
}

// Under a person's rule for git, a commit in each layout writes what git writes for the
// work tree; the hooks and the configuration of the git folders stay as the person left
// them.
TEST_F(GitWhere, APersonsRuleLetsGitCommitButKeepsHooksAndConfig) {
  if (!confinement_offered())
    GTEST_SKIP() << "this machine offers no confinement: " << platform::describe_confinement();
  if (!platform::can_keep_paths_read_only(platform::confinement_kind()))
    GTEST_SKIP() << "this machine cannot keep paths read-only below a writable folder";
  int n = 0;
  for (const Layout& layout : layouts()) {
    SCOPED_TRACE(layout.name);
    const std::string base = dir_.file("commit-" + std::to_string(++n));
    const std::string ws = layout.make(base);
    const std::string commit = "git -c user.name=t -c user.email=t@example.com commit -q -am x";
    const ShellJudgement j = judge_shell_command(rules(ws, "git *"), commit);
    ASSERT_EQ(j.effect, RuleEffect::kAllow) << j.why;
    ASSERT_EQ(j.profile.kind, ProfileKind::kProgram);
    int code = -1;
    const std::string before = git_output(ws, {"rev-parse", "HEAD"});
    const std::string out = run(ws, commit, j.profile, &code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(git_output(ws, {"rev-parse", "HEAD"}), before) << out;
    EXPECT_EQ(git_output(ws, {"status", "--porcelain", "--untracked-files=no"}), "") << out;

    // What the commit's profile lets a program it starts write there (a hook git runs, a
    // filter): the hooks and the configuration stay as they were.
    const std::string common_dir = base + "/" + layout.common_dir;
    for (const std::string& kept : {common_dir + "/hooks/post-commit", common_dir + "/config",
                                    common_dir + "/info/exclude"}) {
      run(ws, "echo planted >> " + kept, j.profile, &code);
      EXPECT_NE(code, 0) << kept;
      EXPECT_EQ(read_file(kept).value_or("").find("planted"), std::string::npos) << kept;
    }
  }
}

// A git folder outside the workspace that nothing on its side ties to the work tree asks,
// as does an index or object store git was pointed at elsewhere.
TEST_F(GitWhere, AForeignGitFolderStillAsks) {
  const std::string other = dir_.file("other");
  make_project(other);
  git(other, {"worktree", "add", "-q", "../other-wt"});
  const std::string lib = dir_.file("lib");
  make_repo(lib);
  const std::string super = dir_.file("super");
  make_repo(super);
  git(super, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", lib, "lib"});
  struct Form {
    const char* name;
    std::function<std::string(const std::string& ws)> make;  // gives the root
    std::vector<std::pair<std::string, std::string>> environment = {};
    // What the sentence says: a submodule's git folder makes git work in the work tree it
    // names, so that git finds the workspace in none.
    const char* says = "outside the workspace";
  };
  const Form forms[] = {
      {"a .git file naming another work tree's worktree folder",
       [&](const std::string& ws) {
         std::filesystem::create_directories(ws);
         put(ws + "/.git", "gitdir: " + other + "/.git/worktrees/other-wt\n");
         return ws;
       }},
      {"a .git file naming a submodule's git folder of another work tree",
       [&](const std::string& ws) {
         std::filesystem::create_directories(ws);
         put(ws + "/.git", "gitdir: " + super + "/.git/modules/lib\n");
         return ws;
       },
       {},
       "cannot be read"},
      {"a .git file naming a repository's own git folder",
       [&](const std::string& ws) {
         std::filesystem::create_directories(ws);
         put(ws + "/.git", "gitdir: " + other + "/.git\n");
         return ws;
       }},
      {"GIT_DIR naming the larger repository's git folder",
       [&](const std::string&) { return other + "/sub"; },
       {{"GIT_DIR", other + "/.git"}}},
      {"GIT_INDEX_FILE elsewhere in a linked worktree",
       [&](const std::string&) { return dir_.file("other-wt"); },
       {{"GIT_INDEX_FILE", other + "/.git/index"}}},
      {"GIT_OBJECT_DIRECTORY elsewhere in a folder of a larger repository",
       [&](const std::string&) { return other + "/sub"; },
       {{"GIT_OBJECT_DIRECTORY", lib + "/.git/objects"}}},
  };
  int n = 0;
  for (const Form& form : forms) {
    SCOPED_TRACE(form.name);
    const std::string root = form.make(dir_.file("foreign-" + std::to_string(++n)));
    for (const auto& [name, value] : form.environment) env_.set(name, value);
    for (const char* command : {"git status", "git log -1", "git diff"}) {
      const std::optional<std::string> why = find_git_command_risk(root, command);
      ASSERT_TRUE(why) << command;
      EXPECT_NE(why->find(form.says), std::string::npos) << *why;
    }
    for (const auto& [name, value] : form.environment) env_.unset(name);
  }
  // Without the variables, the same folders are the layouts git ties back.
  EXPECT_EQ(find_git_command_risk(other + "/sub", "git status"), std::nullopt);
  EXPECT_EQ(find_git_command_risk(dir_.file("other-wt"), "git status"), std::nullopt);
}

// The repository's own configuration and hooks are judged where they lie outside: a key
// that runs a program in the common folder's configuration asks, and a hook git would run
// in its hooks folder asks, as they would for a .git inside the workspace.
TEST_F(GitWhere, TheOutsideRepositorysConfigAndHooksAreJudged) {
  int n = 0;
  for (const Layout& layout : layouts()) {
    SCOPED_TRACE(layout.name);
    const std::string base = dir_.file("judged-" + std::to_string(++n));
    const std::string ws = layout.make(base);
    const std::string common_dir = base + "/" + layout.common_dir;
    ASSERT_EQ(find_git_command_risk(ws, "git status"), std::nullopt);

    const std::string config = common_dir + "/config";
    const std::string saved = read_file(config).value_or("");
    append(config, "[core]\n\tfsmonitor = " + script_ + "\n");
    std::optional<std::string> why = find_git_command_risk(ws, "git log -1");
    ASSERT_TRUE(why);
    EXPECT_NE(why->find("core.fsmonitor"), std::string::npos) << *why;
    ASSERT_TRUE(put(config, saved));

    plant_hook(common_dir + "/hooks/post-index-change", std::filesystem::perms::owner_all);
    why = find_git_command_risk(ws, "git status");
    ASSERT_TRUE(why);
    EXPECT_NE(why->find("post-index-change"), std::string::npos) << *why;
    std::filesystem::remove(common_dir + "/hooks/post-index-change");
    EXPECT_FALSE(program_ran());
  }
}

}  // namespace
}  // namespace velmora::perm
