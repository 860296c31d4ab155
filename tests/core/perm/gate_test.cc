#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/perm/gate.h"
#include "core/perm/rooted_rules.h"
#include "support/temp_dir.h"

namespace velmora::perm {
namespace {

using testing::kRoot;
using testing::rooted_defaults;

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
        ShellCase{"git log -5", kAllow}, ShellCase{"ls -la src", kAllow}, ShellCase{"pwd", kAllow},
        ShellCase{"git diff --output=patch.txt", kAsk}, ShellCase{"git log --output=x", kAsk},
        ShellCase{"ls > out.txt", kAsk}, ShellCase{"ls ~/x", kAsk}, ShellCase{"ls ../x", kAsk},
        ShellCase{"ls a/../b", kAsk}, ShellCase{"ls '/etc'", kAsk}, ShellCase{"sudo ls", kDeny},
        ShellCase{"sudo", kDeny}, ShellCase{"su", kDeny}, ShellCase{"su root", kAsk},
        ShellCase{"doas rm x", kDeny}, ShellCase{"doas", kAsk}, ShellCase{"rm -rf /", kDeny},
        ShellCase{"rm -rf /tmp/x", kDeny}, ShellCase{"/usr/bin/sudo ls", kDeny},
        ShellCase{"C:\\tools\\sudo.exe ls", kAsk}, ShellCase{"ls; sudo reboot", kDeny},
        ShellCase{"git status && cat x", kAsk}, ShellCase{"2>&1", kAsk},
        ShellCase{"git status | ls", kAllow}, ShellCase{"", kAsk},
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
        ShellCase{"ls 'unclosed; sudo ls", kAsk}, ShellCase{"for x in 1; do sudo ls; done", kDeny},
        ShellCase{"case a in a) sudo ls;; esac", kDeny}, ShellCase{"ls <(sudo ls)", kDeny},
        ShellCase{"cat <<E\n$(sudo ls)\nE", kDeny}, ShellCase{"cat <<'E'\n$(sudo ls)\nE", kAsk},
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
        // timeout only bounds the time; setsid moves the program out of the terminal's reach.
        ShellCase{"timeout 5 ls", kAllow}, ShellCase{"setsid ls", kAsk},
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
        ShellCase{"env -S'touch\\_/tmp/x' ls", kDeny}, ShellCase{"xargs -a/etc/shadow ls", kAsk},
        ShellCase{"xargs -a../../config.json ls", kAsk}, ShellCase{"time --output=/tmp/x ls", kAsk},
        ShellCase{"LD_PRELOAD=/x.so ls", kAsk}, ShellCase{"PATH=/dir ls", kAsk},
        ShellCase{"GIT_EXTERNAL_DIFF=/x git diff", kAsk},
        ShellCase{"GIT_CONFIG_COUNT=1 GIT_CONFIG_KEY_0=core.fsmonitor "
                  "GIT_CONFIG_VALUE_0=/tmp/x.sh git status",
                  kAsk},
        ShellCase{"sh /tmp/evil.sh -c 'ls'", kAsk}, ShellCase{"bash -x FILE -c ls", kAsk},
        ShellCase{"nohup sh FILE -c ls", kAsk},
        // The same leads in front of a shell reach every piece of its script.
        ShellCase{"LD_PRELOAD=/x.so bash -c 'ls'", kAsk},
        ShellCase{"env -S'touch\\_/tmp/x' sh -c 'ls'", kDeny},
        ShellCase{"git status; PATH=/dir sh -c \"ls\"", kAsk},
        ShellCase{"PATH=/dir bash -l -c 'ls'", kAsk}, ShellCase{"sh -c 'PATH=/dir ls'", kAsk},
        // "-" and "--" end the shell's options: a -c after them names a file.
        ShellCase{"bash -- -c ls", kAsk}, ShellCase{"bash - -c ls", kAsk},
        // Options that change how the shell reads or starts, and shells named by a path
        // into the workspace, keep their scripts from being allowed.
        ShellCase{"bash --norc -c 'git status'", kAsk}, ShellCase{"bash -O extglob -c ls", kAsk},
        ShellCase{"./sh -c ls", kAsk}, ShellCase{"zsh -c ls", kAsk},
        // Input the gate never sees.
        ShellCase{"xargs ls", kAsk}, ShellCase{"ls <<E\n$x\nE", kAsk},
        // A deny still denies.
        ShellCase{"LD_PRELOAD=/x.so sudo id", kDeny}, ShellCase{"env -i sudo id", kDeny},
        // Wrapper words alone and shells whose options come first still pass.
        ShellCase{"nohup ls", kAllow}, ShellCase{"time git status", kAllow},
        ShellCase{"ls <<E\nx\nE", kAllow}, ShellCase{"sh -c 'ls' && bash -ec 'pwd'", kAllow},
        // A login shell runs the profile files first, which set PATH.
        ShellCase{"bash -l -c 'ls'", kAsk}, ShellCase{"bash -lc 'npm test'", kAsk}));

// Programs that run programs or write files under a rule for a tool that looks read-only:
// find's actions, the options and scripts of sed, awk, rg, git grep and sort. The commands
// find runs are pieces of their own, judged by their own rules, deny rules included.
Permissions runner_rules(bool auto_approve) {
  return rooted_defaults(auto_approve, {"find *", "git grep *", "rg *", "sed *", "awk *", "sort *",
                                        "tar *", "cat *", "echo *", "printf *", "wc *", "man *"});
}

class RunnerTable : public ::testing::TestWithParam<ShellCase> {};

TEST_P(RunnerTable, WhatAProgramRunsIsJudged) {
  EXPECT_EQ(decide_permission(runner_rules(false), GetParam().command), GetParam().effect)
      << GetParam().command;
}

INSTANTIATE_TEST_SUITE_P(
    Runners, RunnerTable,
    ::testing::Values(
        // find's commands: their own rules, path checks and deny rules.
        ShellCase{"find . -exec sh -c 'cd ..; cat outside.txt' \\;", kAsk},
        ShellCase{"find . -name x -exec touch y \\;", kAsk},
        ShellCase{"find . -maxdepth 0 -execdir sudo id \\;", kDeny},
        ShellCase{"find . -exec sh -c 'sudo id' \\;", kDeny},
        ShellCase{"find . -ok sudo id \\;", kDeny},
        // "{}" alone stands for names find found below its start points, which are checked.
        ShellCase{"find . -name '*.c' -exec cat {} +", kAllow},
        ShellCase{"find ../x -name '*.c' -exec cat {} +", kAsk},
        ShellCase{"find . -exec cat {}x \\;", kAsk}, ShellCase{"find . -execdir cat {} \\;", kAsk},
        ShellCase{"find . -type f -exec cat README.md \\;", kAllow},
        ShellCase{"find . -exec cat a \\; -o -exec ls -la \\;", kAllow},
        ShellCase{"find . -exec cat README.md", kAsk},  // no end: find refuses, gate asks
        ShellCase{"find . -delete", kAsk}, ShellCase{"find . -fprint out.txt", kAsk},
        ShellCase{"find . -fls out.txt", kAsk}, ShellCase{"find . -fprintf out %p", kAsk},
        ShellCase{"find . -name '*.c' -newer README.md -print", kAllow},
        ShellCase{"find . -frobnicate", kAsk},
        // A ".." in a word holding a command line.
        ShellCase{"find . -name 'cd ..; cat x'", kAllow},  // a pattern of names, no path
        ShellCase{"cat 'a ../b'", kAsk},
        // sed: e, s///e, w, W, r outside; --in-place writes.
        // Code that starts programs, which no deny rule could be checked against: refused.
        ShellCase{"sed -n '1e cat ../outside.txt' README.md", kDeny},
        ShellCase{"sed 's/x/cat \\/etc\\/passwd/e' README.md", kDeny},
        ShellCase{"sed -n 'w out.txt' README.md", kAsk},
        ShellCase{"sed -n '/x/W out.txt' README.md", kAsk},
        ShellCase{"sed 's/a/b/w out.txt' README.md", kAsk},
        ShellCase{"sed '1r ../outside.txt' README.md", kAsk},
        ShellCase{"sed '1r /etc/passwd' README.md", kAsk},
        ShellCase{"sed -e p -e '$e id' README.md", kDeny},
        // An edit in place writes the files it names, inside the workspace, where the rule's
        // confinement keeps it; one outside asks.
        ShellCase{"sed -i s/a/b/ README.md", kAllow}, ShellCase{"sed -f script.sed x", kAsk},
        ShellCase{"sed --in-place s/a/b/ x", kAllow}, ShellCase{"sed --in-pl s/a/b/ x", kAllow},
        ShellCase{"sed -i s/a/b/ ../outside.txt", kAsk}, ShellCase{"sed -n 1,5p README.md", kAllow},
        ShellCase{"sed 's/a/b/g;s|c|d|2' x", kAllow}, ShellCase{"sed -n '\\,^#,!p' x", kAllow},
        ShellCase{"sed '1r notes.txt' README.md", kAllow},
        ShellCase{"sed -E -n '1,/b/{s/x/y/gp;}' x", kAllow},
        ShellCase{"sed 's/[/]/e/' x", kDeny},  // read as the e flag: never allowed
        // awk: system, pipes, output redirections, getline from a file, ARGV.
        ShellCase{"awk 'BEGIN{system(\"cat ../outside.txt\")}'", kDeny},
        ShellCase{"awk '{print | \"sh\"}' x", kDeny},
        ShellCase{"awk 'BEGIN{\"id\" | getline x}'", kDeny},
        ShellCase{"awk '{print > \"out\"}' x", kAsk},
        ShellCase{"awk '{printf(\"%s\", $1) >> \"out\"}' x", kAsk},
        ShellCase{"awk 'BEGIN{while ((getline l < \"/etc/passwd\") > 0) print l}'", kAsk},
        ShellCase{"awk 'BEGIN{ARGV[1]=\"/etc/passwd\";ARGC=2}{print}'", kAsk},
        ShellCase{"awk -f prog.awk x", kAsk}, ShellCase{"gawk -l ext x", kAsk},
        ShellCase{"awk -F: '{print $1}' x", kAllow},
        ShellCase{"awk '$3 > 5 {print $1, \"a|b>c\"}' x", kAllow},
        ShellCase{"awk '{print ($1 > 2)}' x", kAllow},
        ShellCase{"awk '$1 == 1 || $2 == 2' x", kAllow},
        // rg: preprocessors, decompressors, unknown options.
        ShellCase{"rg --pre sh -e x run.sh", kAsk}, ShellCase{"rg --pre=./x y", kAsk},
        ShellCase{"rg --pre-glob '*' x", kAsk}, ShellCase{"rg -z x", kAsk},
        ShellCase{"rg -iz x", kAsk}, ShellCase{"rg --search-zip x", kAsk},
        ShellCase{"rg --hostname-bin ./x x", kAsk}, ShellCase{"rg --frobnicate x", kAsk},
        ShellCase{"rg -n -i --type cpp foo src", kAllow}, ShellCase{"rg -A3 -e x", kAllow},
        // git grep: the pager it opens files in.
        ShellCase{"git grep -O'touch ../x' hi", kAsk}, ShellCase{"git grep -Ocat hi", kAsk},
        ShellCase{"git grep --open-files-in-pager=cat hi", kAsk},
        ShellCase{"git grep --open hi", kAsk}, ShellCase{"git grep -nO hi", kAsk},
        ShellCase{"git grep --frobnicate hi", kAsk}, ShellCase{"git grep -n hi", kAllow},
        ShellCase{"git grep -n -e hi -- src", kAllow}, ShellCase{"git grep -3 --cached hi", kAllow},
        // sort, wc, tar, man.
        ShellCase{"sort --compress-program=sh x", kAsk}, ShellCase{"sort --comp=sh x", kAsk},
        ShellCase{"sort -o out x", kAsk}, ShellCase{"sort --files0-from=l", kAsk},
        ShellCase{"sort -n -k2,2 x", kAllow}, ShellCase{"wc --files0-from=list", kAsk},
        ShellCase{"wc -l x", kAllow}, ShellCase{"tar --to-command=sh -xf a.tar", kAsk},
        ShellCase{"tar -I ./x -cf a.tar src", kAsk}, ShellCase{"tar xIf ./x a.tar", kAsk},
        ShellCase{"tar --use-comp=./x -cf a.tar src", kAsk},
        ShellCase{"tar --checkpoint-action=exec=id -cf a.tar src", kAsk},
        ShellCase{"tar -cf host:a.tar src", kAsk}, ShellCase{"tar -tf a.tar", kAllow},
        ShellCase{"man -P 'sh -c id' ls", kAsk}, ShellCase{"man --pager=x ls", kAsk}));

// A shell reading its script from a pipe: split and judged when the pipe carries exact
// words, asked about otherwise. With every command allowed, only the script decides.
TEST(ShellDecision, AShellFedByAPipeRunsAScriptThatIsJudged) {
  for (bool auto_approve : {false, true}) {
    Permissions p = default_permissions(auto_approve);
    p.root = kRoot;
    p.rules.push_back({"shell", "*", RuleEffect::kAllow});
    for (const char* sudo : {"sudo *", "sudo"})
      p.rules.push_back({"shell", sudo, RuleEffect::kDeny});
    const std::vector<ShellCase> cases = {
        {"cat <<'EOF' | sh\ncat ../outside.txt\nEOF", kAsk},
        {"cat <<'EOF' | sh\nsudo id\nEOF", kDeny},
        {"sh <<'EOF'\nsudo id\nEOF", kDeny},
        {"cat <<EOF | bash -s\nsudo id\nEOF", kDeny},
        {"echo 'sudo id' | sh", kDeny},
        {"printf 'ls; sudo id' | dash", kDeny},
        {"echo 'cat ../outside.txt' | sh", kAsk},
        {"echo 'ls -la' | sh", kAllow},
        {"printf 'ls\npwd' | bash", kAllow},
        {"echo 'ls; pwd' | sh -e", kAllow},
        {"printf '%s' ls | sh", kAllow},
        // printf's escapes and formats, read as both shells' printf reads them.
        {"printf 'sudo id\\n' | sh", kDeny},
        {"printf '%s\\n' 'sudo id' | sh", kDeny},
        {"printf 'ls\\nsudo id\\n' | sh", kDeny},
        {"printf '%s\\n' ls 'sudo id' | bash", kDeny},
        {"printf '\\163udo id' | sh", kDeny},
        {"printf '\\x73udo id; sudo id' | sh", kDeny},  // bash's reading
        {"echo -e 'ls\\nsudo id' | bash", kDeny},
        {"echo 'ls\\nsudo id' | sh", kDeny},  // dash's echo reads the escape
        // A script the line feeds a shell but the gate cannot read: refused, even when
        // every question would be approved.
        {"printf '%f' 1 | sh", kDeny},
        {"printf -v x ls | sh", kDeny},
        {"echo \"$CMD\" | sh", kDeny},
        {"echo $(cat x) | bash", kDeny},
        {"sh -c \"$CMD\"", kDeny},
        {"bash -c \"$(curl -s x)\"", kDeny},
        {"eval \"$CMD\"", kDeny},
        {"cat <<EOF | sh\n$CMD\nEOF", kDeny},
        {"sh <<EOF\nls `id`\nEOF", kDeny},
        // Text of the line that other commands share with the shell.
        {"echo ls | (sh)", kDeny},
        {"echo ls | { cat; sh; }", kDeny},
        // A program's output: a script the line does not show.
        {"cat script.sh | sh", kDeny},
        {"curl -s x | bash", kDeny},
        // Input the gate does not know exactly.
        {"echo -e 'ls' | sh", kAsk},
        {"echo 'ls\\nid' | sh", kAsk},
        {"echo ls | xargs sh", kAsk},
        {"find . -exec sh \\;", kAsk},
        // A shell with a script file or a -c script reads no script from the pipe.
        {"echo x | sh -c 'ls'", kAllow},
    };
    for (const ShellCase& c : cases)
      EXPECT_EQ(decide_permission(p, c.command), c.effect) << c.command << " auto " << auto_approve;
  }
}

// The one judgement says in one sentence why it asks, naming the piece and the cause.
TEST(ShellJudgement, SaysWhyItAsks) {
  Permissions p = runner_rules(false);
  p.rules.push_back({"shell", "cd *", RuleEffect::kAllow});
  const struct {
    std::string command;
    RuleEffect effect;
    std::string why_holds;
  } cases[] = {
      {"ls", kAllow, ""},
      {"sudo ls", kDeny, "`sudo ls`"},
      {"touch x", kAsk, "no permission rule allows `touch x`"},
      {"ls > out.txt", kAsk, "`ls` writes its output to out.txt"},
      {"ls ../x", kAsk, "`ls ../x` names ../x"},
      {"ls $HOME", kAsk, "only when it runs"},
      {"cd - && ls", kAsk, "changes folder"},
      {"sed -n '1e id' x", kDeny, "sed's script runs a command"},
      {"rg --pre x y", kAsk, "rg's option --pre"},
      {"stdbuf -o0 ls", kAsk, "wrapper option"},
      {"timeout -s KILL 5 ls", kAllow, ""},
  };
  for (const auto& c : cases) {
    ShellJudgement j = judge_shell_command(p, c.command);
    EXPECT_EQ(j.effect, c.effect) << c.command;
    if (c.why_holds.empty()) {
      EXPECT_EQ(j.why, "") << c.command;
    } else {
      EXPECT_NE(j.why.find(c.why_holds), std::string::npos) << c.command << ": " << j.why;
    }
  }
  // A line the rules allow that runs git is asked about when no root says where it runs.
  Permissions rootless = default_permissions(false);
  EXPECT_EQ(judge_shell_command(rootless, "git status").effect, kAsk);
  EXPECT_EQ(decide_permission(rootless, "git status"), kAllow);  // the rules alone
}

// A word the shell works out only when it runs is named, with what the shell does with it,
// so that a person and a model can tell what to write instead. The decision stays a question.
TEST(ShellJudgement, NamesTheWordTheShellWorksOut) {
  Permissions p = rooted_defaults();
  p.rules.push_back({"shell", "cat *", RuleEffect::kAllow});
  const struct {
    std::string command;
    std::vector<std::string> names;
  } cases[] = {
      {"cat ~/notes.txt",
       {"`cat ~/notes.txt` holds ~/notes.txt, whose ~ stands for a home folder",
        "which files it reaches"}},
      {"ls ~", {"holds ~, whose ~ stands for a home folder"}},
      {"ls a=~/x", {"holds a=~/x, whose ~"}},
      {"ls $HOME/.ssh", {"holds $HOME/.ssh, a variable"}},
      {"ls \"${X:-a}\"", {"holds ${X:-a}, a variable"}},
      {"git log $1", {"holds $1, a variable"}},
      {"ls $?", {"holds $?, a variable"}},
      {"ls $(pwd)", {"holds $(pwd), the output of a command"}},
      {"ls \"`pwd`\"", {"holds `pwd`, the output of a command"}},
      {"ls $((1+2))", {"holds $((1+2)), a sum"}},
      {"ls {a,b}", {"holds {a,b}, a list"}},
      {"ls [ab]", {"holds [ab], a pattern"}},
      {"ls $'a'", {"dash and bash read differently"}},
      // What no single word explains keeps the general sentence.
      {"xargs ls", {"holds a word the shell works out only when it runs"}},
  };
  for (const auto& c : cases) {
    const ShellJudgement j = judge_shell_rules(p, c.command);
    EXPECT_EQ(j.effect, kAsk) << c.command;
    for (const std::string& name : c.names)
      EXPECT_NE(j.why.find(name), std::string::npos) << c.command << ": " << j.why;
  }
  // Without a root an argument pattern cannot be matched: it is named as a pattern.
  const ShellJudgement rootless = judge_shell_rules(default_permissions(false), "ls *.md");
  EXPECT_EQ(rootless.effect, kAsk);
  EXPECT_NE(rootless.why.find("holds *.md, a pattern"), std::string::npos) << rootless.why;
}

// A rule that asks is named as the rule file writes it; where only the built-in rule for
// whatever no other rule decides matches, the piece no permission rule allows is named.
TEST(ShellJudgement, NamesTheRuleThatAsks) {
  Permissions p = rooted_defaults();
  append_rules(p, {{"shell", "git push *", RuleEffect::kAsk},
                   {"shell", "echo \"*", RuleEffect::kAsk},
                   {"mcp", "*", RuleEffect::kAsk}});
  const struct {
    std::string command;
    std::string why;
  } cases[] = {
      {"git push origin main",
       "the rule \"shell\": {\"git push *\": \"ask\"} asks before `git push origin main` runs"},
      {"ls && git push origin main",
       "the rule \"shell\": {\"git push *\": \"ask\"} asks before `git push origin main` runs"},
      {"echo '\"x'", "the rule \"shell\": {\"echo \\\"*\": \"ask\"} asks before `echo \"x` runs"},
      {"git diff --output=x",
       "the built-in rule \"shell\": {\"git diff *--output*\": \"ask\"} asks before `git diff "
       "--output=x` runs"},
      {"touch x", "no permission rule allows `touch x`"},
  };
  for (const auto& c : cases) {
    const ShellJudgement j = judge_shell_rules(p, c.command);
    EXPECT_EQ(j.effect, kAsk) << c.command;
    EXPECT_EQ(j.why, c.why) << c.command;
  }
  // A rule for every resource of an action is written as the action's effect alone.
  const PermissionRule* mcp = deciding_rule(p, "mcp", "server/tool");
  ASSERT_NE(mcp, nullptr);
  EXPECT_EQ(rule_as_written(*mcp), "\"mcp\": \"ask\"");
  // A person's rule that asks wins over the defaults; with none, the catch-all decides.
  PermissionRule shell_all{"shell", "*", RuleEffect::kAsk};
  EXPECT_EQ(rule_ask_reason(shell_all, "`ls` runs"),
            "the rule \"shell\": \"ask\" asks before `ls` runs");
}

// A line no permission rule allows names the piece no rule covers, and why a rule of the person's
// for the same program does not cover it, so that the person can write the rule that is missing.
TEST(ShellJudgement, NamesThePieceNoRuleCovers) {
  Permissions p = rooted_defaults();
  append_rules(p, {{"shell", "make *", RuleEffect::kAllow},
                   {"shell", "npm ci", RuleEffect::kAllow},
                   {"shell", "npm test", RuleEffect::kAllow},
                   {"shell", "git commit *", RuleEffect::kAllow},
                   {"shell", "cargo build *", RuleEffect::kAllow},
                   {"shell", "cargo test *", RuleEffect::kAllow},
                   {"shell", "cargo fmt", RuleEffect::kAllow},
                   {"shell", "cargo clippy", RuleEffect::kAllow},
                   {"shell", "cargo *", RuleEffect::kAsk}});
  const struct {
    std::string command;
    std::string why;
  } cases[] = {
      {"make",
       "no permission rule allows `make` alone: the rule \"shell\": {\"make *\": \"allow\"} needs "
       "an "
       "argument after it"},
      {"git commit",
       "no permission rule allows `git commit` alone: the rule \"shell\": {\"git commit *\": "
       "\"allow\"} "
       "needs an argument after it"},
      {"ls && make",
       "no permission rule allows `make` alone: the rule \"shell\": {\"make *\": \"allow\"} needs "
       "an "
       "argument after it, one of the commands of this line"},
      {"make test 2>&1 | tail -3",
       "no permission rule allows `tail -3`, one of the commands of this line"},
      {"npm run test",
       "no permission rule allows `npm run test` (the rules for npm allow `npm ci`, `npm test`)"},
      {"npm test && npm run lint",
       "no permission rule allows `npm run lint` (the rules for npm allow `npm ci`, `npm test`), "
       "one of the "
       "commands of this line"},
      {"touch x", "no permission rule allows `touch x`"},
      {"tail -3", "no permission rule allows `tail -3`"},
      // A person's rule that asks is named as it is.
      {"cargo run", "the rule \"shell\": {\"cargo *\": \"ask\"} asks before `cargo run` runs"},
  };
  for (const auto& c : cases) {
    const ShellJudgement j = judge_shell_rules(p, c.command);
    EXPECT_EQ(j.effect, kAsk) << c.command;
    EXPECT_EQ(j.why, c.why) << c.command;
  }
  // Many rules for the program are summed up after the first few.
  Permissions many = rooted_defaults();
  for (const char* pattern : {"go build *", "go test *", "go vet *", "go fmt *"})
    append_rules(many, {{"shell", pattern, RuleEffect::kAllow}});
  EXPECT_EQ(
      judge_shell_rules(many, "go run .").why,
      "no permission rule allows `go run .` (the rules for go allow `go build *`, `go test *`, "
      "`go vet *` and 1 more)");
  // The built-in rules are no person's: they are not listed as what the rules allow.
  EXPECT_EQ(judge_shell_rules(rooted_defaults(), "git push").why,
            "no permission rule allows `git push`");
}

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
  for (const ShellCase& c : cases)
    EXPECT_EQ(decide_permission(p, c.command), c.effect) << c.command;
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
      {"ls *.none", kAllow},    // no match: the word as written
      {"ls hidden/*", kAllow},  // ".env" is not matched
      {"ls hidden/.*", kAsk},   // a leading dot: "." and ".." in some shells
      {"ls opts/*", kAllow},    // the match reads "opts/-rf.cc"
      {"ls opts/*.cc", kAllow},
      {"ls linked/*", kAsk},  // a match is a link leading out
      {"ls etc/*", kAsk},     // the folder leads out
      {"ls /etc/*", kAsk},
      {"ls *", kAsk},        // "etc" leads out
      {"ls s*/x.cc", kAsk},  // a pattern in a folder part
      {"ls [ab].md", kAsk},
      {"pwd; ls *.md", kAllow},
      {"ls *.md | ls", kAllow},
      {"git status; ls *.md", kAllow},  // git status only reads
      {"ls *.md; git status", kAllow},
      {"sudo *.md", kDeny},
  };
  for (const ShellCase& c : cases)
    EXPECT_EQ(decide_permission(p, c.command), c.effect) << c.command;
  // Run in the workspace, a match that reads as an option asks.
  std::ofstream(root + "/-la") << "x";
  EXPECT_EQ(decide_permission(p, "ls *.md *a"), kAsk);
  // A program that may create files first, or beside the matching, leaves the names unknown;
  // one that runs after it does not.
  append_rules(p, {{"shell", "touch *", RuleEffect::kAllow},
                   {"shell", "wc *", RuleEffect::kAllow},
                   {"shell", "sort *", RuleEffect::kAllow}});
  const std::vector<ShellCase> writers = {
      {"touch c.md; ls *.md", kAsk},        {"ls *.md | touch c.md", kAsk},
      {"ls *.md & touch c.md", kAsk},       {"while ls *.md; do touch c.md; done", kAsk},
      {"ls *.md; touch c.md", kAllow},      {"ls *.md && touch c.md", kAllow},
      {"wc -l src/*.cc | sort -n", kAllow}, {"ls src/*.cc && git status", kAllow},
  };
  for (const ShellCase& c : writers)
    EXPECT_EQ(decide_permission(p, c.command), c.effect) << c.command;
  // Rules see the matched names.
  append_rules(p, {{"shell", "ls *b.md*", RuleEffect::kDeny}});
  EXPECT_EQ(decide_permission(p, "ls *.md"), kDeny);
}

// Long lines built to make the reader's work grow faster than the line is refused with the
// reason a short one of the same shape gets: a script the gate cannot read.
TEST(ShellDecision, ALongLineOfNestedScriptsIsRefused) {
  Permissions p = default_permissions(false);
  struct Row {
    std::string unit;
    std::string why;  // a part of the reason
  } rows[] = {
      {"(eval ${cfi;-$(d", "eval runs words the shell works out only when it runs"},
      {"find . -exec ", "commands inside commands"},
  };
  for (const Row& row : rows) {
    std::string line;
    while (line.size() < 65536) line += row.unit;
    const ShellJudgement judgement = judge_shell_rules(p, line);
    EXPECT_EQ(judgement.effect, RuleEffect::kDeny) << row.unit;
    EXPECT_NE(judgement.why.find(row.why), std::string::npos) << judgement.why;
  }
}

}  // namespace
}  // namespace velmora::perm
