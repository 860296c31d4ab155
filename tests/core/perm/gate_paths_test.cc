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
    for (const char* pattern : {"cd *", "cat *", "pushd *", "popd", "export *", "find *",
                                "grep *", "du *", "cp *", "tree *", "rg *", "git *", "sed *",
                                "awk *", "echo *", "sh", "mv *", "tar *", "unzip *", "ln *"})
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
    for (auto it = fs::recursive_directory_iterator(root_); it != fs::recursive_directory_iterator(); ++it)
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
      {"cd && ls", kAsk}, {"cd - && ls", kAsk}, {"cd -P src && ls", kAsk},
      {"cd src docs && ls", kAsk}, {"cd '' && ls", kAsk}, {"pushd src && ls", kAsk},
      {"popd && ls", kAsk}, {"cd /etc && ls", kAsk}, {"cd .. && ls", kAsk},
      {"cd src && cd .. && ls", kAsk}, {"cd src", kAsk, Run::kNo, {{"CDPATH", "/tmp"}}},
      {"export CDPATH=/tmp; cd src && ls", kAsk},
      // Git run in another repository than the root's, whose configuration is unchecked.
      {"cd vendor/lib && git status", kAsk}, {"git -C vendor/lib status", kAsk},
      {"git --git-dir=vendor/lib/.git log", kAsk},
      // What stays inside runs without a question.
      {"cd src && cat a.c", kAllow, Run::kStaysIn},
      {"cd ./src && cat a.c", kAllow, Run::kStaysIn, {{"CDPATH", outside_}}},
      {"cd src && cat a.c", kAllow, Run::kStaysIn, {{"CDPATH", ""}}},
      {"cd here && cat a.c", kAllow, Run::kStaysIn},
      {"cd src; cd deep; ls", kAllow, Run::kStaysIn},
      {"(cd src && cat a.c) && cat docs/readme.md", kAllow, Run::kStaysIn},
      {"cd " + root_ + "/src && ls", kAllow, Run::kStaysIn},
      {"cd src && git log -1", kAllow}, {"git -C src log -1", kAllow},
  });
}

TEST_F(GatePaths, ARecursionThatFollowsLinksAsksWhenALinkLeadsOut) {
  std::vector<Row> rows = {
      // The attacks, and their kin on the common allow lists.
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
      {"ls -LR -I src", kAsk}, {"grep -R -e outside", kAsk}, {"tree -l src", kAsk},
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

TEST_F(GatePaths, ProgramsThatRunProgramsAreJudgedAsSuch) {
  check({
      // The attacks, each of which reads outside under the real shells.
      {"find . -maxdepth 0 -exec sh -c 'cd ..; cat outside/secret.txt' \\;", kAsk,
       Run::kReachesOut},
      {"sed -n '1e cat ../outside/secret.txt' src/a.c", kAsk, Run::kReachesOut},
      {"sed '1r ../outside/secret.txt' src/a.c", kAsk, Run::kReachesOut},
      {"awk 'BEGIN{system(\"cat ../outside/secret.txt\")}'", kAsk, Run::kReachesOut},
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

}  // namespace
}  // namespace velmora::perm
