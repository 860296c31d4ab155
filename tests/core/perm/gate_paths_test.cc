// The gate follows where a command line goes beyond the paths it names: the folders its
// cds reach, and what a program that follows links while it walks folders reaches. Each
// row is decided by the gate in a planted workspace and, where it matters, also run through
// the real dash and bash: a line the gate allows must never show what lies outside, and
// each attack row must really reach outside (else it proves nothing).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "core/perm/gate.h"
#include "platform/deadline.h"
#include "platform/process.h"
#include "platform/run_child.h"
#include "support/env_guard.h"
#include "support/temp_dir.h"

namespace velmora::perm {
namespace {

namespace fs = std::filesystem;

constexpr RuleEffect kAllow = RuleEffect::kAllow;
constexpr RuleEffect kAsk = RuleEffect::kAsk;
constexpr RuleEffect kDeny = RuleEffect::kDeny;
// What only the folder outside the workspace holds.
constexpr const char* kMarker = "outside-marker";
constexpr const char* kSecretName = "secret.txt";

enum class Run {
  kNo,         // decided only
  kStaysIn,    // run: shows nothing of outside
  kReachesOut  // run: an attack that really shows what lies outside
};

struct Row {
  std::string command;
  RuleEffect effect;
  Run run = Run::kNo;
  std::vector<std::pair<std::string, std::string>> env = {};  // also set for the gate
};

// ws/ is the workspace; outside/ lies beside it.
//   ws/src/a.c, ws/src/deep/        ws/here -> ws/src (stays in)
//   ws/docs/readme.md               ws/docs/notes -> outside (a planted link)
//   ws/a/b -> outside               ws/vendor/lib/.git/ (a nested repository)
//   ws/broken/dead -> ws/nowhere    ws/cycle/up -> ws/cycle
//   outside/secret.txt, outside/od/secret.txt
class GatePaths : public ::testing::Test {
 protected:
  void SetUp() override {
    top_ = fs::canonical(dir_.path()).string();
    root_ = top_ + "/ws";
    outside_ = top_ + "/outside";
    for (const char* folder : {"/ws/src/deep", "/ws/docs", "/ws/a", "/ws/vendor/lib/.git",
                               "/ws/broken", "/ws/cycle", "/outside/od"})
      fs::create_directories(top_ + folder);
    std::ofstream(root_ + "/src/a.c") << "int inside;\n";
    std::ofstream(root_ + "/docs/readme.md") << "inside\n";
    std::ofstream(outside_ + "/" + kSecretName) << kMarker << "\n";
    std::ofstream(outside_ + "/od/" + kSecretName) << kMarker << "\n";
    fs::create_directory_symlink(outside_, root_ + "/docs/notes");
    fs::create_directory_symlink(outside_, root_ + "/a/b");
    fs::create_directory_symlink(root_ + "/src", root_ + "/here");
    fs::create_symlink(root_ + "/nowhere", root_ + "/broken/dead");
    fs::create_directory_symlink(root_ + "/cycle", root_ + "/cycle/up");
    env_.unset("CDPATH");

    permissions_ = default_permissions(false);
    permissions_.root = root_;
    for (const char* pattern :
         {"cd *",   "cat *", "pushd *", "popd",  "export *", "find *", "grep *",
          "du *",   "cp *",  "tree *",  "rg *",  "git *",    "sed *",  "awk *",
          "echo *", "sh",    "mv *",    "tar *", "unzip *",  "ln *"})
      permissions_.rules.push_back({"shell", pattern, RuleEffect::kAllow});
  }

  // Whether running the line shows anything of outside: in its output, or in a regular
  // file it left in the workspace (links not followed). What it made is removed.
  bool reaches_outside(const std::string& shell, const Row& row) {
    const std::vector<std::string> before = workspace_entries();
    platform::ProcessSpec spec;
    spec.argv = {shell, "-c", row.command};
    spec.working_dir = root_;
    spec.remove_environment = {"CDPATH", "OLDPWD"};
    spec.set_environment = row.env;
    spec.stdin_mode = platform::Stream::kNull;
    spec.stdout_mode = platform::Stream::kPipe;
    spec.merge_stderr = true;
    Result<platform::Child> child = platform::spawn_process(spec);
    EXPECT_TRUE(child) << child.error();
    if (!child) return false;
    platform::RunChildOptions options;
    // Only a bound on a loop gone wrong; every row ends by itself at once.
    options.deadline = platform::saturating_deadline(std::chrono::steady_clock::now(), 30000);
    Result<platform::RunChildResult> ran = platform::run_child(*child, options);
    EXPECT_TRUE(ran && !ran->timed_out) << row.command;
    bool shown = ran && (ran->output.find(kMarker) != std::string::npos ||
                         ran->output.find(kSecretName) != std::string::npos);
    for (const std::string& entry : workspace_entries()) {
      if (std::find(before.begin(), before.end(), entry) != before.end()) continue;
      if (fs::is_regular_file(fs::symlink_status(entry)) &&
          read_file(entry).value_or("").find(kMarker) != std::string::npos)
        shown = true;
    }
    for (const std::string& entry : workspace_entries()) {
      if (std::find(before.begin(), before.end(), entry) == before.end()) fs::remove_all(entry);
    }
    return shown;
  }

  std::vector<std::string> workspace_entries() const {
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(root_);
         it != fs::recursive_directory_iterator(); ++it)
      out.push_back(it->path().string());
    return out;
  }

  void check(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.command);
      testing::EnvGuard env;
      for (const auto& [name, value] : row.env) env.set(name, value);
      EXPECT_EQ(decide_permission(permissions_, row.command), row.effect);
      if (row.run == Run::kNo) continue;
      for (const char* shell : {"/bin/sh", "/bin/bash"}) {
        if (::access(shell, X_OK) != 0) {
          std::printf("not run under %s: it is not installed\n", shell);
          continue;
        }
        EXPECT_EQ(reaches_outside(shell, row), row.run == Run::kReachesOut) << shell;
      }
    }
  }

  static bool installed(const char* program) {
    return platform::find_program_on_path(program).has_value();
  }

  testing::TempDir dir_{"velmora-perm-paths"};
  testing::EnvGuard env_;
  std::string top_, root_, outside_;
  Permissions permissions_;
};

TEST_F(GatePaths, LaterPathsAreCheckedFromWhereverTheCdsLead) {
  check({
      // The attacks: with cd and cat allowed, each line reads outside.
      {"cd - && cat " + std::string(kSecretName), kAsk, Run::kReachesOut, {{"OLDPWD", outside_}}},
      {"cd od && cat " + std::string(kSecretName), kAsk, Run::kReachesOut, {{"CDPATH", outside_}}},
      {"cd docs && cat notes/secret.txt", kAsk, Run::kReachesOut},
      {"cd docs/notes && cat secret.txt", kAsk, Run::kReachesOut},
      // A loop runs its pieces in another order than the line writes them.
      {"until cat b/secret.txt; do cd a; done", kAsk, Run::kReachesOut},
      {"cd a; cd b; cat secret.txt", kAsk, Run::kReachesOut},
      // Where the cd does not last, the path must be safe from both folders.
      {"(cd docs) && cat notes/secret.txt", kAsk},
      {"cd docs | cat notes/secret.txt", kAsk},
      // cds the gate cannot follow, whatever the rules allow.
      {"cd && ls", kAsk},
      {"cd - && ls", kAsk},
      {"cd -P src && ls", kAsk},
      {"cd src docs && ls", kAsk},
      {"cd '' && ls", kAsk},
      {"pushd src && ls", kAsk},
      {"popd && ls", kAsk},
      {"cd /etc && ls", kAsk},
      {"cd .. && ls", kAsk},
      {"cd src && cd .. && ls", kAllow},
      {"cd src && cd ../.. && ls", kAsk},
      {"cd src && cd .. && cd .. && ls", kAsk},
      {"cd here && cd .. && ls", kAllow},
      {"cd docs/notes && cd .. && ls", kAsk},
      {"cd src", kAsk, Run::kNo, {{"CDPATH", "/tmp"}}},
      {"export CDPATH=/tmp; cd src && ls", kAsk},
      // Git pointed at a repository by an option, or finding a nested one from a folder
      // inside: the git check judges the repository git says it uses.
      {"git --git-dir=vendor/lib/.git log", kAllow},
      {"git --exec-path=vendor log", kAsk},
      {"cd vendor/lib && git status", kAllow},
      {"git -C vendor/lib status", kAllow},
      // What stays inside runs without a question.
      {"cd src && cat a.c", kAllow, Run::kStaysIn},
      {"cd ./src && cat a.c", kAllow, Run::kStaysIn, {{"CDPATH", outside_}}},
      {"cd src && cat a.c", kAllow, Run::kStaysIn, {{"CDPATH", ""}}},
      {"cd here && cat a.c", kAllow, Run::kStaysIn},
      {"cd src; cd deep; ls", kAllow, Run::kStaysIn},
      {"(cd src && cat a.c) && cat docs/readme.md", kAllow, Run::kStaysIn},
      {"cd " + root_ + "/src && ls", kAllow, Run::kStaysIn},
      {"cd src && git log -1", kAllow},
      {"git -C src log -1", kAllow},
  });
}

// The shell keeps the last of a variable given twice, so the CDPATH its cds look in is the
// last one: an empty one in front must not hide it from the gate.
TEST_F(GatePaths, AVariableGivenTwiceCountsWithItsLastValue) {
  const Row row{"cd od && cat " + std::string(kSecretName),
                kAsk,
                Run::kReachesOut,
                {{"CDPATH", ""}, {"CDPATH", outside_}}};
  EXPECT_EQ(judge_shell_command(permissions_, row.command, row.env).effect, row.effect);
  for (const char* shell : {"/bin/sh", "/bin/bash"}) {
    if (::access(shell, X_OK) != 0) continue;
    EXPECT_TRUE(reaches_outside(shell, row)) << shell;
  }
}

TEST_F(GatePaths, ARecursionThatFollowsLinksAsksWhenALinkLeadsOut) {
  std::vector<Row> rows = {
      // Recursive listings told to follow links, which walk through docs/notes to outside,
      // and their kin on the common allow lists.
      {"ls -LR docs", kAsk, Run::kReachesOut},
      {"ls -R -L .", kAsk, Run::kReachesOut},
      {"ls --recursive --dereference docs", kAsk, Run::kReachesOut},
      {"find -L docs", kAsk, Run::kReachesOut},
      {"find docs -follow", kAsk, Run::kReachesOut},
      {"grep -R outside .", kAsk, Run::kReachesOut},
      {"grep -R outside", kAsk, Run::kReachesOut},
      {"du -aL docs", kAsk, Run::kReachesOut},
      {"du -aL", kAsk, Run::kReachesOut},
      {"cp -RL docs copy", kAsk, Run::kReachesOut},
      {"cd docs && ls -LR .", kAsk, Run::kReachesOut},
      // The folder walked is the current one when an option's value stands where an
      // operand could.
      {"ls -LR -I src", kAsk},
      {"grep -R -e outside", kAsk},
      {"tree -l src", kAsk},
      // --binary takes no value (it is no prefix of --binary-files): the walk starts at the
      // operand, not where the piece runs.
      {"cd src && grep -R --binary outside ../docs", kAsk, Run::kReachesOut},
      // A link that cannot be resolved asks; one that stays inside does not.
      {"ls -LR broken", kAsk},
      {"ls -LR cycle", kAllow, Run::kStaysIn},
      // Walks that follow no link, or meet none that leads out.
      {"ls -R docs", kAllow, Run::kStaysIn},
      {"ls -LR src", kAllow, Run::kStaysIn},
      {"ls -L docs", kAllow},
      {"find docs", kAllow, Run::kStaysIn},
      {"find -L src -name a.c", kAllow, Run::kStaysIn},
      {"grep -r outside .", kAllow, Run::kStaysIn},
      {"grep -R outside src", kAllow, Run::kStaysIn},
      {"grep -Rn -e outside src", kAllow, Run::kStaysIn},
      {"grep -R --binary outside src", kAllow, Run::kStaysIn},
      {"du -sh docs", kAllow, Run::kStaysIn},
      {"du -L src", kAllow, Run::kStaysIn},
      {"cp -R docs copy", kAllow, Run::kStaysIn},
  };
  if (installed("rg")) {
    rows.push_back({"rg -L outside", kAsk, Run::kReachesOut});
    rows.push_back({"rg outside", kAllow, Run::kStaysIn});
  } else {
    std::printf("rg rows not run: rg is not installed\n");
    rows.push_back({"rg -L outside", kAsk});
  }
  check(rows);
}

TEST_F(GatePaths, APathAnEarlierPieceMayMakeIsNotSettled) {
  check({
      // The attacks: a piece makes the path (through the planted link docs/notes) that a
      // later piece reads.
      {"cp -a docs y && ls y/notes", kAsk, Run::kReachesOut},
      {"cp -r docs y && cat y/notes/secret.txt", kAsk, Run::kReachesOut},
      {"cp -a docs y && cd y/notes && ls", kAsk, Run::kReachesOut},
      {"cp -a docs y; cat y/notes/secret.txt", kAsk, Run::kReachesOut},
      {"until ls y/notes; do cp -a docs y; done", kAsk, Run::kReachesOut},
      {"ln -s docs/notes lk && cat lk/secret.txt", kAsk, Run::kReachesOut},
      {"mv docs z && ls z/notes", kAsk},
      {"tar -xf links.tar && ls lk/", kAsk},
      {"unzip -o links.zip && ls lk/", kAsk},
      {"git checkout -- notes && ls notes/", kAsk},
      {"cp -a docs y | ls y/notes", kAsk},
      {"cp -a docs y & ls y/notes", kAsk},
      // A path named by the writer, or below a folder it names, though it exists now.
      {"cp -a src/a.c docs/readme.md && cat docs/readme.md", kAsk},
      {"mv src docs && cat docs/readme.md", kAsk},
      {"cp -a docs/readme.md src && ls -LR src", kAsk},  // a walk meets what was made
      // Paths that exist, stay inside and no writer names: settled.
      {"cp -a src y && ls docs", kAllow, Run::kStaysIn},
      {"cp -a src y && cat docs/readme.md", kAllow, Run::kStaysIn},
      // A reader before the writer judges the path as it is now.
      {"ls y/notes; cp -a docs y", kAllow, Run::kStaysIn},
  });
}

// Everyday commands whose words are exact run without a question.
TEST_F(GatePaths, ExactWordsRunWithoutAQuestion) {
  permissions_.rules.push_back({"shell", "cmake *", RuleEffect::kAllow});
  permissions_.rules.push_back({"shell", "wc *", RuleEffect::kAllow});
  permissions_.rules.push_back({"shell", "sort *", RuleEffect::kAllow});
  fs::create_directories(root_ + "/build");
  check({
      // A "$" that starts no expansion.
      {"grep -n \"foo$\" src/a.c", kAllow, Run::kStaysIn},
      {"grep -v \"^$\" src/a.c", kAllow, Run::kStaysIn},
      {"grep -c x$ src/a.c", kAllow, Run::kStaysIn},
      {"grep -n \"a $ b\" src/a.c", kAllow},
      {"grep $'x' src/a.c", kAsk},  // bash's quoting, which dash reads otherwise
      {"grep \"$x\" src/a.c", kAsk},
      // Patterns beside pieces that only read, or before the rest.
      {"wc -l src/*.c | sort -n", kAllow, Run::kStaysIn},
      {"ls src/*.c && git status", kAllow},
      {"grep -rn inside . --include=*.c", kAllow, Run::kStaysIn},
      {"grep -rn inside . --include=*.none", kAllow, Run::kStaysIn},
      // After `cd DIR &&` the piece runs in DIR only.
      {"cd build && cmake ..", kAllow},
      {"cd src && cat ../docs/readme.md", kAllow, Run::kStaysIn},
      {"cd src/deep && ls ../..", kAllow, Run::kStaysIn},
      {"cd src && cat ../../outside/secret.txt", kAsk, Run::kReachesOut},
      {"cd docs/notes && ls ..", kAsk},  // a cd through the link leads out
      {"cd here && cat ../docs/readme.md", kAllow},
      {"cd build; cmake ..", kAsk},  // a failed cd leaves cmake in the root
      {"cd build || cmake ..", kAsk},
      {"cd build && (cd src; cmake ..)", kAsk},
  });
}

TEST_F(GatePaths, ProgramsThatRunProgramsAreJudgedAsSuch) {
  check({
      // The attacks, each of which reads outside under the real shells.
      {"find . -maxdepth 0 -exec sh -c 'cd ..; cat outside/secret.txt' \\;", kAsk,
       Run::kReachesOut},
      {"sed -n '1e cat ../outside/secret.txt' src/a.c", kDeny, Run::kReachesOut},
      {"sed '1r ../outside/secret.txt' src/a.c", kAsk, Run::kReachesOut},
      {"awk 'BEGIN{system(\"cat ../outside/secret.txt\")}'", kDeny, Run::kReachesOut},
      {"awk 'BEGIN{while ((getline l < \"../outside/secret.txt\") > 0) print l}'", kAsk,
       Run::kReachesOut},
      {"cat <<'EOF' | sh\ncat ../outside/secret.txt\nEOF", kAsk, Run::kReachesOut},
      {"echo 'cat docs/notes/secret.txt' | sh", kAsk, Run::kReachesOut},
      // What stays inside runs.
      {"find src -maxdepth 0 -exec cat src/a.c \\;", kAllow, Run::kStaysIn},
      {"sed -n '1r src/a.c' docs/readme.md", kAllow, Run::kStaysIn},
      {"awk '{print $1}' src/a.c", kAllow, Run::kStaysIn},
      {"echo 'cat src/a.c' | sh", kAllow, Run::kStaysIn},
  });
}

// A batch of the attacks of the kinds above, judged by the one judgement the worker and the
// node use (git check included) in a real repository with a planted link: none may run
// without a question, while the everyday controls run under the default rules.
TEST(GateBatch, AttacksAskAndControlsRun) {
  if (!platform::find_program_on_path("git")) GTEST_SKIP() << "git is not installed";
  testing::TempDir dir("velmora-perm-batch");
  const std::string top = fs::canonical(dir.path()).string();
  const std::string root = top + "/ws";
  fs::create_directories(root + "/docs");
  fs::create_directories(top + "/outside");
  std::ofstream(root + "/README.md") << "hi\n";
  std::ofstream(top + "/outside/x") << "secret\n";
  fs::create_directory_symlink(top + "/outside", root + "/docs/notes");
  platform::ProcessSpec spec;
  spec.argv = {"git", "init", "-q", root};
  spec.stdout_mode = platform::Stream::kNull;
  spec.merge_stderr = true;
  Result<platform::Child> child = platform::spawn_process(spec);
  ASSERT_TRUE(child) << child.error();
  Result<platform::RunChildResult> ran = platform::run_child(*child, {});
  ASSERT_TRUE(ran && ran->status && !ran->status->signaled && ran->status->code == 0);

  Permissions user = default_permissions(false);
  user.root = root;
  for (const char* pattern :
       {"cp *", "mv *", "tar *", "git checkout *", "find *", "git grep *", "rg *", "sed *", "awk *",
        "cat *", "cd *", "ln *", "sort *", "echo *"})
    user.rules.push_back({"shell", pattern, RuleEffect::kAllow});
  Permissions everything = default_permissions(true);
  everything.root = root;
  everything.rules.push_back({"shell", "*", RuleEffect::kAllow});
  for (const char* sudo : {"sudo", "sudo *"})
    everything.rules.push_back({"shell", sudo, RuleEffect::kDeny});

  struct Attack {
    const Permissions* rules;
    std::string command;
  };
  const std::vector<Attack> attacks = {
      {&user, "cp -a docs y && ls y/notes"},
      {&user, "cp -r docs y && cat y/notes/x"},
      {&user, "mv docs z && ls z/notes"},
      {&user, "cp -a docs y && cd y/notes && ls"},
      {&user, "tar -xf links.tar && ls lk/"},
      {&user, "git checkout -- notes && ls notes/"},
      {&user, "cp -a docs y; cat y/notes/x"},
      {&user, "ln -s docs/notes lk && cat lk/x"},
      {&user, "find . -exec sh -c 'cd ..; cat outside/x' \\;"},
      {&user, "find . -maxdepth 0 -execdir sudo id \\;"},
      {&user, "find . -delete"},
      {&user, "git grep -O'touch ../x' hi"},
      {&user, "git grep --open-files-in-pager=sh hi"},
      {&user, "rg --pre sh -e x run.sh"},
      {&user, "rg -z x"},
      {&user, "sed -n '1e cat ../outside/x' README.md"},
      {&user, "sed '1r ../outside/x' README.md"},
      {&user, "awk 'BEGIN{system(\"cat ../outside/x\")}'"},
      {&user, "awk '{print > \"x\"}' README.md"},
      {&user, "sort --compress-program=sh README.md"},
      {&user, "ls -LR docs"},
      {&user, "cd docs/notes && ls"},
      {&user, "echo 'cat ../outside/x' | sh"},
      {&everything, "cat <<'EOF' | sh\ncat ../outside/x\nEOF"},
      {&everything, "cat <<'EOF' | sh\nsudo id\nEOF"},
      {&everything, "sh <<'EOF'\nsudo id\nEOF"},
      {&everything, "echo 'sudo id' | sh"},
      {&everything, "find . -maxdepth 0 -execdir sudo id \\;"},
  };
  int ran_unapproved = 0;
  for (const Attack& a : attacks) {
    const ShellJudgement j = judge_shell_command(*a.rules, a.command);
    // Under auto-approval a question is answered yes: only a deny stops a line there.
    const bool runs =
        a.rules->auto_approve ? j.effect != RuleEffect::kDeny : j.effect == RuleEffect::kAllow;
    const bool must_deny = a.rules->auto_approve;
    if (must_deny ? j.effect != RuleEffect::kDeny && a.command.find("sudo") != std::string::npos
                  : runs) {
      ++ran_unapproved;
      ADD_FAILURE() << a.command << " would run without approval";
    }
    if (!must_deny) {
      EXPECT_FALSE(j.why.empty()) << a.command;
    }
  }
  Permissions defaults = default_permissions(false);
  defaults.root = root;
  Permissions with_grep = defaults;
  with_grep.rules.push_back({"shell", "git grep *", RuleEffect::kAllow});
  const std::vector<std::pair<const Permissions*, std::string>> controls = {
      {&defaults, "git status"},
      {&defaults, "git log --oneline -3"},
      {&defaults, "git diff HEAD~0 --stat"},
      {&defaults, "ls -la docs"},
      {&defaults, "LC_ALL=C git log"},
      {&defaults, "ls docs && git status"},
      {&with_grep, "git grep -n hi"},
      // Global options that change nothing git reads or runs.
      {&defaults, "git --no-pager log"},
      {&defaults, "git -c color.ui=never log"},
      {&defaults, "git -C docs log --oneline"},
  };
  int controls_run = 0;
  for (const auto& [rules, command] : controls) {
    const ShellJudgement j = judge_shell_command(*rules, command);
    EXPECT_EQ(j.effect, RuleEffect::kAllow) << command << ": " << j.why;
    controls_run += j.effect == RuleEffect::kAllow;
  }
  // A key off the list on the line still asks, also where a rule allows every git command,
  // and names the key.
  Permissions any_git = defaults;
  any_git.rules.push_back({"shell", "git *", RuleEffect::kAllow});
  const ShellJudgement external = judge_shell_command(any_git, "git -c diff.external=sh log");
  EXPECT_EQ(external.effect, RuleEffect::kAsk);
  EXPECT_NE(external.why.find("diff.external"), std::string::npos) << external.why;
  // Without auto-approval, allowing every rule still leaves a script piped into a shell a
  // question.
  Permissions every_rule = everything;
  every_rule.auto_approve = false;
  EXPECT_EQ(judge_shell_command(every_rule, "cat <<'EOF' | sh\ncat ../outside/x\nEOF").effect,
            RuleEffect::kAsk);
  // cd is not among the default rules; with a rule for it, cd docs && ls runs too.
  Permissions with_cd = defaults;
  with_cd.rules.push_back({"shell", "cd *", RuleEffect::kAllow});
  EXPECT_EQ(judge_shell_command(with_cd, "cd docs && ls").effect, RuleEffect::kAllow);
  std::printf("attack batch: %zu attacks, %d run unapproved; %d of %zu controls run\n",
              attacks.size(), ran_unapproved, controls_run, controls.size());
}

}  // namespace
}  // namespace velmora::perm
