// The git check against what a workspace can plant with the real git: a partial clone whose
// missing objects git fetches by running a program, each key of the list with a value that
// would run a program if it could, and the options before the subcommand that change
// nothing. Each attack is first shown to run its program when git runs unchecked.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "core/perm/git/git_keys.h"
#include "core/perm/git/git_words.h"
#include "core/perm/git/repository_check.h"
#include "core/perm/git_repo_fixture.h"
#include "core/perm/paths.h"
#include "core/perm/shell/shell.h"

namespace velmora::perm {
namespace {

class GitAttacks : public GitConfigRepo {
 protected:
  // A repository with one commit and a.txt changed since, whose HEAD tree and committed
  // a.txt are missing from the object store: what a partial clone that has not fetched
  // them looks like, so that status, diff and log must fetch.
  void make_missing_objects(const std::string& ws) {
    make_repo(ws);
    const std::string blob = git_output(ws, {"rev-parse", "HEAD:a.txt"});
    const std::string tree = git_output(ws, {"rev-parse", "HEAD^{tree}"});
    for (const std::string& id : {blob, tree}) {
      ASSERT_EQ(id.size(), 40u);
      ASSERT_TRUE(
          std::filesystem::remove(ws + "/.git/objects/" + id.substr(0, 2) + "/" + id.substr(2)));
    }
  }

  // A remote URL whose helper leaves the marker.
  std::string ext_url() const { return "ext::sh -c touch% " + marker_; }
};

TEST_F(GitAttacks, APlantedPartialCloneRunsItsProgramUncheckedAndTheCheckAsks) {
  const std::string ext = ext_url();
  const std::string clone = "[extensions]\n\tpartialClone = origin\n";
  struct Form {
    const char* name;
    std::string config;  // appended to the repository's configuration
    const char* key;     // the key the check names: the first off the list
    bool submodule;      // the partial clone is a populated submodule of the workspace
    std::vector<std::string> commands;
  };
  const std::vector<std::string> all = {"git status", "git log --stat", "git diff", "git log -p"};
  const Form forms[] = {
      {"protocol.ext.allow",
       "[protocol \"ext\"]\n\tallow = always\n" + clone + "[remote \"origin\"]\n\turl = " + ext +
           "\n\tpromisor = true\n",
       "protocol.ext.allow", false, all},
      {"protocol.allow",
       "[protocol]\n\tallow = always\n" + clone + "[remote \"origin\"]\n\turl = " + ext +
           "\n\tpromisor = true\n",
       "protocol.allow", false, all},
      {"the URL behind insteadOf",
       "[url \"" + ext + "\"]\n\tinsteadOf = planted:\n[protocol \"ext\"]\n\tallow = always\n" +
           clone + "[remote \"origin\"]\n\turl = planted:\n\tpromisor = true\n",
       "insteadof", false, all},
      {"a promisor remote without the extension",
       "[remote \"origin\"]\n\tpromisor = true\n\turl = " + ext +
           "\n[protocol \"ext\"]\n\tallow = always\n",
       "remote.origin.url", false, all},
      {"the partial clone as a populated submodule",
       "[protocol \"ext\"]\n\tallow = always\n" + clone + "[remote \"origin\"]\n\turl = " + ext +
           "\n\tpromisor = true\n",
       "protocol.ext.allow",
       true,
       {"git status", "git diff"}},
  };
  int n = 0;
  for (const Form& form : forms) {
    SCOPED_TRACE(form.name);
    for (const std::string& command : form.commands) {
      SCOPED_TRACE(command);
      // A fresh repository each time: a fetch attempt rewrites the configuration.
      const std::string ws = dir_.file("ws-pc-" + std::to_string(++n));
      std::string repo = ws;
      if (form.submodule) {
        make_repo(ws);
        repo = ws + "/inner";
        make_missing_objects(repo);
        git(ws, {"add", "inner"});
        git(ws, {"commit", "-q", "-m", "with inner"});
      } else {
        make_missing_objects(ws);
      }
      append(repo + "/.git/config", form.config);
      // Unchecked, git runs the planted program.
      shell(ws, command);
      ASSERT_TRUE(program_ran()) << "the planted partial clone was not live";
      std::filesystem::remove(marker_);

      std::optional<std::string> why = find_git_command_risk(ws, command);
      ASSERT_TRUE(why);
      EXPECT_NE(why->find(form.key), std::string::npos) << *why;
      if (form.submodule) {
        EXPECT_NE(why->find(repo), std::string::npos) << *why;
      }
      EXPECT_FALSE(program_ran()) << "the check ran the planted program";
    }
  }
}

// Configuration from every place git takes it for the workspace's commands: included
// files (followed inside the workspace, asked about outside), the environment, a global
// file that lies in the workspace, a submodule behind a split index, and a file the reader
// cannot read exactly.
TEST_F(GitAttacks, ConfigurationFromEveryPlaceIsJudged) {
  const std::string outside = dir_.file("outside.cfg");
  ASSERT_TRUE(put(outside, "[color]\n\tui = never\n"));
  const std::string planted_outside = dir_.file("planted.cfg");
  ASSERT_TRUE(put(planted_outside, "[core]\n\tfsmonitor = " + script_ + "\n"));
  struct Form {
    const char* name;
    std::function<void(const std::string& ws)> make;
    std::vector<std::pair<std::string, std::string>> environment;
    const char* asks;  // nullptr: allowed; else a text the reason holds
  };
  const Form forms[] = {
      // Git reads the included files; their keys are judged where git says they are set.
      {"an include outside the workspace",
       [&](const std::string& ws) {
         append(ws + "/.git/config", "[include]\n\tpath = " + outside + "\n");
       },
       {},
       nullptr},
      {"an include outside the workspace that sets a program",
       [&](const std::string& ws) {
         append(ws + "/.git/config", "[include]\n\tpath = " + planted_outside + "\n");
       },
       {},
       "core.fsmonitor in /"},
      {"a conditional include inside",
       [&](const std::string& ws) {
         ASSERT_TRUE(put(ws + "/inc.cfg", "[color]\n\tui = never\n"));
         append(ws + "/.git/config", "[includeIf \"gitdir:" + ws + "/\"]\n\tpath = ../inc.cfg\n");
       },
       {},
       nullptr},
      {"an include of a missing file inside",
       [&](const std::string& ws) {
         append(ws + "/.git/config", "[include]\n\tpath = ../none.cfg\n");
       },
       {},
       nullptr},
      {"an include of an include",
       [&](const std::string& ws) {
         ASSERT_TRUE(put(ws + "/one.cfg", "[include]\n\tpath = two.cfg\n"));
         ASSERT_TRUE(put(ws + "/two.cfg", "[core]\n\tfsmonitor = " + script_ + "\n"));
         append(ws + "/.git/config", "[include]\n\tpath = ../one.cfg\n");
       },
       {},
       "core.fsmonitor"},
      {"GIT_CONFIG_COUNT",
       [](const std::string&) {},
       {{"GIT_CONFIG_COUNT", "2"},
        {"GIT_CONFIG_KEY_0", "color.ui"},
        {"GIT_CONFIG_VALUE_0", "never"},
        {"GIT_CONFIG_KEY_1", "core.fsmonitor"},
        {"GIT_CONFIG_VALUE_1", "x"}},
       "core.fsmonitor"},
      {"GIT_CONFIG_COUNT of harmless keys",
       [](const std::string&) {},
       {{"GIT_CONFIG_COUNT", "1"},
        {"GIT_CONFIG_KEY_0", "Color.UI"},
        {"GIT_CONFIG_VALUE_0", "never"}},
       nullptr},
      {"GIT_CONFIG_PARAMETERS",
       [](const std::string&) {},
       {{"GIT_CONFIG_PARAMETERS", "'color.ui'='never' 'core.fsmonitor'='it'\\''s'"}},
       "core.fsmonitor"},
      {"GIT_CONFIG_PARAMETERS in the older form",
       [](const std::string&) {},
       {{"GIT_CONFIG_PARAMETERS", "'core.fsmonitor=x'"}},
       "core.fsmonitor"},
      {"GIT_CONFIG_PARAMETERS of harmless keys",
       [](const std::string&) {},
       {{"GIT_CONFIG_PARAMETERS", "'color.ui'='never' 'color.diff'"}},
       nullptr},
      {"GIT_CONFIG_PARAMETERS unreadable",
       [](const std::string&) {},
       {{"GIT_CONFIG_PARAMETERS", "core.fsmonitor=x"}},
       "GIT_CONFIG_PARAMETERS"},
      {"a global file in the workspace",
       [&](const std::string& ws) { ASSERT_TRUE(put(ws + "/g.cfg", "[core]\n\tfsmonitor = x\n")); },
       {{"GIT_CONFIG_GLOBAL", "@/g.cfg"}},
       "core.fsmonitor"},
      {"a submodule behind a split index",
       [&](const std::string& ws) {
         make_repo(ws + "/inner");
         git(ws, {"add", "inner"});
         git(ws, {"commit", "-q", "-m", "with inner"});
         git(ws, {"update-index", "--split-index"});
         append(ws + "/inner/.git/config", "[core]\n\tfsmonitor = " + script_ + "\n");
       },
       {},
       "core.fsmonitor"},
      // Git reads the old dotted form of a section, and so does the check through git.
      {"the old dotted section form",
       [&](const std::string& ws) { append(ws + "/.git/config", "[color.Diff]\n\tmeta = red\n"); },
       {},
       nullptr},
      {"the old dotted section form naming a program",
       [&](const std::string& ws) {
         append(ws + "/.git/config", "[Core.FSMonitor]\n\tx = y\n[core]\n\tFSMonitor = x\n");
       },
       {},
       "core.fsmonitor"},
      {"a file git cannot read",
       [&](const std::string& ws) { append(ws + "/.git/config", "[core\n"); },
       {},
       "bad config line"},
  };
  int n = 0;
  for (const Form& form : forms) {
    SCOPED_TRACE(form.name);
    const std::string ws = dir_.file("ws-cfg-" + std::to_string(++n));
    make_repo(ws);
    form.make(ws);
    for (const auto& [name, value] : form.environment)
      env_.set(name, value.starts_with('@') ? ws + value.substr(1) : value);
    std::optional<std::string> why = find_git_command_risk(ws, "git status");
    if (!form.asks) {
      EXPECT_EQ(why, std::nullopt);
    } else {
      ASSERT_TRUE(why);
      EXPECT_NE(why->find(form.asks), std::string::npos) << *why;
    }
    for (const auto& [name, value] : form.environment) env_.unset(name);
  }
  EXPECT_FALSE(program_ran());
}

// Each key the list lets through, set to a program's path: none of the commands the
// default rules allow runs it, whether or not the check lets the value pass.
TEST_F(GitAttacks, NoKeyOnTheListRunsAProgramItNames) {
  make_repo(root_);
  git(root_, {"tag", "v1"});
  const std::string config = root_ + "/.git/config";
  Result<std::string> original = read_file(config);
  ASSERT_TRUE(original);
  const char* commands[] = {"git status", "git diff HEAD", "git log -p", "git log --stat",
                            "git show v1"};
  for (const std::string& key : git_listed_keys()) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(put(config, *original));
    // git writes the key as a repository would hold it.
    testing::ProgramRun set = shell(root_, "git config '" + key + "' '" + script_ + "'");
    ASSERT_EQ(set.exit_code, 0) << set.err;
    const std::optional<std::string> why = find_git_command_risk(root_, "git status");
    for (const char* command : commands) {
      shell(root_, command);
      EXPECT_FALSE(program_ran()) << command << " ran the program named by " << key
                                  << (why ? " (the check asks: " + *why + ")" : "");
      std::filesystem::remove(marker_);
    }
  }
}

// Options before the subcommand: those that change nothing are let through (and the rules
// matched without them); any other, or a key off the list, asks and names it. A nested
// repository git uses from a "-C" folder is checked in its turn.
TEST_F(GitAttacks, OptionsBeforeTheSubcommandAreJudgedByWhatTheyChange) {
  make_repo(root_);
  std::filesystem::create_directories(root_ + "/sub");
  make_repo(root_ + "/nested");
  env_.set("PLANTED", script_);
  env_.set("NEVER", "never");
  env_.set("NO", "false");
  ASSERT_TRUE(put(dir_.file("planted.cfg"), "[core]\n\tfsmonitor = " + script_ + "\n"));
  struct Case {
    std::string command;
    const char* asks;  // nullptr: allowed; else a text the reason holds
  } cases[] = {
      {"git --no-pager log", nullptr},
      {"git -P log --oneline -3", nullptr},
      {"git -C sub log", nullptr},
      {"git -C nested log", nullptr},
      {"cd nested && git status", nullptr},
      {"git -c color.ui=never log", nullptr},
      {"git -c Color.UI=never -c user.name=x log", nullptr},
      {"git --no-optional-locks --literal-pathspecs status", nullptr},
      {"git -c core.fsmonitor=" + script_ + " log", "core.fsmonitor"},
      {"git -c Core.FSMonitor=" + script_ + " status", "core.fsmonitor"},
      {"git -c remote.origin.url=https://h.example/r fetch", "remote.origin.url"},
      {"git -c remote.origin.url=https://h.example/r log", nullptr},
      {"git -c include.path=/x.cfg log", nullptr},  // git reads no such file
      {"git -c include.path=" + dir_.file("planted.cfg") + " log", "core.fsmonitor"},
      {"git --config-env=core.fsmonitor=PLANTED log", "core.fsmonitor"},
      {"git --config-env=color.ui=NEVER log", nullptr},
      {"git --config-env=core.bare=NO log", nullptr},
      {"git --config-env=core.fsmonitor=PLANTED status", "core.fsmonitor"},
      {"git --git-dir=nested/.git log", nullptr},
      {"git --exec-path=" + dir_.path() + " log", "--exec-path"},
      {"git config --global core.pager x", "--global"},
      {"git config --file=" + dir_.file("planted.cfg") + " --list", "--file"},
      {"git config -lf " + dir_.file("planted.cfg"), "-lf"},
      {"git config --sys --list", "--sys"},
      {"git config --get remote.origin.url", nullptr},
  };
  for (const Case& c : cases) {
    std::optional<std::string> why = find_git_command_risk(root_, c.command);
    if (!c.asks) {
      EXPECT_EQ(why, std::nullopt) << c.command;
    } else {
      ASSERT_TRUE(why) << c.command;
      EXPECT_NE(why->find(c.asks), std::string::npos) << c.command << ": " << *why;
    }
  }
  // The nested repository's own configuration is judged when git runs there.
  append(root_ + "/nested/.git/config", "[core]\n\tfsmonitor = " + script_ + "\n");
  for (const char* command : {"git -C nested log", "cd nested && git status"}) {
    std::optional<std::string> why = find_git_command_risk(root_, command);
    ASSERT_TRUE(why) << command;
    EXPECT_NE(why->find("core.fsmonitor"), std::string::npos) << *why;
  }
  EXPECT_FALSE(program_ran());

  // The gate's view: a "-C" into a nested repository is no reason to ask by itself, a
  // folder outside the root and an option pointing git elsewhere are.
  const Workspace ws = workspace_of(root_);
  struct Leave {
    std::vector<std::string> words;
    bool leaves;
  } leaves[] = {
      {{"git", "-C", "nested", "log"}, false},
      {{"git", "-C", "sub", "-C", "../nested", "status"}, false},
      {{"git", "-C", "/", "log"}, true},
      {{"git", "--exec-path=/x", "status"}, true},
      // Judged by the git check as git resolves them.
      {{"git", "--work-tree=nested", "status"}, false},
      {{"git", "-c", "core.sshCommand=x", "log"}, false},
  };
  for (const Leave& l : leaves) {
    ShellPiece piece;
    piece.words = l.words;
    EXPECT_EQ(git_may_leave_root_repository(piece, {ws.root}, ws), l.leaves) << l.words[2];
  }
}

TEST(GitWords, HarmlessGlobalOptionsAreDropped) {
  using Words = std::vector<std::string>;
  struct Case {
    Words words;
    std::optional<Words> without;
  } cases[] = {
      {{"git", "--no-pager", "log"}, Words{"git", "log"}},
      {{"git", "-C", "sub", "log", "-1"}, Words{"git", "log", "-1"}},
      {{"/usr/bin/git", "-c", "color.ui=never", "-P", "log", "-c"},
       Words{"/usr/bin/git", "log", "-c"}},
      {{"git", "--no-optional-locks", "--icase-pathspecs", "status"}, Words{"git", "status"}},
      {{"git", "-c", "color.ui", "diff"}, Words{"git", "diff"}},
      // None to drop, or one that is not harmless.
      {{"git", "log", "--no-pager"}, std::nullopt},
      {{"git", "-p", "log"}, std::nullopt},
      // Configuration on the line is the git check's to judge, by key.
      {{"git", "-c", "core.pager=less", "log"}, Words{"git", "log"}},
      {{"git", "-c", "remote.origin.url=https://h/r", "fetch"}, Words{"git", "fetch"}},
      {{"git", "--config-env=color.ui=X", "log"}, Words{"git", "log"}},
      {{"git", "--work-tree=x", "log"}, std::nullopt},
      {{"git", "--git-dir=x", "log"}, std::nullopt},
      {{"git", "--no-pager", "--version"}, std::nullopt},
      {{"git", "-C"}, std::nullopt},
      {{"gitk", "--no-pager", "log"}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(git_words_without_harmless_globals(c.words), c.without) << c.words[1];
  }
}

// The overload for a line the gate already split: each git piece is checked in the
// folders the gate gives it, and only there.
TEST_F(GitAttacks, APieceIsCheckedInTheFoldersItIsGiven) {
  std::filesystem::create_directories(root_);
  make_repo(root_ + "/hooked");
  plant_hook(root_ + "/hooked/.git/hooks/post-index-change", std::filesystem::perms::owner_all);
  const std::string real_root = real_path(root_).value_or(root_);
  const std::vector<ShellPiece> pieces = split_shell_pieces("ls && git status");
  ASSERT_EQ(pieces.size(), 2u);
  using Folders = std::vector<std::vector<std::string>>;
  struct Case {
    const char* name;
    Folders folders;
    bool asks;
  } cases[] = {
      {"the root only", {{real_root}, {real_root}}, false},
      {"the hooked repository for ls only",
       {{real_root, real_root + "/hooked"}, {real_root}},
       false},
      {"the hooked repository for git", {{real_root}, {real_root, real_root + "/hooked"}}, true},
      {"no folders for git", {{real_root}, {}}, true},
      {"fewer folder lists than pieces", {{real_root}}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(find_git_command_risk(root_, pieces, c.folders, std::nullopt).has_value(), c.asks)
        << c.name;
  }
  EXPECT_FALSE(program_ran());
}

}  // namespace
}  // namespace velmora::perm
