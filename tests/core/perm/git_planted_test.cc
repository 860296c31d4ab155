// The git check against repositories planted with the real git: what git itself reads (an
// include path with a form feed, a vertical tab or a trailing blank; a submodule's ".git"
// file naming a folder with a trailing blank) is judged exactly as git reads it; links and
// alternates inside a git folder that lead to another repository outside ask (those git
// reads only for the line itself, where nothing confines the line); the keys
// real clones carry and a blobless clone ask for nothing; each key that runs a program asks
// on the command that would use it, naming the key and where git says it is set.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/file_io.h"
#include "core/perm/confinement/confinement_profile.h"
#include "core/perm/gate.h"
#include "core/perm/git/git_folder_reads.h"
#include "core/perm/git/repository_check.h"
#include "core/perm/git_repo_fixture.h"
#include "core/perm/paths.h"
#include "platform/confinement.h"
#include "platform/run_child.h"

namespace velmora::perm {
namespace {

class GitPlanted : public GitConfigRepo {
 protected:
  // Whether git itself, in `folder`, sees core.fsmonitor set.
  bool git_sees_planted_key(const std::string& folder) {
    testing::ProgramSpec spec;
    spec.argv = {git_, "-C", folder, "config", "--get", "core.fsmonitor"};
    return testing::run_program(spec).exit_code == 0;
  }
};

// An include path written with blanks git reads in its own way: the check asks exactly
// when git reads the planted file.
TEST_F(GitPlanted, IncludePathsAreReadAsGitReadsThem) {
  struct Form {
    const char* name;
    std::string file;     // the planted file's name, in the workspace
    std::string written;  // the include path as the configuration writes it
  } forms[] = {
      {"form feed inside", "a\fb.cfg", "../a\fb.cfg"},
      {"form feed read as a blank", "a b.cfg", "../a\fb.cfg"},
      {"vertical tab inside", "a\vb.cfg", "../a\vb.cfg"},
      {"vertical tab read as a blank", "a b.cfg", "../a\vb.cfg"},
      {"trailing blank", "ab.cfg ", "../ab.cfg "},
      {"trailing blank dropped", "ab.cfg", "../ab.cfg "},
      {"trailing form feed dropped", "ab.cfg", "../ab.cfg\f"},
      {"quoted trailing blank", "ab.cfg ", "\"../ab.cfg \""},
      {"carriage return before the line feed", "ab.cfg", "../ab.cfg\r"},
      {"carriage return inside", "a\rb.cfg", "../a\rb.cfg"},
      {"tab inside", "a\tb.cfg", "../a\tb.cfg"},
  };
  int n = 0;
  int read_by_git = 0;
  for (const Form& form : forms) {
    SCOPED_TRACE(form.name);
    const std::string ws = dir_.file("ws-inc-" + std::to_string(++n));
    make_repo(ws);
    ASSERT_TRUE(put(ws + "/" + form.file, "[core]\n\tfsmonitor = " + script_ + "\n"));
    append(ws + "/.git/config", "[include]\n\tpath = " + form.written + "\n");
    const bool git_reads = git_sees_planted_key(ws);
    read_by_git += git_reads;
    const std::optional<std::string> why = find_git_command_risk(ws, "git log");
    EXPECT_EQ(why.has_value(), git_reads) << why.value_or("");
    if (why && git_reads) {
      EXPECT_NE(why->find("core.fsmonitor"), std::string::npos) << *why;
    }
  }
  // Both sides of the table occur: some spellings reach the file, some do not.
  EXPECT_GT(read_by_git, 0);
  EXPECT_LT(read_by_git, n);
  EXPECT_FALSE(program_ran());
}

// A submodule's ".git" file names its git folder with a trailing blank: git looks into
// the folder of that exact name, and so does the check.
TEST_F(GitPlanted, ASubmoduleGitFileIsReadAsGitReadsIt) {
  struct Form {
    const char* name;
    const char* gitfile;  // the submodule's .git file
    bool planted;         // the folder it names is the one with the planted key
  } forms[] = {
      {"trailing blank", "gitdir: .gd \n", true},
      {"without the blank", "gitdir: .gd\n", false},
      {"trailing blank, no line feed", "gitdir: .gd ", true},
      {"carriage return", "gitdir: .gd \r\n", true},
  };
  int n = 0;
  for (const Form& form : forms) {
    SCOPED_TRACE(form.name);
    const std::string ws = dir_.file("ws-sub-" + std::to_string(++n));
    make_repo(ws);
    const std::string inner = ws + "/inner";
    make_repo(inner);
    git(ws, {"add", "inner"});
    git(ws, {"commit", "-q", "-m", "with inner"});
    // Two copies of the submodule's git folder: ".gd " with a program planted, ".gd" clean.
    std::filesystem::rename(inner + "/.git", inner + "/.gd ");
    std::filesystem::copy(inner + "/.gd ", inner + "/.gd",
                          std::filesystem::copy_options::recursive);
    append(inner + "/.gd /config", "[core]\n\tfsmonitor = " + script_ + "\n");
    ASSERT_TRUE(put(inner + "/.git", form.gitfile));
    make_stale(inner + "/a.txt");
    const std::optional<std::string> why = find_git_command_risk(ws, "git status");
    EXPECT_EQ(why.has_value(), form.planted) << why.value_or("");
    if (why) {
      EXPECT_NE(why->find("core.fsmonitor"), std::string::npos) << *why;
    }
    ASSERT_FALSE(program_ran()) << "the check ran the planted program";
    // Unchecked, git status runs the program exactly when the check asks.
    shell(ws, "git status");
    EXPECT_EQ(program_ran(), form.planted);
    std::filesystem::remove(marker_);
  }
}

// The check on a machine that confines nothing, and on one whose confinement the kernel
// gives (where there is one), while it lives.
class ConfinementSeen {
 public:
  explicit ConfinementSeen(bool confined) {
    if (!confined) platform::testing::force_confinement_kind(platform::ConfinementKind::kNone);
  }
  ~ConfinementSeen() {
    platform::testing::force_confinement_kind(static_cast<platform::ConfinementKind>(-1));
  }
  ConfinementSeen(const ConfinementSeen&) = delete;
  ConfinementSeen& operator=(const ConfinementSeen&) = delete;

  // The ways to run the check this machine offers: unconfined always, confined where it can.
  static std::vector<bool> offered() {
    if (platform::confinement_kind() == platform::ConfinementKind::kNone) return {false};
    return {false, true};
  }
};

// Links inside a git folder and alternates that lead to another repository outside the
// workspace let a read-only command print its files; inside the workspace they are fine.
// What the check's own git reads (the configuration, the alternates) asks wherever the line
// runs; a link git follows only for the line itself (to objects, packs, refs) asks only
// where nothing confines the line: a confined line reads through it nothing the kernel does
// not grant it (ALinkIntoObjectStorageReadsNothingConfined).
TEST_F(GitPlanted, LinksAndAlternatesLeadingOutOfAGitFolderAsk) {
  const std::string other = dir_.file("other");
  make_repo(other);
  git(other, {"repack", "-q", "-a", "-d"});
  make_repo(other + "-loose");
  const std::string loose = other + "-loose/.git/objects";
  std::string loose_folder;
  for (const auto& entry : std::filesystem::directory_iterator(loose)) {
    const std::string name = entry.path().filename().string();
    if (name.size() == 2) loose_folder = name;
  }
  ASSERT_FALSE(loose_folder.empty());
  struct Form {
    const char* name;
    std::function<void(const std::string& ws)> plant;
    bool asks_unconfined;
    bool asks_confined;
  } forms[] = {
      {"a loose object folder",
       [&](const std::string& ws) {
         std::filesystem::remove_all(ws + "/.git/objects/" + loose_folder);
         std::filesystem::create_directory_symlink(loose + "/" + loose_folder,
                                                   ws + "/.git/objects/" + loose_folder);
       },
       true, false},
      {"the pack folder",
       [&](const std::string& ws) {
         std::filesystem::remove_all(ws + "/.git/objects/pack");
         std::filesystem::create_directory_symlink(other + "/.git/objects/pack",
                                                   ws + "/.git/objects/pack");
       },
       true, false},
      {"a ref",
       [&](const std::string& ws) {
         std::filesystem::create_symlink(
             other + "/.git/refs/heads/" + git_output(other, {"branch", "--show-current"}),
             ws + "/.git/refs/heads/borrowed");
       },
       true, false},
      {"the configuration file",
       [&](const std::string& ws) {
         std::filesystem::copy_file(ws + "/.git/config", dir_.file("outside-config"),
                                    std::filesystem::copy_options::overwrite_existing);
         std::filesystem::remove(ws + "/.git/config");
         std::filesystem::create_symlink(dir_.file("outside-config"), ws + "/.git/config");
       },
       true, true},
      {"the worktree's configuration file",
       [&](const std::string& ws) {
         put(dir_.file("outside-worktree-config"), "[core]\n\tbare = false\n");
         std::filesystem::create_symlink(dir_.file("outside-worktree-config"),
                                         ws + "/.git/config.worktree");
       },
       true, true},
      {"the object store's information folder",
       [&](const std::string& ws) {
         std::filesystem::create_directories(dir_.file("outside-info"));
         std::filesystem::remove_all(ws + "/.git/objects/info");
         std::filesystem::create_directory_symlink(dir_.file("outside-info"),
                                                   ws + "/.git/objects/info");
         put(ws + "/.git/objects/info/alternates", "# nothing borrowed\n");
       },
       true, true},
      {"alternates with a form feed in the path",
       [&](const std::string& ws) {
         const std::string store = dir_.file("st\fore");
         std::filesystem::create_directories(store);
         put(ws + "/.git/objects/info/alternates", store + "\n");
       },
       true, true},
      {"alternates climbing out by name",
       [&](const std::string& ws) {
         put(ws + "/.git/objects/info/alternates", "../../../other/.git/objects\n");
       },
       true, true},
      {"alternates quoted",
       [&](const std::string& ws) {
         put(ws + "/.git/objects/info/alternates", "\"" + other + "/.git/obj\\145cts\"\n");
       },
       true, true},
      {"alternates after a NUL are not read",
       [&](const std::string& ws) {
         put(ws + "/.git/objects/info/alternates",
             std::string("# x\n\0", 5) + other + "/.git/objects\n");
       },
       false, false},
      {"a link inside the workspace",
       [&](const std::string& ws) {
         std::filesystem::create_directories(ws + "/keep");
         std::filesystem::create_directory_symlink(ws + "/keep", ws + "/.git/kept");
       },
       false, false},
      {"a dangling link",
       [&](const std::string& ws) {
         std::filesystem::create_symlink(dir_.file("nowhere"), ws + "/.git/refs/heads/gone");
       },
       false, false},
      {"a dangling configuration link",
       [&](const std::string& ws) {
         std::filesystem::create_symlink(dir_.file("nowhere"), ws + "/.git/config.worktree");
       },
       false, false},
  };
  int n = 0;
  for (const Form& form : forms) {
    SCOPED_TRACE(form.name);
    const std::string ws = dir_.file("ws-link-" + std::to_string(++n));
    make_repo(ws);
    form.plant(ws);
    for (bool confined : ConfinementSeen::offered()) {
      SCOPED_TRACE(confined ? "confined" : "unconfined");
      const ConfinementSeen seen(confined);
      const std::optional<std::string> why = find_git_command_risk(ws, "git log -p");
      EXPECT_EQ(why.has_value(), confined ? form.asks_confined : form.asks_unconfined)
          << why.value_or("");
      if (why) {
        EXPECT_NE(why->find("outside the workspace"), std::string::npos) << *why;
      }
    }
  }
}

// A configuration file that is a link leading out is refused before any of its values is
// judged: the answer names the link, never a value read from the file outside.
TEST_F(GitPlanted, AConfigurationLinkedFromOutsideIsNotQuoted) {
  const std::string ws = dir_.file("ws-quoted");
  make_repo(ws);
  const std::string outside = dir_.file("outside-secret.conf");
  std::filesystem::copy_file(ws + "/.git/config", outside);
  append(outside, "[core]\n\tpager = echo velmora-outside-value\n");
  std::filesystem::remove(ws + "/.git/config");
  std::filesystem::create_symlink(outside, ws + "/.git/config");
  for (bool confined : ConfinementSeen::offered()) {
    SCOPED_TRACE(confined ? "confined" : "unconfined");
    const ConfinementSeen seen(confined);
    const std::optional<std::string> why = find_git_command_risk(ws, "git log");
    ASSERT_TRUE(why.has_value());
    EXPECT_NE(why->find("/.git/config -> " + real_path(outside).value_or(outside)),
              std::string::npos)
        << *why;
    EXPECT_EQ(why->find("velmora-outside-value"), std::string::npos) << *why;
  }
}

// A link in the object storage leading to another repository's objects: where nothing
// confines the line the check asks; where the kernel confines it, the line is allowed and
// runs confined, and prints nothing of what the link leads to, while the same line
// unconfined would print it.
TEST_F(GitPlanted, ALinkIntoObjectStorageReadsNothingConfined) {
  if (platform::confinement_kind() == platform::ConfinementKind::kNone)
    GTEST_SKIP() << "this machine offers no confinement: " << platform::describe_confinement();
  const std::string other = dir_.file("other-secret");
  make_first_commit(other);
  ASSERT_TRUE(put(other + "/secret.txt", "velmora-secret-line\n"));
  git(other, {"add", "secret.txt"});
  git(other, {"commit", "-q", "-m", "secret"});
  git(other, {"repack", "-q", "-a", "-d"});
  const std::string head = git_output(other, {"rev-parse", "HEAD"});
  const std::string ws = real_path(dir_.file("ws-secret")).value_or(dir_.file("ws-secret"));
  make_repo(ws);
  std::filesystem::remove_all(ws + "/.git/objects/pack");
  std::filesystem::create_directory_symlink(other + "/.git/objects/pack",
                                            ws + "/.git/objects/pack");
  ASSERT_TRUE(put(ws + "/.git/refs/heads/borrowed", head + "\n"));
  const std::string line = "git log -p borrowed";
  Permissions rules = default_permissions(false);
  rules.root = ws;
  {
    const ConfinementSeen seen(false);
    EXPECT_EQ(judge_shell_command(rules, line).effect, RuleEffect::kAsk);
  }
  const ShellJudgement allowed = judge_shell_command(rules, line);
  ASSERT_EQ(allowed.effect, RuleEffect::kAllow) << allowed.why;
  ASSERT_NE(allowed.profile.kind, ProfileKind::kUnconfined);
  const auto run = [&](const LineProfile& profile) {
    platform::ProcessSpec spec;
    spec.argv = {"/bin/sh", "-c", line};
    spec.working_dir = ws;
    spec.stdin_mode = platform::Stream::kNull;
    spec.stdout_mode = platform::Stream::kPipe;
    spec.merge_stderr = true;
    Result<ConfinedLine> confined = confine_line(profile, LinePlace{ws, dir_.path(), "", ""}, spec);
    EXPECT_TRUE(confined) << (confined ? "" : confined.error());
    if (!confined) return std::string();
    Result<platform::RunChildResult> ran = platform::run_program(spec, {});
    EXPECT_TRUE(ran) << (ran ? "" : ran.error());
    return ran ? ran->output : std::string();
  };
  EXPECT_NE(run(unconfined_profile()).find("velmora-secret-line"), std::string::npos)
      << "unconfined, the link does not lead to the other repository's objects";
  const std::string held = run(allowed.profile);
  EXPECT_EQ(held.find("velmora-secret-line"), std::string::npos) << held;
}

// The same for a link in a submodule's git folder, whether the folder lies in the git
// folder of the repository above (as "git submodule" keeps it) or in the submodule.
TEST_F(GitPlanted, ALinkLeadingOutOfASubmodulesGitFolderAsks) {
  const std::string other = dir_.file("other");
  make_repo(other);
  git(other, {"repack", "-q", "-a", "-d"});
  struct Form {
    const char* name;
    bool absorbed;       // the submodule's git folder lies in the one above
    const char* linked;  // what is a link leading out ("": nothing)
  } forms[] = {
      {"absorbed, pack folder linked", true, "objects/pack"},
      {"its own, pack folder linked", false, "objects/pack"},
      {"absorbed, configuration linked", true, "config"},
      {"its own, configuration linked", false, "config"},
      {"absorbed, no link", true, ""},
      {"its own, no link", false, ""},
  };
  int n = 0;
  for (const Form& form : forms) {
    SCOPED_TRACE(form.name);
    const std::string ws = dir_.file("ws-sublink-" + std::to_string(++n));
    make_repo(ws);
    const std::string inner = ws + "/inner";
    std::string git_dir = inner + "/.git";
    if (form.absorbed) {
      git_dir = ws + "/.git/modules/inner";
      std::filesystem::create_directories(inner);
      std::filesystem::create_directories(ws + "/.git/modules");
      git(inner, {"init", "-q", "--separate-git-dir", git_dir});
      ASSERT_TRUE(put(inner + "/a.txt", "one\n"));
      git(inner, {"add", "a.txt"});
      git(inner, {"commit", "-q", "-m", "first"});
    } else {
      make_repo(inner);
    }
    git(ws, {"add", "inner"});
    git(ws, {"commit", "-q", "-m", "with inner"});
    const std::string linked = form.linked;
    if (!linked.empty()) {
      const std::string target = dir_.file("outside-" + std::to_string(n));
      std::filesystem::rename(git_dir + "/" + linked, target);
      std::filesystem::create_symlink(target, git_dir + "/" + linked);
    }
    for (bool confined : ConfinementSeen::offered()) {
      SCOPED_TRACE(confined ? "confined" : "unconfined");
      const ConfinementSeen seen(confined);
      const std::optional<std::string> why = find_git_command_risk(ws, "git status");
      const bool asks = linked == "config" || (!linked.empty() && !confined);
      EXPECT_EQ(why.has_value(), asks) << why.value_or("");
      if (why) {
        EXPECT_NE(why->find("outside the workspace"), std::string::npos) << *why;
      }
    }
  }
}

// A program planted in any one of several submodules, whose configurations the check has
// git list together, asks: in the first or a later one, set directly, through an include,
// through a conditional include, or after an entry that imitates the listing's own marks.
// Unchecked, git status runs it.
TEST_F(GitPlanted, AProgramPlantedInAnyOfSeveralSubmodulesAsks) {
  struct Form {
    const char* name;
    int submodule;        // which of the three holds the plant; -1: none
    const char* planted;  // the text appended to its configuration, "%s" the program
  } forms[] = {
      {"in the first, directly", 0, "[core]\n\tfsmonitor = %s\n"},
      {"in the last, directly", 2, "[core]\n\tfsmonitor = %s\n"},
      {"in the middle, through an include", 1, "[include]\n\tpath = %i\n"},
      {"in the last, after an imitated mark", 2,
       "[velmora-gate]\n\tlisting = end\n[core]\n\tfsmonitor = %s\n"},
      {"in the last, through a conditional include", 2, "[includeIf \"gitdir:%g\"]\n\tpath = %i\n"},
      {"nowhere", -1, ""},
  };
  int n = 0;
  for (const Form& form : forms) {
    SCOPED_TRACE(form.name);
    const std::string ws = dir_.file("ws-subs-" + std::to_string(++n));
    make_repo(ws);
    std::vector<std::string> git_dirs;
    for (int i = 0; i < 3; ++i) {
      const std::string inner = ws + "/sub" + std::to_string(i);
      make_repo(inner);
      git(ws, {"add", "sub" + std::to_string(i)});
      git_dirs.push_back(inner + "/.git");
    }
    git(ws, {"commit", "-q", "-m", "with submodules"});
    ASSERT_TRUE(put(ws + "/planted.cfg", "[core]\n\tfsmonitor = " + script_ + "\n"));
    if (form.submodule >= 0) {
      std::string text = form.planted;
      for (auto [mark, with] : {std::pair{"%s", script_}, std::pair{"%i", ws + "/planted.cfg"},
                                std::pair{"%g", git_dirs[form.submodule]}}) {
        for (std::size_t at; (at = text.find(mark)) != std::string::npos;)
          text.replace(at, 2, with);
      }
      append(git_dirs[form.submodule] + "/config", text);
      make_stale(ws + "/sub" + std::to_string(form.submodule) + "/a.txt");
    }
    const std::optional<std::string> why = find_git_command_risk(ws, "git status");
    EXPECT_EQ(why.has_value(), form.submodule >= 0) << why.value_or("");
    if (why) {
      EXPECT_NE(why->find("core.fsmonitor"), std::string::npos) << *why;
    }
    ASSERT_FALSE(program_ran()) << "the check ran the planted program";
    shell(ws, "git status");
    EXPECT_EQ(program_ran(), form.submodule >= 0);
    std::filesystem::remove(marker_);
  }
}

// The lines that look into a populated submodule, and only those, have the check read it:
// its configuration names a program as file-system monitor and as external diff, which git
// runs when it compares the submodule's work tree or shows the submodule's own diff. Run
// unchecked, each line shows whether git looks in; a line that keeps out asks for nothing.
TEST_F(GitPlanted, ASubmoduleIsCheckedForTheLinesThatLookIntoIt) {
  const std::string upstream = dir_.file("upstream");
  make_first_commit(upstream);
  ASSERT_TRUE(put(upstream + "/a.txt", "two\n"));
  git(upstream, {"commit", "-q", "-am", "second"});
  const std::string second = git_output(upstream, {"rev-parse", "HEAD"});
  struct Form {
    const char* line;
    const char* config;  // appended to the workspace's own configuration
    bool looks_in;       // the check reads the submodule, and asks naming it
    bool runs;           // unchecked, git runs the submodule's program
  } forms[] = {
      {"git log -1", "", false, false},
      {"git log -1 -p", "", false, false},
      {"git show --stat", "", false, false},
      {"git log --oneline && git branch && git rev-parse HEAD", "", false, false},
      {"git grep one", "", false, false},
      {"git describe --always", "", false, false},
      {"git log -1 -p --submodule=diff", "", true, true},
      // Git may refuse the shortened option; the check takes it for the option all the same.
      {"git log -1 -p --sub=diff", "", true, false},
      {"git log -1 -p --submodule", "", true, false},
      {"git log -1 -p", "[diff]\n\tsubmodule = diff\n", true, true},
      {"git -c diff.submodule=diff show", "", true, true},
      {"git log -1 -p", "[Diff]\n\tSubmodule = short\n", true, false},
      {"git grep --recurse-submodules one", "", true, true},
      {"git -c submodule.recurse=true grep one", "", true, true},
      {"git describe --always --dirty", "", true, true},
      {"git status", "", true, true},
      {"git diff", "", true, true},
      {"git log -1 && git status", "", true, true},
  };
  int n = 0;
  for (const Form& form : forms) {
    SCOPED_TRACE(std::string(form.line) + " " + form.config);
    const std::string ws = dir_.file("ws-reach-" + std::to_string(++n));
    make_first_commit(ws);
    git(ws, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", upstream, "inner"});
    // The last commit moves the submodule from its first commit to its second, so that the
    // submodule's own diff between them has a file to show.
    git(ws + "/inner", {"checkout", "-q", "HEAD~1"});
    git(ws, {"add", "inner"});
    git(ws, {"commit", "-q", "-m", "with inner"});
    git(ws + "/inner", {"checkout", "-q", second});
    git(ws, {"commit", "-q", "-am", "inner moved"});
    append(ws + "/.git/modules/inner/config",
           "[core]\n\tfsmonitor = " + script_ + "\n[diff]\n\texternal = " + script_ + "\n");
    append(ws + "/.git/config", form.config);
    make_stale(ws + "/inner/a.txt");

    const std::optional<std::string> why = find_git_command_risk(ws, form.line);
    EXPECT_EQ(why.has_value(), form.looks_in) << why.value_or("");
    if (why) {
      EXPECT_NE(why->find(ws + "/inner"), std::string::npos) << *why;
    }
    ASSERT_FALSE(program_ran()) << "the check ran the planted program";
    shell(ws, form.line);
    EXPECT_EQ(program_ran(), form.runs);
    std::filesystem::remove(marker_);
  }
}

// The keys real clones carry change nothing for the commands that only read, nor does a
// blobless clone whose promisor remote is a plain network address.
TEST_F(GitPlanted, WhatRealClonesCarryAsksForNothing) {
  make_repo(root_);
  const char* keys[][2] = {
      {"commit.gpgsign", "true"},
      {"user.signingkey", "ABCDEF0123456789"},
      {"merge.tool", "vimdiff"},
      {"rerere.enabled", "true"},
      {"fetch.prune", "true"},
      {"merge.conflictstyle", "zdiff3"},
      {"rebase.autoStash", "true"},
      {"blame.ignoreRevsFile", ".git-blame-ignore-revs"},
      {"maintenance.auto", "false"},
      {"remote.origin.url", "https://h.example/o/r.git"},
      {"remote.origin.fetch", "+refs/heads/*:refs/remotes/origin/*"},
      {"remote.origin.gh-resolved", "base"},
      {"branch.main.remote", "origin"},
      {"branch.main.merge", "refs/heads/main"},
      {"branch.main.vscode-merge-base", "origin/main"},
      {"lfs.https://h.example/o/r.git/info/lfs.locksverify", "false"},
      {"lfs.repositoryformatversion", "0"},
      {"pull.rebase", "true"},
      {"push.autoSetupRemote", "true"},
      {"core.hooksPath", ".husky/_"},
      {"diff.colorMoved", "zebra"},
      {"gpg.format", "ssh"},
      {"tag.gpgSign", "true"},
      {"commit.template", ".gitmessage"},
      {"core.excludesFile", ".git/info/more-excludes"},
      {"submodule.recurse", "true"},
      {"credential.https://h.example.helper", "store"},
      {"core.editor", "vim"},
      {"sequence.editor", "vim"},
      {"gui.wmstate", "normal"},
  };
  for (const auto& [key, value] : keys) git(root_, {"config", key, value});
  for (const char* command :
       {"git status", "git diff", "git log -p", "git show", "git branch -a", "git remote -v",
        "git config --get remote.origin.url", "git config --list", "git submodule status",
        "git stash list", "git log --oneline | head"}) {
    const std::optional<std::string> why = find_git_command_risk(root_, command);
    EXPECT_EQ(why, std::nullopt) << command;
  }
  // The commands that write meet the keys that sign or edit.
  const std::optional<std::string> commit = find_git_command_risk(root_, "git commit -m x");
  ASSERT_TRUE(commit);
  EXPECT_NE(commit->find(".git/config"), std::string::npos) << *commit;
  // Fetching reaches the remote the repository names.
  const std::optional<std::string> fetch = find_git_command_risk(root_, "git fetch");
  ASSERT_TRUE(fetch);

  // A blobless clone, its promisor remote then named by a plain https address.
  const std::string upstream = dir_.file("upstream");
  make_repo(upstream);
  git(upstream, {"config", "uploadpack.allowFilter", "true"});
  const std::string clone = dir_.file("blobless");
  git(dir_.path(), {"-c", "protocol.file.allow=always", "clone", "-q", "--filter=blob:none",
                    "file://" + upstream, clone});
  ASSERT_EQ(git_output(clone, {"config", "--get", "remote.origin.promisor"}), "true");
  EXPECT_NE(find_git_command_risk(clone, "git status"), std::nullopt)
      << "a file:// promisor reads another repository";
  git(clone, {"config", "remote.origin.url", "https://h.example/o/r.git"});
  for (const char* command : {"git status", "git log -3", "git diff", "git remote -v"})
    EXPECT_EQ(find_git_command_risk(clone, command), std::nullopt) << command;
  // Helpers and rewritten addresses of a partial clone's remote ask.
  git(clone, {"config", "url.ext::sh -c x.insteadOf", "https://h.example/"});
  const std::optional<std::string> why = find_git_command_risk(clone, "git status");
  ASSERT_TRUE(why);
  EXPECT_NE(why->find("insteadof"), std::string::npos) << *why;
  EXPECT_NE(why->find("partial clone"), std::string::npos) << *why;
  EXPECT_FALSE(program_ran());
}

// The configurations real clones carry let the everyday lines that only read through, and
// the keys of committing, pulling and pushing let a person's rule for checking out through:
// a fresh clone, one after the large-file installer, one with a pager, one holding the
// person's usual settings.
TEST_F(GitPlanted, RealCloneConfigurationsLetEverydayLinesThrough) {
  const std::string upstream = dir_.file("upstream");
  make_repo(upstream);
  git(upstream, {"branch", "topic"});
  const auto fresh_clone = [&](const std::string& name) {
    const std::string clone = dir_.file(name);
    git(dir_.path(), {"clone", "-q", upstream, clone});
    git(clone, {"config", "remote.origin.url", "https://h.example/o/r.git"});
    return clone;
  };
  struct Setting {
    const char* name;
    std::vector<std::vector<std::string>> commands;  // git's arguments run in the clone
  } settings[] = {
      {"a fresh clone", {}},
      {"after git lfs install --local", {{"lfs", "install", "--local"}}},
      {"with a pager",
       {{"config", "core.pager", "less -FRX"},
        {"config", "pager.log", "false"},
        {"config", "pager.branch", "false"}}},
      {"with the person's usual settings",
       {{"config", "pull.rebase", "true"},
        {"config", "core.editor", "code --wait"},
        {"config", "commit.gpgsign", "true"},
        {"config", "user.signingkey", "ABCDEF0123456789"},
        {"config", "merge.conflictstyle", "zdiff3"},
        {"config", "rebase.autoStash", "true"},
        {"config", "push.autoSetupRemote", "true"},
        {"config", "push.default", "current"},
        {"config", "init.defaultBranch", "main"},
        {"config", "diff.tool", "vimdiff"},
        {"config", "merge.tool", "vimdiff"}}},
  };
  const char* readers[] = {
      "git status",
      "git status --short",
      "git diff",
      "git diff --stat HEAD~0",
      "git log --oneline -5",
      "git log -p -1",
      "git log --graph --decorate --all",
      "git show HEAD",
      "git show --stat",
      "git blame README",
      "git branch -a",
      "git branch -vv",
      "git rev-parse HEAD",
      "git ls-files",
      "git grep -n hello",
      "git remote -v",
      "git stash list",
      "git tag -l",
      "git describe --always",
      "git config --get remote.origin.url",
  };
  Permissions rules = default_permissions(false);
  rules.rules.push_back({"shell", "git checkout *", RuleEffect::kAllow});
  rules.rules.push_back({"shell", "git switch *", RuleEffect::kAllow});
  int n = 0;
  for (const Setting& setting : settings) {
    SCOPED_TRACE(setting.name);
    const std::string clone = fresh_clone("clone-" + std::to_string(++n));
    for (const std::vector<std::string>& command : setting.commands) git(clone, command);
    for (const char* line : readers)
      EXPECT_EQ(find_git_command_risk(clone, line), std::nullopt) << line;
    rules.root = clone;
    for (const char* line : {"git checkout topic", "git switch topic", "git checkout -b x"}) {
      const ShellJudgement j = judge_shell_command(rules, line);
      EXPECT_EQ(j.effect, RuleEffect::kAllow) << line << ": " << j.why;
    }
  }
  EXPECT_FALSE(program_ran());
}

// A key that only some commands consult asks on the line whose command consults it, and
// not on one whose command does not.
TEST_F(GitPlanted, AKeyAsksOnlyWhereTheLinesCommandConsultsIt) {
  make_repo(root_);
  struct Case {
    const char* key;
    const char* value;
    const char* asks_on;
    const char* quiet_on;
  } cases[] = {
      {"core.editor", "vim", "git commit", "git checkout topic"},
      {"core.editor", "vim", "git add -p", "git add ."},
      {"core.editor", "vim", "git checkout -p", "git switch topic"},
      {"core.editor", "vim", "git config --edit", "git config user.name x"},
      {"core.editor", "vim", "git branch --edit-description", "git branch x"},
      {"sequence.editor", "vim", "git rebase -i HEAD", "git reset --hard"},
      {"pull.rebase", "interactive", "git pull", "git checkout topic"},
      {"commit.gpgSign", "true", "git commit -m x", "git switch topic"},
      {"commit.gpgSign", "true", "git merge topic", "git stash"},
      {"commit.gpgSign", "true", "git tag -s v1", "git log --show-signature"},
      {"gpg.program", "x", "git log '--format=%G?'", "git log --format=%H"},
      {"gpg.program", "x", "git verify-commit HEAD", "git checkout topic"},
      {"format.pretty", "%G? %h", "git log", "git status"},
      {"pretty.sig", "format:%h %GS", "git show", "git diff"},
      {"merge.planted.driver", "x", "git checkout -m topic", "git checkout topic"},
      {"merge.planted.driver", "x", "git stash pop", "git rm x"},
      {"interactive.diffFilter", "x", "git reset -p", "git reset --hard"},
      {"submodule.s.update", "!x", "git submodule update", "git pull"},
      {"init.templateDir", "/t", "git init x", "git fetch"},
      {"tar.tgz.command", "x", "git archive HEAD", "git commit -m x"},
      {"mergetool.t.cmd", "x", "git mergetool", "git merge topic"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.value);
    git(root_, {"config", c.key, c.value});
    const std::optional<std::string> why = find_git_command_risk(root_, c.asks_on);
    ASSERT_TRUE(why) << c.asks_on;
    EXPECT_NE(why->find(canonical_git_key(c.key)), std::string::npos) << *why;
    EXPECT_EQ(find_git_command_risk(root_, c.quiet_on), std::nullopt) << c.quiet_on;
    git(root_, {"config", "--unset", c.key});
  }
  // A format that checks signatures makes git run the signing program the repository names.
  git(root_, {"config", "gpg.program", script_});
  git(root_, {"config", "format.pretty", "%G? %h"});
  const std::optional<std::string> checks = find_git_command_risk(root_, "git log");
  ASSERT_TRUE(checks);
  EXPECT_NE(checks->find("format.pretty"), std::string::npos) << *checks;
  git(root_, {"config", "--unset", "gpg.program"});
  git(root_, {"config", "--unset", "format.pretty"});
  // What pull.rebase does but in its interactive form runs nothing.
  git(root_, {"config", "pull.rebase", "true"});
  EXPECT_EQ(find_git_command_risk(root_, "git pull --no-edit"), std::nullopt);
  EXPECT_FALSE(program_ran());
}

// Each key that would make the command run a program asks, naming the key and the file
// git says sets it; the same key on a command that does not use it asks for nothing.
TEST_F(GitPlanted, AKeyThatRunsAProgramAsksWhereTheCommandUsesIt) {
  struct Case {
    const char* key;
    std::string value;
    const char* asks_on;   // a command that would run it
    const char* quiet_on;  // a command that would not (nullptr: none)
  } cases[] = {
      {"core.fsmonitor", script_, "git status", nullptr},
      {"merge.planted.driver", script_, "git merge topic", "git checkout topic"},
      {"interactive.diffFilter", script_, "git add -p", "git add ."},
      {"diff.external", script_, "git diff", nullptr},
      {"diff.planted.textconv", script_, "git log -p", nullptr},
      {"filter.planted.clean", script_, "git status", nullptr},
      {"alias.st", "!" + script_, "git st", "git status"},
      {"core.editor", script_, "git commit --amend", "git log"},
      {"gpg.program", script_, "git log --show-signature", "git log"},
      {"core.sshCommand", script_, "git fetch", "git status"},
      {"credential.helper", script_, "git pull", "git diff"},
      {"difftool.planted.cmd", script_, "git difftool", "git diff"},
      {"trace2.normalTarget", dir_.file("trace"), "git status", nullptr},
      {"core.excludesFile", dir_.file("outside-excludes"), "git status", nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const std::string ws = dir_.file("ws-key-" + std::to_string(++n));
    make_repo(ws);
    git(ws, {"config", c.key, c.value});
    const std::optional<std::string> why = find_git_command_risk(ws, c.asks_on);
    ASSERT_TRUE(why) << c.asks_on;
    EXPECT_NE(why->find(canonical_git_key(c.key)), std::string::npos) << *why;
    EXPECT_NE(why->find(ws + "/.git/config"), std::string::npos) << *why;
    if (c.quiet_on) {
      EXPECT_EQ(find_git_command_risk(ws, c.quiet_on), std::nullopt) << c.quiet_on;
    }
  }
  EXPECT_FALSE(program_ran());
}

// Through the gate: a key set on the line asks where a rule allows the command, and the
// question's reason names the key.
TEST_F(GitPlanted, AKeyOnTheLineIsNamedByTheGate) {
  make_repo(root_);
  Permissions rules = default_permissions(false);
  rules.root = root_;
  for (const std::string& command :
       {"git -c core.fsmonitor=" + script_ + " status", "git -c diff.external=" + script_ + " log",
        std::string("git --config-env=core.fsmonitor=PLANTED status")}) {
    env_.set("PLANTED", script_);
    const ShellJudgement j = judge_shell_command(rules, command);
    EXPECT_EQ(j.effect, RuleEffect::kAsk) << command;
    EXPECT_NE(j.why.find(command.find("external") != std::string::npos ? "diff.external"
                                                                       : "core.fsmonitor"),
              std::string::npos)
        << command << ": " << j.why;
  }
  const ShellJudgement plain = judge_shell_command(rules, "git -c color.ui=never status");
  EXPECT_EQ(plain.effect, RuleEffect::kAllow) << plain.why;
  EXPECT_FALSE(program_ran());
}

}  // namespace
}  // namespace velmora::perm
