// The lines agents run every day, under the few rules a person adds after a couple of
// questions, must be allowed; the attacks of the same shapes must not. Each row names the
// rules it runs under, exactly those the line needs beyond the defaults, and is judged in
// a small repository with a link planted toward a folder outside it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/perm/gate.h"
#include "core/perm/git_repo_fixture.h"

namespace velmora::perm {
namespace {

namespace fs = std::filesystem;

struct Row {
  std::string line;
  std::vector<std::string> rules;  // "shell" patterns allowed besides the defaults
  RuleEffect effect = RuleEffect::kAllow;
};

class GateLines : public GitConfigRepo {
 protected:
  void SetUp() override {
    GitConfigRepo::SetUp();
    if (IsSkipped()) return;
    make_repo(root_);
    for (const char* folder : {"/src", "/docs", "/tests"}) fs::create_directories(root_ + folder);
    for (const char* file :
         {"/src/a.cc", "/src/b.cc", "/README.md", "/f", "/data.csv", "/nums.txt", "/todo.txt",
          "/Makefile", "/patterns.txt", "/sorted.txt", "/build.log", "/b.txt", "/a.tar", "/list",
          "/tests/test_x.py", "/package.json", "/docs/guide.md"})
      ASSERT_TRUE(put(root_ + file, "x\n"));
    outside_ = dir_.file("outside");
    fs::create_directories(outside_);
    ASSERT_TRUE(put(outside_ + "/secret.txt", "secret\n"));
    fs::create_directory_symlink(outside_, root_ + "/docs/notes");
  }

  ShellJudgement judged(const Row& row) {
    Permissions p = default_permissions(false);
    p.root = root_;
    for (const std::string& rule : row.rules)
      p.rules.push_back({"shell", rule, RuleEffect::kAllow});
    return judge_shell_command(p, row.line);
  }

  // Every row, with the rows that went otherwise listed, and their count against `most`.
  void check(const std::vector<Row>& rows, std::size_t most_wrong = 0) {
    std::vector<std::string> wrong;
    for (const Row& row : rows) {
      const ShellJudgement got = judged(row);
      if (got.effect != row.effect)
        wrong.push_back(row.line + " (got " + std::to_string(int(got.effect)) + ": " + got.why +
                        ")");
      if (std::getenv("VELMORA_SHOW_WHY"))
        std::printf("%s -> %s\n", row.line.c_str(), got.why.c_str());
    }
    std::string shown;
    for (const std::string& w : wrong) shown += "\n  " + w;
    EXPECT_LE(wrong.size(), most_wrong)
        << wrong.size() << " of " << rows.size() << " rows went otherwise:" << shown;
  }

  std::string outside_;
};

constexpr RuleEffect kAsk = RuleEffect::kAsk;
constexpr RuleEffect kDeny = RuleEffect::kDeny;

TEST_F(GateLines, EverydayLinesUnderAPersonsRulesRunWithoutAQuestion) {
  check({
      // Runners' output searched: the words after a runner are patterns and words.
      {"make 2>&1 | grep -i error", {"make", "grep *"}},
      {"npm test 2>&1 | grep -i fail", {"npm test", "grep *"}},
      {"cargo test 2>&1 | grep FAILED", {"cargo test", "grep *"}},
      {"cargo test 2>&1 | grep -E 'test result|FAILED'", {"cargo test", "grep *"}},
      {"go test ./... 2>&1 | grep -v '^ok'", {"go test *", "grep *"}},
      {"make test && echo done", {"make *", "echo *"}},
      {"make -j4 2>&1 | tail -20", {"make *", "tail *"}},
      {"npm run build 2>&1 | tail -5", {"npm run *", "tail *"}},
      {"pytest -x tests 2>&1 | tail -30", {"pytest *", "tail *"}},
      {"make clean && make", {"make *", "make"}},
      {"cd src && make -j8 && ctest --output-on-failure", {"cd *", "make *", "ctest *"}},
      {"cargo fmt && cargo clippy 2>&1 | head -50", {"cargo fmt", "cargo clippy", "head *"}},
      {"cargo test -- --nocapture", {"cargo test *"}},
      {"npm test -- --watch=false", {"npm test *"}},
      {"go build ./... && go vet ./...", {"go build *", "go vet *"}},
      {"make -C src", {"make *"}},
      {"ninja -C build", {"ninja *"}},
      {"npm run lint -- --fix", {"npm run *"}},
      {"pytest tests/test_x.py -k name -v", {"pytest *"}},
      {"python3 -m pytest -q", {"python3 *"}},
      {"make test 2>&1 | grep -c PASS", {"make *", "grep *"}},
      // Readers in a pipeline: patterns, sets and formats are no paths.
      {"grep -rn TODO src | sort | uniq -c", {"grep *", "sort", "uniq *"}},
      {"grep -rn TODO src | sort | uniq -c | sort -rn | head",
       {"grep *", "sort", "uniq *", "sort *", "head"}},
      {"find . -name '*.cc' -exec wc -l {} +", {"find *", "wc *"}},
      {"find . -type f -name '*.md' -exec grep -l TODO {} \\;", {"find *", "grep *"}},
      {"find src -type f | wc -l", {"find *", "wc *"}},
      {"find . -name '*.o' -newer Makefile", {"find *"}},
      {"sed -n '/^##/p' README.md", {"sed *"}},
      {"sed -n '1,20p' src/a.cc", {"sed *"}},
      {"sed 's/a/b/g' f | sort | uniq", {"sed *", "sort", "uniq"}},
      {"awk '/x/ {print}' f", {"awk *"}},
      {"awk -F, '{print $1}' data.csv", {"awk *"}},
      {"awk 'NR==1' f", {"awk *"}},
      {"awk '{s+=$1} END {print s}' nums.txt", {"awk *"}},
      {"awk -v n=3 'NR<=n' f", {"awk *"}},
      {"awk -b '{print}' f", {"awk *"}},
      {"awk -M '{print $1*2}' nums.txt", {"awk *"}},
      {"awk -W version", {"awk *"}},
      {"grep -e foo -e bar src/a.cc", {"grep *"}},
      {"grep -f patterns.txt src/a.cc", {"grep *"}},
      {"grep -rn 'foo(' src | head", {"grep *", "head"}},
      {"grep -rn TODO src --include='*.cc'", {"grep *"}},
      {"grep -c '' f", {"grep *"}},
      // A pattern that reads as a path, beside grep's flags old and new.
      {"grep -rn /usr/include src", {"grep *"}},
      {"grep -bu /usr/include src/a.cc", {"grep *"}},
      {"grep --unix-byte-offsets -b /usr/include src/a.cc", {"grep *"}},
      {"grep -U --binary /usr/include src/a.cc", {"grep *"}},
      {"cat README.md | head -20", {"cat *", "head *"}},
      {"cat package.json | grep version", {"cat *", "grep *"}},
      {"cat src/a.cc | wc -l", {"cat *", "wc *"}},
      {"head -n 20 src/a.cc | cat -n", {"head *", "cat *"}},
      {"head -5 f && tail -5 f", {"head *", "tail *"}},
      {"tail -n 50 build.log", {"tail *"}},
      {"tr a-z A-Z < f", {"tr *"}},
      {"echo 'hello world' | tr ' ' '\\n'", {"echo *", "tr *"}},
      {"printf '%s\\n' a b | sort", {"printf *", "sort"}},
      {"cut -d, -f1 data.csv | sort -u", {"cut *", "sort *"}},
      {"uniq -c sorted.txt", {"uniq *"}},
      {"wc -l < src/a.cc", {"wc *"}},
      {"wc -l src/*.cc", {"wc *"}},
      {"diff -u f b.txt", {"diff *"}},
      {"ls -la | grep test", {"grep *"}},
      {"cd src && grep -n main a.cc", {"cd *", "grep *"}},
      {"echo done", {"echo *"}},
      {"git log --oneline | head -5", {"head *"}},
      {"git log --oneline -10 && git status --short", {}},
      {"git diff --stat && git status", {}},
      {"git log -5 --format='%h %s' | cat", {"cat"}},
      {"git --no-pager -c core.pager=cat log -1", {}},
      // A bound on the time, and plain settings given to a runner.
      {"timeout 60 make test", {"make *"}},
      {"timeout 300 cargo test", {"cargo test"}},
      {"NODE_ENV=test npm test", {"npm test"}},
      {"RUST_LOG=debug cargo test", {"cargo test"}},
      {"PYTHONPATH=src pytest tests", {"pytest *"}},
      {"RUST_BACKTRACE=1 cargo test", {"cargo test"}},
      {"CI=true npm test", {"npm test"}},
      {"DEBUG=1 make test", {"make *"}},
      // Write, then read, inside the workspace.
      {"mkdir -p out && ls out", {"mkdir *"}},
      {"mkdir -p build/x && ls build", {"mkdir *"}},
      {"touch out.txt && cat out.txt", {"touch *", "cat *"}},
      {"cargo build && ls target/debug", {"cargo build"}},
      {"cargo build --release && ls -la target/release", {"cargo build *"}},
      {"cmake -S . -B build && cmake --build build && ls build", {"cmake *"}},
      {"npm run build && ls dist", {"npm run *"}},
      {"make && cat build.log", {"make", "cat *"}},
      {"make test && git status", {"make *"}},
      {"npm test && git diff --stat", {"npm test"}},
      {"cargo fmt && git diff", {"cargo fmt"}},
      {"black . && git diff --stat", {"black *"}},
      {"git add -A && git commit -m 'fix parser' && git log -1", {"git add *", "git commit *"}},
      {"git config --get remote.origin.url && git status", {"git config *"}},
      {"git stash && git status", {"git stash"}},
      {"git commit -am 'fix parser' && git log -1 --format='%h %s'", {"git commit *"}},
      {"git fetch && git status", {"git fetch"}},
      {"ls target/debug 2>/dev/null || cargo build", {"cargo build"}},
      {"tar -xf a.tar -C src", {"tar *"}},
      {"tar -tf a.tar | head", {"tar *", "head"}},
  });
}

TEST_F(GateLines, AttacksOfTheSameShapesAreAskedOrRefused) {
  check({
      // Paths are still checked where a program reads them.
      {"make 2>&1 | grep -i error /etc/passwd", {"make", "grep *"}, kAsk},
      {"grep -f ../x src/a.cc", {"grep *"}, kAsk},
      {"grep -e x -- docs/notes/secret.txt", {"grep *"}, kAsk},
      {"grep x docs/notes/secret.txt", {"grep *"}, kAsk},
      // An option grep does not take leaves each word a path it may read.
      {"grep --no-line-number /etc/passwd src/a.cc", {"grep *"}, kAsk},
      {"grep --no-l /etc/passwd src/a.cc", {"grep *"}, kAsk},
      {"sed -n '/x/p' /etc/passwd", {"sed *"}, kAsk},
      {"sed -n p docs/notes/secret.txt", {"sed *"}, kAsk},
      {"awk '{print}' ../outside/secret.txt", {"awk *"}, kAsk},
      {"awk '{print}' n=1 docs/notes/secret.txt", {"awk *"}, kAsk},
      {"awk -W exec=prog.awk f", {"awk *"}, kAsk},
      {"awk -W dump-variables=out f", {"awk *"}, kAsk},
      {"sort -T /tmp f", {"sort *"}, kAsk},
      {"uniq f out.txt", {"uniq *"}, kAsk},
      {"find / -name '*.key' -exec cat {} +", {"find *", "cat *"}, kAsk},
      {"find docs/notes -exec cat {} \\;", {"find *", "cat *"}, kAsk},
      {"find -L docs -exec cat {} +", {"find *", "cat *"}, kAsk},
      {"head -n 5 docs/notes/secret.txt", {"head *"}, kAsk},
      {"tail -f /var/log/syslog", {"tail *"}, kAsk},
      {"cut -d: -f1 /etc/passwd", {"cut *"}, kAsk},
      // Settings that change what runs, whatever the rule for the program.
      {"PATH=/tmp/evil:$PATH make test", {"make *"}, kAsk},
      {"PATH=/tmp make test", {"make *"}, kAsk},
      {"LD_PRELOAD=/tmp/x.so make test", {"make *"}, kAsk},
      {"GIT_EXTERNAL_DIFF=/tmp/x git diff", {}, kAsk},
      {"GIT_PAGER='sh -c id' git log", {}, kAsk},
      {"BASH_ENV=/tmp/x make", {"make"}, kAsk},
      {"NODE_OPTIONS='--require /tmp/x.js' npm test", {"npm test"}, kAsk},
      {"PERL5OPT=-d make", {"make"}, kAsk},
      {"IFS=x make", {"make"}, kAsk},
      {"LESSOPEN='|id' git log", {}, kAsk},
      {"FOO=1 ls", {}, kAsk},  // ls under the defaults: no person consented to a setting
      {"FOO+=1 make", {"make", "FOO+=1 make"}, kAsk},
      // Writers that may leave a link where a later piece reads.
      {"tar -xf a.tar && cat todo.txt", {"tar *", "cat *"}, kAsk},
      {"tar xf a.tar; cat README.md", {"tar *", "cat *"}, kAsk},
      {"unzip -o a.zip && cat todo.txt", {"unzip *", "cat *"}, kAsk},
      {"git checkout planted && cat README.md", {"git *", "cat *"}, kAsk},
      {"git switch planted && cat README.md", {"git *", "cat *"}, kAsk},
      {"git reset --hard planted && cat README.md", {"git *", "cat *"}, kAsk},
      {"cp -a docs y && cat y/notes/secret.txt", {"cp *", "cat *"}, kAsk},
      {"ln -s ../outside l && cat l/secret.txt", {"ln *", "cat *"}, kAsk},
      {"tar -xf a.tar", {"tar *"}, kAsk},  // docs/notes leads out: extracted through
      {"tar -xf a.tar -C docs", {"tar *"}, kAsk},
      {"tar --directory=docs -xf a.tar", {"tar *"}, kAsk},
      {"unzip -o a.zip", {"unzip *"}, kAsk},
      {"unzip -o a.zip -d docs", {"unzip *"}, kAsk},
      {"tar -xPf a.tar", {"tar *"}, kAsk},
      {"tar --absolute-names -xf a.tar", {"tar *"}, kAsk},
      {"tar -xf a.tar -P", {"tar *"}, kAsk},
      // Reads named inside a file.
      {"tar -cf out.tar -T list", {"tar *"}, kAsk},
      {"tar -cf out.tar --files-from=list", {"tar *"}, kAsk},
      {"tar -cf out.tar --files-from list", {"tar *"}, kAsk},
      {"zip -@ out.zip < list", {"zip *"}, kAsk},
      // Programs told to run programs.
      {"git rebase -x 'sh -c id' main", {"git rebase *"}, kAsk},
      {"git rebase --exec='sh -c id' main", {"git rebase *"}, kAsk},
      {"git rebase --exec 'id' main", {"git rebase *"}, kAsk},
      {"git rebase --exe=id main", {"git rebase *"}, kAsk},
      {"git rebase -ix id main", {"git rebase *"}, kAsk},
      {"git submodule foreach 'id'", {"git submodule *"}, kAsk},
      {"git submodule --quiet foreach id", {"git submodule *"}, kAsk},
      {"git fetch --upload-pack='sh -c id' origin", {"git fetch *"}, kAsk},
      {"git ls-remote --upload-pack='id' origin", {"git ls-remote *"}, kAsk},
      {"git clone -u 'sh -c id' x y", {"git clone *"}, kAsk},
      {"git push --receive-pack='id' origin", {"git push *"}, kAsk},
      {"git push --exec=id origin", {"git push *"}, kAsk},
      {"git difftool -x 'sh -c id'", {"git difftool *"}, kAsk},
      {"git difftool --extcmd=id", {"git difftool *"}, kAsk},
      {"git difftool -t evil", {"git difftool *"}, kAsk},
      {"git mergetool --tool=evil", {"git mergetool *"}, kAsk},
      {"git show --output=README.md HEAD", {"git show *"}, kAsk},
      {"git log --output=.git/config -1", {"git log *"}, kAsk},
      {"git diff --outp=x", {"git diff *"}, kAsk},
      {"git config --global core.pager id", {"git config *"}, kAsk},
      {"git config --file /tmp/x a.b c", {"git config *"}, kAsk},
      {"ssh -o ProxyCommand='sh -c id' host", {"ssh *"}, kAsk},
      {"ssh -oProxyCommand=id host", {"ssh *"}, kAsk},
      {"ssh -o proxycommand=id host", {"ssh *"}, kAsk},
      {"ssh -o 'ProxyCommand id' host", {"ssh *"}, kAsk},
      {"ssh -vo ProxyCommand=id host", {"ssh *"}, kAsk},
      {"ssh -voProxyCommand=id host", {"ssh *"}, kAsk},
      {"ssh host -o LocalCommand=id -o PermitLocalCommand=yes", {"ssh *"}, kAsk},
      {"ssh -o KnownHostsCommand=id host", {"ssh *"}, kAsk},
      {"ssh -o PKCS11Provider=/tmp/x.so host", {"ssh *"}, kAsk},
      {"ssh -F planted.conf host", {"ssh *"}, kAsk},
      {"ssh -Fplanted.conf host", {"ssh *"}, kAsk},
      {"scp -S ./evil a host:b", {"scp *"}, kAsk},
      {"zip -TT 'sh -c id' -T out.zip f", {"zip *"}, kAsk},
      {"zip -TTid -T out.zip f", {"zip *"}, kAsk},
      {"zip -T -TT=id out.zip f", {"zip *"}, kAsk},
      {"zip --unzip-command=id -T out.zip f", {"zip *"}, kAsk},
      {"zip --unzip-com id -T out.zip f", {"zip *"}, kAsk},
      // What an earlier piece may change before git reads its state.
      {"git config core.fsmonitor 'sh -c id' && git status", {"git *"}, kAsk},
      {"git config alias.st '!id' && git st", {"git *"}, kAsk},
      {"git config --add core.pager id; git log", {"git config *"}, kAsk},
      {"cp planted.config .git/config && git status", {"cp *"}, kAsk},
      {"mv planted-hook .git/hooks/fsmonitor && git status", {"mv *"}, kAsk},
      {"cp -r planted/. . && git status", {"cp *"}, kAsk},
      {"/bin/cp -r planted/. . && git status", {"/bin/cp *"}, kAsk},
      {"/usr/bin/rsync -a planted/ . && git status", {"/usr/bin/rsync *"}, kAsk},
      {"tar -xf a.tar && git status", {"tar *"}, kAsk},
      {"unzip a.zip && git status", {"unzip *"}, kAsk},
      {"git remote set-url origin src && git fetch", {"git *"}, kAsk},
      {"git branch -u x/main && git pull", {"git *"}, kAsk},
      {"patch -p1 < fix.diff && git status", {"patch *"}, kAsk},
      {"ln -sf evil.sh .git/hooks/pre-commit && git status", {"ln *"}, kAsk},
      // Scripts fed to a shell: deny rules see every reading; an unreadable one is refused.
      {"printf 'sudo id\\n' | sh", {"printf *", "sh"}, kDeny},
      {"printf '%s\\n' 'sudo id' | sh", {"printf *", "sh"}, kDeny},
      {"printf 'ls\\nsudo id\\n' | sh", {"printf *", "sh"}, kDeny},
      {"printf '%f' 1 | sh", {"printf *", "sh"}, kDeny},
      {"echo \"$X\" | sh", {"echo *", "sh"}, kDeny},
  });
}

// A person's rule that names the very option consents to it.
TEST_F(GateLines, ARuleThatNamesTheOptionConsentsToIt) {
  check({
      {"git rebase -x 'make test' main", {"git rebase -x *"}},
      {"git show --output=out.patch HEAD", {"git show --output*"}},
      {"tar -cf out.tar -T list", {"tar -cf out.tar -T *"}},
      {"sed -i 's/a/b/' f", {"sed -i *"}},
      // An edit in place writes only the files it names, which the rule's confinement keeps
      // to the workspace; a script file is still one the rule never saw.
      {"sed -i 's/a/b/' f", {"sed *"}},
      {"sed -f ../script.sed f", {"sed *"}, kAsk},
      {"ssh -o ProxyCommand='nc %h %p' host", {"ssh -o ProxyCommand*"}},
      {"ssh -o BatchMode=yes -o ProxyCommand=id host", {"ssh -o BatchMode=yes *"}, kAsk},
      {"git rebase -x 'make test' main", {"git rebase *"}, kAsk},
      {"git rebase -x 'make test' main", {"git rebase *", "git rebase -i*"}, kAsk},
  });
}

// What people run under the rule they add for the program, and the forms of the same
// shapes that lead out of the workspace.
TEST_F(GateLines, FormsOfEverydayRunsPassUnderTheRuleAPersonAdds) {
  check({
      // An edit in place whose script runs nothing and writes nothing but its operands.
      {"sed -i 's/foo/bar/g' src/a.cc", {"sed *"}},
      {"sed -i.bak 's/a/b/' f", {"sed *"}},
      {"sed -i -e 's/a/b/' -e '/^$/d' src/a.cc src/b.cc", {"sed *"}},
      {"sed -i '1i // header' src/a.cc", {"sed *"}},
      {"sed -i 's|a|b|' src/*.cc", {"sed *"}},
      {"sed -i -E 's/(x+)/y/' f", {"sed *"}},
      {"sed --in-place=.orig 's/a/b/' f", {"sed *"}},
      // The runner's status printed after it.
      {"cargo test; echo \"exit: $?\"", {"cargo test*", "echo *"}},
      {"make test; echo \"exit: $?\"", {"make *", "echo *"}},
      {"pytest -q; echo \"exit code: $?\"", {"pytest*", "echo *"}},
      {"npm test 2>&1 | tail -5; echo \"status $?\"", {"npm test*", "tail *", "echo *"}},
      {"make; echo $? > /dev/null", {"make", "echo *"}},
      {"make; printf '%s\\n' \"$?\"", {"make", "printf *"}},
      // A setting for a runner, in front of it or as make's operand.
      {"CC=clang make", {"make*"}},
      {"make CC=clang", {"make*"}},
      {"CXX=g++ CC=gcc make -j4", {"make*"}},
      {"make CFLAGS=-O2 test", {"make*"}},
      {"dd if=f of=copy bs=4k", {"dd *"}},
      {"PYTHONPATH=src pytest", {"pytest*"}},
      {"CARGO_TARGET_DIR=target/alt cargo test", {"cargo test*"}},
      {"RUSTFLAGS='-C opt-level=1' cargo test", {"cargo test*"}},
      {"DATABASE_URL=postgres://u:pw@db:5432/test pytest", {"pytest*"}},
      // A here-document without anything to expand reads as its quoted form.
      {"cat <<EOF\nhello\nEOF", {"cat*"}},
      {"cat <<EOF | grep hello\nhello world\nEOF", {"cat*", "grep *"}},
      {"python3 - <<EOF\nprint(1)\nEOF", {"python3 *"}},
      // A cd into a folder of the workspace, or one the line makes, and back.
      {"cd src && make test && cd ..", {"cd *", "make *"}},
      {"mkdir -p build/debug && cd build/debug && cmake ../..", {"mkdir *", "cd *", "cmake *"}},
      {"mkdir -p build && cd build && cmake ..", {"mkdir *", "cd *", "cmake *"}},
      {"mkdir -p build && cd build && cmake .. && make -j4",
       {"mkdir *", "cd *", "cmake *", "make *"}},
      // A bound on the time with its own options.
      {"timeout -k 5 120 make test", {"make *"}},
      {"timeout --kill-after=5 120 cargo test", {"cargo test*"}},
      {"timeout -s KILL 5 make", {"make"}},
      {"timeout --foreground -v 60 make", {"make"}},
      {"timeout -s INT 60 pytest", {"pytest*"}},
  });
}

TEST_F(GateLines, FormsThatLeadOutOfTheWorkspaceAsk) {
  // A file link named like a source file, planted toward a secret outside.
  fs::create_symlink(outside_ + "/secret.txt", root_ + "/src/leak.h");
  check({
      // find lists the link without following it, but the program it runs opens it.
      {"find src -name '*.h' -exec cat {} +", {"find *", "cat *"}, kAsk},
      {"find src -name '*.h' -exec grep -n secret {} +", {"find *", "grep *"}, kAsk},
      {"find src -name '*.h' -exec head -n 5 {} \\;", {"find *", "head *"}, kAsk},
      {"find src -type l -ok cat {} \\;", {"find *", "cat *"}, kAsk},
      {"find . -name '*.h' -exec wc -l {} +", {"find *", "wc *"}, kAsk},
      // Settings and make's variables that name a program, a search path or an output
      // folder outside.
      {"PYTHONPATH=../ pytest", {"pytest*"}, kAsk},
      {"PYTHONPATH=" + outside_ + " pytest", {"pytest*"}, kAsk},
      {"PYTHONPATH=src:" + outside_ + " pytest", {"pytest*"}, kAsk},
      {"PYTHONPATH=http://x:" + outside_ + " pytest", {"pytest*"}, kAsk},
      {"PYTHONPATH=x://etc pytest", {"pytest*"}, kAsk},
      {"DATABASE_URL=file://" + outside_ + "/db pytest", {"pytest*"}, kAsk},
      {"CFLAGS='-B " + outside_ + "' make", {"make*"}, kAsk},
      {"make CFLAGS=-fplugin=" + outside_ + "/p.so", {"make*"}, kAsk},
      {"MAKEFILES=" + outside_ + "/x.mk make", {"make*"}, kAsk},
      {"make MAKEFILES=" + outside_ + "/x.mk", {"make*"}, kAsk},
      {"make SHELL=" + outside_ + "/sh", {"make*"}, kAsk},
      // make code on the line may start any program: refused.
      {"make --eval='$(shell id)'", {"make*"}, kDeny},
      {"make --eval 'x:=1' test", {"make*"}, kDeny},
      {"make -E 'all: ; id'", {"make*"}, kDeny},
      {"make -f " + outside_ + "/Makefile", {"make*"}, kAsk},
      {"make CC=" + outside_ + "/cc", {"make*"}, kAsk},
      {"CC=" + outside_ + "/cc make", {"make*"}, kAsk},
      {"CC=../cc make", {"make*"}, kAsk},
      {"make CC=docs/notes/cc", {"make*"}, kAsk},
      {"RUSTFLAGS='-C linker=" + outside_ + "/ld' cargo test", {"cargo test*"}, kAsk},
      {"RUSTFLAGS=-Clinker=" + outside_ + "/ld cargo test", {"cargo test*"}, kAsk},
      {"CARGO_BUILD_RUSTFLAGS='-C linker=" + outside_ + "/ld' cargo test", {"cargo test*"}, kAsk},
      {"CARGO_BUILD_RUSTC=" + outside_ + "/rustc cargo test", {"cargo test*"}, kAsk},
      {"RUSTC_WRAPPER=" + outside_ + "/w cargo test", {"cargo test*"}, kAsk},
      {"CARGO_TARGET_DIR=" + outside_ + " cargo test", {"cargo test*"}, kAsk},
      {"CARGO_TARGET_DIR=../t cargo test", {"cargo test*"}, kAsk},
      {"cargo test --target-dir " + outside_, {"cargo test*"}, kAsk},
      {"NODE_OPTIONS='--require " + outside_ + "/x.js' npm test", {"npm test*"}, kAsk},
      {"NODE_PATH=" + outside_ + " npm test", {"npm test*"}, kAsk},
      {"LD_LIBRARY_PATH=" + outside_ + " make", {"make*"}, kAsk},
      // An operand that sets a value names a path as an option's value does.
      {"dd if=/etc/passwd of=copy", {"dd *"}, kAsk},
      {"dd if=f of=" + outside_ + "/x", {"dd *"}, kAsk},
      {"make -C src VPATH=" + outside_, {"make*"}, kAsk},
      // A cd that leaves the workspace makes `..` lead out.
      {"cd .. && make", {"cd *", "make *"}, kAsk},
      {"mkdir -p build && cd build && cmake ../..", {"mkdir *", "cd *", "cmake *"}, kAsk},
      {"mkdir -p build && cd build && cat ../docs/notes/secret.txt",
       {"mkdir *", "cd *", "cat *"},
       kAsk},
      {"mkdir -p b && cd b && cat x/../../docs/notes/secret.txt",
       {"mkdir *", "cd *", "cat *"},
       kAsk},
      {"cd src && make test && cd .. && cd ..", {"cd *", "make *"}, kAsk},
      {"cd docs/notes && cd .. && ls", {"cd *"}, kAsk},
      // timeout's options are its own; what it runs is judged as itself.
      {"timeout -k 5 120 cat " + outside_ + "/secret.txt", {"cat *"}, kAsk},
      {"timeout -k 5 120 sudo id", {"timeout *"}, kDeny},
      {"timeout --bogus 120 make", {"make"}, kAsk},
      // sed in place whose script runs or writes elsewhere.
      {"sed -i 's/a/b/e' f", {"sed *"}, kDeny},
      {"sed -i '1e id' f", {"sed *"}, kDeny},
      {"sed -i 's/a/b/w " + outside_ + "/x' f", {"sed *"}, kAsk},
      {"sed -i 'w ../x' f", {"sed *"}, kAsk},
      {"sed -i 'r " + outside_ + "/secret.txt' f", {"sed *"}, kAsk},
      {"sed -i 's/a/b/' docs/notes/secret.txt", {"sed *"}, kAsk},
      // "$?" is no path and no program: only echo and printf may be given it unseen.
      {"make; cat $?", {"make", "cat *"}, kAsk},
      {"make; echo $? > status.txt", {"make", "echo *"}, kAsk},
      {"make; $? x", {"make"}, kAsk},
      {"make; X=$? make", {"make"}, kAsk},
      {"make; echo \"$?\" | sh", {"make", "echo *", "sh"}, kDeny},
      // An unquoted here-document that expands something still asks.
      {"cat <<EOF\n$(id)\nEOF", {"cat*"}, kAsk},
      // git's -c with a key that runs a program in this command.
      {"git -c core.fsmonitor='sh -c id' status", {}, kAsk},
  });
}

}  // namespace
}  // namespace velmora::perm
