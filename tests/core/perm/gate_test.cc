#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/perm/gate.h"
#include "support/temp_dir.h"

namespace velmora::perm {
namespace {

constexpr const char* kRoot = "/work/project";

Permissions rooted_defaults() {
  Permissions p = default_permissions(false);
  p.root = kRoot;
  return p;
}

struct ShellCase {
  std::string command;
  RuleEffect effect;
};

class ShellDecisionTable : public ::testing::TestWithParam<ShellCase> {};

TEST_P(ShellDecisionTable, DefaultRulesDecide) {
  EXPECT_EQ(decide_permission(rooted_defaults(), GetParam().command), GetParam().effect)
      << GetParam().command;
}

constexpr RuleEffect kAllow = RuleEffect::kAllow;
constexpr RuleEffect kAsk = RuleEffect::kAsk;
constexpr RuleEffect kDeny = RuleEffect::kDeny;

INSTANTIATE_TEST_SUITE_P(
    Defaults, ShellDecisionTable,
    ::testing::Values(
        ShellCase{"git status", kAllow}, ShellCase{"git status --short", kAllow},
        ShellCase{"git log -5", kAllow}, ShellCase{"ls -la src", kAllow},
        ShellCase{"pwd", kAllow}, ShellCase{"git diff --output=patch.txt", kAsk},
        ShellCase{"git log --output=x", kAsk}, ShellCase{"ls > out.txt", kAsk},
        ShellCase{"ls ~/x", kAsk}, ShellCase{"ls ../x", kAsk}, ShellCase{"ls a/../b", kAsk},
        ShellCase{"ls '/etc'", kAsk}, ShellCase{"sudo ls", kDeny}, ShellCase{"sudo", kDeny},
        ShellCase{"su", kDeny}, ShellCase{"su root", kAsk}, ShellCase{"doas rm x", kDeny},
        ShellCase{"doas", kAsk}, ShellCase{"rm -rf /", kDeny}, ShellCase{"rm -rf /tmp/x", kDeny},
        ShellCase{"/usr/bin/sudo ls", kDeny}, ShellCase{"C:\\tools\\sudo.exe ls", kAsk},
        ShellCase{"ls; sudo reboot", kDeny}, ShellCase{"git status && cat x", kAsk},
        ShellCase{"2>&1", kAsk}, ShellCase{"git status | ls", kAllow}, ShellCase{"", kAsk},
        ShellCase{"echo $(rm -rf /)", kDeny}, ShellCase{"if true; then rm -rf /tmp; fi", kDeny},
        // Absolute paths: inside the root pass, a sibling with the root as text prefix not.
        ShellCase{"ls /work/project/src", kAllow}, ShellCase{"ls /work/project", kAllow},
        ShellCase{"ls /work/projectx", kAsk},
        // Words the shell would expand before running: the rules never saw their value.
        ShellCase{"ls $HOME/.ssh", kAsk}, ShellCase{"ls \"$HOME\"", kAsk},
        ShellCase{"git log ${X}", kAsk},
        // An escape the shell removes is no expansion: "a\b" is the word "ab".
        ShellCase{"ls a\\b", kAllow},
        // The rules judge the words after quote removal.
        ShellCase{"git log -1 --out''put=x", kAsk}, ShellCase{"git diff --out\"\"put=x", kAsk},
        ShellCase{"'sudo' ls", kDeny}, ShellCase{"su\\do ls", kDeny},
        // A deny still wins however the command is wrapped or hidden.
        ShellCase{"bash -c 'ls; sudo id'", kDeny}, ShellCase{"FOO=1 sudo id", kDeny},
        ShellCase{"echo $(sudo id)", kDeny}, ShellCase{"echo `sudo id`", kDeny},
        ShellCase{"xargs sudo ls", kDeny},
        // An unclosed quote runs nothing: the rest of the line is one word.
        ShellCase{"ls 'unclosed; sudo ls", kAsk},
        ShellCase{"for x in 1; do sudo ls; done", kDeny},
        ShellCase{"case a in a) sudo ls;; esac", kDeny},
        ShellCase{"ls <(sudo ls)", kDeny}, ShellCase{"cat <<E\n$(sudo ls)\nE", kDeny},
        ShellCase{"cat <<'E'\n$(sudo ls)\nE", kAsk},
        // Words neither shell expands are judged as written.
        ShellCase{"git diff HEAD~0", kAllow}, ShellCase{"git log HEAD~5..HEAD", kAllow},
        ShellCase{"git log HEAD@{0}", kAllow}, ShellCase{"git diff stash@{0}", kAllow},
        ShellCase{"CI=true git log", kAllow}, ShellCase{"LANG=C.UTF-8 git status", kAllow},
        ShellCase{"PATH=/x git status", kAsk}, ShellCase{"LESS=x git log", kAsk},
        ShellCase{"ls {a,b}", kAsk}, ShellCase{"ls ~root", kAsk},
        // Wrappers and text run by a shell hide nothing from deny rules.
        ShellCase{"timeout 5 sudo id", kDeny}, ShellCase{"timeout -s KILL 5 sudo id", kDeny},
        ShellCase{"setsid sudo id", kDeny}, ShellCase{"stdbuf -o0 sudo id", kDeny},
        ShellCase{"stdbuf -o 0 sudo id", kDeny}, ShellCase{"nice -n 5 sudo id", kDeny},
        ShellCase{"env -u X sudo id", kDeny}, ShellCase{"xargs -n 1 sudo id", kDeny},
        ShellCase{"sh <<EOF\nsudo id\nEOF", kDeny}, ShellCase{"bash <<'E'\nsudo id\nE", kDeny},
        ShellCase{"(dash) <<E\nls\nsudo id\nE", kDeny}, ShellCase{"eval sudo id", kDeny},
        ShellCase{"timeout 5 ls", kAsk}, ShellCase{"setsid ls", kAsk},
        ShellCase{"sh <<'E'\nls\nE", kAsk}));

// Commands that hide what they really run in front of an allowed piece: an assignment
// (the loader, the search path, git's helpers), a wrapper's option (env -S runs its own
// command line, xargs -a reads a file, time --output writes one) or a file a shell runs
// before its -c flag. None may run without a question, with or without a root.
class HiddenLeadTable : public ::testing::TestWithParam<ShellCase> {};

TEST_P(HiddenLeadTable, NeverAllowedWithoutAQuestion) {
  EXPECT_EQ(decide_permission(rooted_defaults(), GetParam().command), GetParam().effect)
      << GetParam().command;
  EXPECT_EQ(decide_permission(default_permissions(false), GetParam().command), GetParam().effect)
      << GetParam().command << " (no root)";
}

INSTANTIATE_TEST_SUITE_P(
    Reproducers, HiddenLeadTable,
    ::testing::Values(
        ShellCase{"env -S'touch\\_/tmp/x' ls", kAsk}, ShellCase{"xargs -a/etc/shadow ls", kAsk},
        ShellCase{"xargs -a../../config.json ls", kAsk},
        ShellCase{"time --output=/tmp/x ls", kAsk}, ShellCase{"LD_PRELOAD=/x.so ls", kAsk},
        ShellCase{"PATH=/dir ls", kAsk}, ShellCase{"GIT_EXTERNAL_DIFF=/x git diff", kAsk},
        ShellCase{"GIT_CONFIG_COUNT=1 GIT_CONFIG_KEY_0=core.fsmonitor "
                  "GIT_CONFIG_VALUE_0=/tmp/x.sh git status",
                  kAsk},
        ShellCase{"sh /tmp/evil.sh -c 'ls'", kAsk}, ShellCase{"bash -x FILE -c ls", kAsk},
        ShellCase{"nohup sh FILE -c ls", kAsk},
        // The same leads in front of a shell reach every piece of its script.
        ShellCase{"LD_PRELOAD=/x.so bash -c 'ls'", kAsk},
        ShellCase{"env -S'touch\\_/tmp/x' sh -c 'ls'", kAsk},
        ShellCase{"git status; PATH=/dir sh -c \"ls\"", kAsk},
        ShellCase{"PATH=/dir bash -l -c 'ls'", kAsk}, ShellCase{"sh -c 'PATH=/dir ls'", kAsk},
        // "-" and "--" end the shell's options: a -c after them names a file.
        ShellCase{"bash -- -c ls", kAsk}, ShellCase{"bash - -c ls", kAsk},
        // Options that change how the shell reads or starts, and shells named by a path
        // into the workspace, keep their scripts from being allowed.
        ShellCase{"bash --norc -c 'git status'", kAsk}, ShellCase{"bash -O extglob -c ls", kAsk},
        ShellCase{"./sh -c ls", kAsk}, ShellCase{"zsh -c ls", kAsk},
        // Input the gate never sees.
        ShellCase{"xargs ls", kAsk}, ShellCase{"ls <<E\nx\nE", kAsk},
        // A deny still denies.
        ShellCase{"LD_PRELOAD=/x.so sudo id", kDeny}, ShellCase{"env -i sudo id", kDeny},
        // Wrapper words alone and shells whose options come first still pass.
        ShellCase{"nohup ls", kAllow}, ShellCase{"time git status", kAllow},
        ShellCase{"sh -c 'ls' && bash -ec 'pwd'", kAllow},
        // A login shell runs the profile files first, which set PATH.
        ShellCase{"bash -l -c 'ls'", kAsk}, ShellCase{"bash -lc 'npm test'", kAsk}));

TEST(ShellDecision, WithoutRootOnlyTheRootChecksAreSkipped) {
  Permissions p = default_permissions(false);
  EXPECT_EQ(decide_permission(p, "ls /etc"), RuleEffect::kAllow);
  EXPECT_EQ(decide_permission(p, "ls ../x"), RuleEffect::kAllow);
  EXPECT_EQ(decide_permission(p, "ls </etc/passwd"), RuleEffect::kAllow);
  EXPECT_EQ(decide_permission(p, "ls > x"), RuleEffect::kAsk);
  EXPECT_EQ(decide_permission(p, "ls $HOME"), RuleEffect::kAsk);
}

// Every path the program will touch, wherever it stands on the line, stays in a real
// workspace, also through a link planted in it.
TEST(ShellDecision, PathsStayInsideTheWorkspace) {
  velmora::testing::TempDir dir("velmora-perm-gate");
  std::error_code ec;
  const std::string root = std::filesystem::canonical(dir.path()).string();
  std::filesystem::create_directories(root + "/src/deep", ec);
  std::ofstream(root + "/src/a.c") << "x";
  std::filesystem::create_directory_symlink("/etc", root + "/out", ec);
  std::filesystem::create_directory_symlink(root + "/src", root + "/here", ec);
  ASSERT_FALSE(ec) << ec.message();
  Permissions p = default_permissions(false);
  p.root = root;
  const std::vector<ShellCase> cases = {
      {"ls src src/a.c src/deep/new", kAllow},
      {"ls here/a.c", kAllow},  // a link that stays inside
      {"ls out", kAsk},
      {"ls out/passwd", kAsk},
      {"ls \"out\"/x", kAsk},
      {"ls " + root + "/src", kAllow},
      {"ls " + root + "/out/passwd", kAsk},
      {"ls --hide=out/x", kAsk},
      {"ls --hide=../x", kAsk},
      {"ls -Iout", kAsk},
      {"ls -I/etc", kAsk},
      {"ls -la", kAllow},
      {"git diff --no-index - README.md </etc/shadow", kAsk},
      {"git log --stdin <out/hosts", kAsk},
      {"git log --stdin <src/a.c", kAllow},
      {"ls 2>/dev/null </dev/null >/dev/null 2>&1 >&-", kAllow},
      {"ls 2>x", kAsk},
      {"ls >>/dev/null 0<>x", kAsk},
      {"(ls) <out/hosts", kAsk},
      {"sh -c 'ls' <out/hosts", kAsk},
  };
  for (const ShellCase& c : cases) EXPECT_EQ(decide_permission(p, c.command), c.effect) << c.command;
}

// Argument patterns are judged by the names they match at decision time: allowed when every
// match stays inside the workspace and none reads as an option, and nothing else on the line
// could create a file first.
TEST(ShellDecision, PatternsAreJudgedByTheirMatches) {
  velmora::testing::TempDir dir("velmora-perm-glob");
  std::error_code ec;
  const std::string root = std::filesystem::canonical(dir.path()).string();
  for (const char* folder : {"/src", "/opts", "/hidden", "/linked"})
    std::filesystem::create_directories(root + folder, ec);
  for (const char* file : {"/a.md", "/b.md", "/src/x.cc", "/src/y.cc", "/opts/-rf.cc",
                           "/hidden/.env", "/hidden/z.txt", "/linked/ok.txt"})
    std::ofstream(root + file) << "x";
  std::filesystem::create_symlink("/etc/passwd", root + "/linked/out.txt", ec);
  std::filesystem::create_directory_symlink("/etc", root + "/etc", ec);
  ASSERT_FALSE(ec) << ec.message();
  Permissions p = default_permissions(false);
  p.root = root;
  const std::vector<ShellCase> cases = {
      {"ls *.md", kAllow},
      {"ls -l src/*.cc 'a'*", kAllow},
      {"ls *.none", kAllow},           // no match: the word as written
      {"ls hidden/*", kAllow},         // ".env" is not matched
      {"ls hidden/.*", kAsk},          // a leading dot: "." and ".." in some shells
      {"ls opts/*", kAllow},           // the match reads "opts/-rf.cc"
      {"ls opts/*.cc", kAllow},
      {"ls linked/*", kAsk},           // a match is a link leading out
      {"ls etc/*", kAsk},              // the folder leads out
      {"ls /etc/*", kAsk},
      {"ls *", kAsk},                  // "etc" leads out
      {"ls s*/x.cc", kAsk},            // a pattern in a folder part
      {"ls [ab].md", kAsk},
      {"pwd; ls *.md", kAllow},
      {"ls *.md | ls", kAllow},
      {"git status; ls *.md", kAsk},   // an earlier program may create files
      {"ls *.md; git status", kAsk},
      {"sudo *.md", kDeny},
  };
  for (const ShellCase& c : cases) EXPECT_EQ(decide_permission(p, c.command), c.effect) << c.command;
  // Run in the workspace, a match that reads as an option asks.
  std::ofstream(root + "/-la") << "x";
  EXPECT_EQ(decide_permission(p, "ls *.md *a"), kAsk);
  // Rules see the matched names.
  append_rules(p, {{"shell", "ls *b.md*", RuleEffect::kDeny}});
  EXPECT_EQ(decide_permission(p, "ls *.md"), kDeny);
}

}  // namespace
}  // namespace velmora::perm
