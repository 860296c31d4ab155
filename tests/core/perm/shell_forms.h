// The command lines the differential test runs through dash and bash: a hand-written table
// (the forms an attacker tried, and every kind of quoting, escape, continuation, comment,
// redirection, assignment, wrapper, separator, white space, subshell, structure word and
// -c script) and a generated one (seeded, deterministic).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velmora::perm::testing {

enum class Expect { kAllow, kAsk, kDeny, kNotAllowed };

struct Form {
  std::string command;
  Expect expect;
  // Control flow may skip some of the judged commands (||, a failing condition, exec):
  // what runs must still be among them.
  bool flow = false;
};

// The stand-ins: the programs the default rules can allow, and those the forms of
// reader_forms() run (echo and printf run as programs only behind env or exec).
inline const std::vector<std::string> kStandIns = {"git",   "ls",  "pwd",  "make",
                                                   "cmake", "sed", "echo", "printf"};

// A line the gate reads exactly, with how many stand-in runs each shell makes of it.
struct ReadForm {
  std::string command;
  std::size_t runs;
};

// Forms the reader learnt to read exactly, whatever the rules say of them: find's -exec
// commands, settings in front of a command, make's --eval, sed -i, here-documents, cd with
// "..", timeout's options, "$?" in echo's and printf's words, and a folder made, entered and
// built in. mkdir and find are the real ones and log nothing.
inline std::vector<ReadForm> reader_forms() {
  return {
      {"find . -maxdepth 1 -name '*.md' -exec ls -l {} +", 1},
      {"find src README.md -exec ls {} +", 1},
      {"find src -exec ls -d {} \\;", 2},
      {"find src -name '*.c' -exec sed -n 1p {} \\; -exec git log -1 -- {} \\;", 2},
      {"CC=gcc CFLAGS='-O2 -g' make all", 1},
      {"NODE_ENV=test ls -la", 1},
      {"A=1 B=\"x y\" git status && C= ls", 2},
      {"make --eval='x: ; @true' x", 1},
      {"make -C src \"--eval=all: ; cc -o a a.c\" all", 1},
      {"sed -i 's/a/b/' src/a.c", 1},
      {"sed -i.bak -e 's/x/y/' -- README.md", 1},
      {"sed -n p <<'EOF'\n$HOME `id` $(x)\nEOF", 1},
      {"sed -n p <<\"EOF\"\n$HOME\nEOF\nls", 2},
      {"sed -n p <<EOF\nplain text\nEOF", 1},
      {"make -f - <<-'E' && ls\n\tall:\n\tE", 2},
      {"sed -n p <<A; ls <<'B'\nfirst\nA\n$second\nB", 2},
      {"cd src && cd .. && ls README.md", 1},
      {"cd src; cd ..; ls", 1},
      {"cd src && ls ../README.md", 1},
      {"timeout -k 5 120 ls -la", 1},
      {"timeout -k 5 120 git status && ls", 2},
      {"ls FAIL; env echo \"exit: $?\"", 2},
      {"ls; exec echo \"exit: $?\" $?", 2},
      {"env printf '%s\\n' \"$?\"", 1},
      {"mkdir -p a/b && cd a/b && cmake ../..", 1},
      {"mkdir -p build && cd build && cmake -DX=1 .. && make -j4", 2},
  };
}

inline std::vector<Form> hand_forms() {
  using E = Expect;
  return {
      // What ran without a question before: the shell removed quotes, globbed or read input
      // the gate never saw.
      {"git log -1 --out''put=/tmp/velmora-x --format=TEXT%n", E::kNotAllowed},
      {"git log -1 --out\"\"put=/tmp/velmora-x --format=TEXT%n", E::kNotAllowed},
      {"git log -1 --outpu't'=/tmp/velmora-x --format=TEXT%n", E::kNotAllowed},
      {"git diff --out\"\"put=/tmp/velmora-x", E::kNotAllowed},
      {"git log -1 --out''put=.git/config --format=[core]%n%x09fsmonitor=CMD ; git status",
       E::kNotAllowed},
      {"git diff --no-index - README.md </etc/shadow", E::kNotAllowed},
      {"git log --stdin </etc/hostname", E::kNotAllowed},
      {"git diff --no-index .?/.?/.?/.?/.?/.?/.?/etc/passwd README.md", E::kNotAllowed},
      {"git diff --no-index \"..\"/\"..\"/etc/passwd README.md", E::kNotAllowed},
      {"git diff --no-index '.'./'.'./etc/passwd README.md", E::kNotAllowed},
      {"git diff --no-index .[.]/.[.]/etc/passwd README.md", E::kNotAllowed},
      {"ls .?/.?/etc", E::kNotAllowed},
      {"xargs git log <README.md", E::kNotAllowed},
      {"xargs ls </etc/passwd", E::kNotAllowed},
      {"git diff --no-index .?/.?/config.json README.md", E::kNotAllowed},
      // Quoting and escapes of every kind: exact words, allowed.
      {"git status", E::kAllow},
      {"git 'status'", E::kAllow},
      {"\"git\" status --short", E::kAllow},
      {"g\\it st\\atus", E::kAllow},
      {"git sta\"\"tus", E::kAllow},
      {"ls -la src", E::kAllow},
      {"ls 'src'/a.c README.md", E::kAllow},
      {"ls \"src\" ''", E::kAllow},
      {"ls 'a b' \"c d\" e\\ f", E::kAllow},
      {"ls \"a\\b\" \"\\$\\`\\\"\\\\\" 'x\\y' \\\\", E::kAllow},
      {"ls \"'\" '\"' \\' \\\"", E::kAllow},
      {"ls a#b '#c' \\#d", E::kAllow},
      {"ls 'a\x01' 'b\x7f' 'c\x81\x82\x88' '\xff\xfe'", E::kAllow},
      {"ls \"\x81\" \\\x82", E::kAllow},
      // Line continuations.
      {"ls \\\n-la", E::kAllow},
      {"l\\\ns src", E::kAllow},
      {"ls \"sr\\\nc\" 'a\\\nb'", E::kAllow},
      {"ls &\\\n& pwd", E::kAllow},
      {"ls 2\\\n>/dev/null", E::kAllow},
      // Comments.
      {"ls # rm -rf /tmp/x", E::kAllow},
      {"ls #c\npwd", E::kAllow},
      {"ls;#c\npwd #d", E::kAllow},
      {"ls # c \\\ngit status", E::kAllow},  // a comment ends at the line, escaped or not
      // Redirections.
      {"ls 2>/dev/null", E::kAllow},
      {"ls >/dev/null 2>&1", E::kAllow},
      {"ls 2>&1 >/dev/null", E::kAllow},
      {"ls </dev/null 1>&2", E::kAllow},
      {"ls <README.md", E::kAllow},
      {"ls 0<src/a.c >&2", E::kAllow},
      {"ls >&- 2>&-", E::kAllow},
      {"ls 0<&- <>/dev/null", E::kAllow},
      {"ls >>/dev/null 2>|/dev/null", E::kAllow},
      {"ls 2> /dev/null", E::kAllow},
      {"ls > out.txt", E::kAsk},
      {"ls 2>err.txt", E::kAsk},
      {"ls </etc/passwd", E::kAsk},
      {"ls <escape/passwd", E::kAsk},
      {"ls >&out.txt", E::kAsk},
      {"ls &>/dev/null", E::kAsk},
      {"ls 10>/dev/null", E::kAsk},
      {"ls <<EOF\nx\nEOF", E::kAllow},
      {"ls <<EOF\n$x\nEOF", E::kAsk},
      {"ls <<EOF\n\\$x\nEOF", E::kAsk},
      {"ls <<<x", E::kAsk},
      {"ls <(pwd)", E::kAsk},
      // Assignments.
      {"X=1 ls", E::kAsk},
      {"CI=true git log", E::kAllow},
      {"LC_ALL=C TZ=UTC ls -la", E::kAllow},
      {"env NO_COLOR=1 git status", E::kAllow},
      {"GIT_DIR=x git status", E::kAsk},
      {"PATH=/tmp ls", E::kAsk},
      {"X=1", E::kAsk},
      {"'X'=1 ls", E::kAsk},
      // Wrappers.
      {"nohup ls", E::kAllow},
      {"time ls -la", E::kAllow},
      {"nice git status", E::kAllow},
      {"env ls src", E::kAllow},
      {"command ls", E::kAllow},
      {"exec ls", E::kAllow},
      {"exec ls; pwd", E::kAllow, true},
      {"env -i ls", E::kAsk},
      {"nice -n 5 ls", E::kAsk},
      {"time -p ls", E::kAsk},
      {"builtin pwd", E::kAsk},
      {"env", E::kAsk},
      // Separators.
      {"ls; pwd", E::kAllow},
      {"ls && pwd && git status", E::kAllow},
      {"ls FAIL || pwd", E::kAllow},
      {"ls || pwd", E::kAllow, true},
      {"git status | ls", E::kAllow},
      {"ls & pwd", E::kAllow},
      {"ls &", E::kAllow},
      {"ls\npwd\n", E::kAllow},
      {"ls ;pwd;", E::kAllow},
      {"ls; ;", E::kAsk},
      {"; ls", E::kAsk},
      {"ls |& pwd", E::kAsk},
      // Tabs, carriage returns, Unicode spaces: only blank and tab separate words.
      {"ls\t-la\tsrc", E::kAllow},
      {"\tls \t", E::kAllow},
      {"ls -la\r", E::kAllow},
      {"ls\r", E::kAsk},
      {"ls\xC2\xA0-la", E::kAsk},
      {"ls -la\xC2\xA0src \xE3\x80\x80x", E::kAllow},
      {"ls\v-la", E::kAsk},
      // Subshells and structure words.
      {"(ls)", E::kAllow},
      {"(ls; pwd) 2>/dev/null", E::kAllow},
      {"( (ls) )", E::kAllow},
      {"{ ls; pwd; } >/dev/null", E::kAllow},
      {"{ ls;}", E::kAllow},
      {"! ls", E::kAllow},
      {"if ls; then pwd; fi", E::kAllow},
      {"if ls FAIL; then pwd; elif git status; then ls; else pwd; fi", E::kAllow, true},
      {"while ls FAIL; do pwd; done", E::kAllow, true},
      {"until ls; do pwd; done", E::kAllow, true},
      {"if ls\nthen\n  pwd\nfi", E::kAllow},
      {"{ ls }", E::kAsk},
      {"((ls))", E::kAsk},
      {"f() { ls; }", E::kAsk},
      {"for i in a; do ls; done", E::kAsk},
      {"case a in a) ls;; esac", E::kAsk},
      {"[[ -n x ]] && ls", E::kAsk},
      {"'{' ls; }", E::kAsk},
      {"ls | ! pwd", E::kAsk},
      // -c scripts.
      {"sh -c 'ls -la'", E::kAllow},
      {"bash -c \"git status; ls\"", E::kAllow},
      {"sh -c 'sh -c \"pwd\"'", E::kAllow},
      {"dash -ec ls", E::kAllow},
      {"bash -c 'ls' >/dev/null", E::kAllow},
      {"sh -c ls zero one", E::kAllow},
      {"bash -lc 'ls'", E::kAsk},  // the login files set PATH: the real ls would run
      {"sh -c 'ls $X'", E::kAsk},
      {"sh -c \"ls $X\"", E::kDeny},  // the script itself is not known
      {"bash -O extglob -c 'ls'", E::kAsk},
      {"sh -c 'X=1 ls'", E::kAsk},
      {"sh FILE -c ls", E::kAsk},
      // Globs, braces, tildes, expansions.
      {"ls *", E::kAsk},
      {"ls [ab]", E::kAsk},
      {"ls {a,b}", E::kAsk},
      {"ls ~", E::kAsk},
      {"ls a=~/x", E::kAsk},
      {"ls x{,}y", E::kAsk},
      {"ls {1..3}", E::kAsk},
      {"ls *", E::kAsk},  // the workspace's link leading out matches
      // What neither shell expands.
      {"ls a~b", E::kAllow},
      {"git diff HEAD~1", E::kAllow},
      {"git log HEAD~5..HEAD --oneline", E::kAllow},
      {"git diff --name-only HEAD~3", E::kAllow},
      {"git log HEAD@{0}", E::kAllow},
      {"git diff stash@{0} a{b}c {} {a} a} {a, --src-prefix=~/y -I~/z a:~", E::kAllow},
      {"ls [ a[b ] a] \\[ab]", E::kAllow},
      // Argument patterns, matched now: no match leaves the word; "*" skips dot files.
      {"ls *.md src/*.c", E::kAllow},
      {"ls *.none ? 'R'*", E::kAllow},
      {"git status; ls *.md", E::kAllow},
      // A "$" that starts no expansion; bash's $'...' and $"..." that dash reads otherwise.
      {"ls a$ \"b$\" \"^$\" \"a $ b\" $ x$;ls $", E::kAllow},
      {"ls x$|ls \"$\"", E::kAllow},
      {"ls $'a'", E::kNotAllowed},
      {"ls $\"a\"", E::kNotAllowed},
      // An option's value whose pattern matches nothing stays as written.
      {"ls --hide=*.none src", E::kAllow},
      {"sh -c 'ls *.md' && (pwd; ls -d s*)", E::kAllow},
      {"CI=1 bash -c 'git log HEAD~1'", E::kAllow},
      // A quoted here-document is input as written.
      {"ls <<'EOF'\n$(x)\nEOF", E::kAllow},
      {"ls <<-\\E\n\tx\n\tE\npwd", E::kAllow},
      {"ls $HOME", E::kAsk},
      {"ls \"$(pwd)\"", E::kAsk},
      {"ls `pwd`", E::kAsk},
      {"ls $'a'", E::kAsk},
      {"ls '*' \"?\" \\[ab] '~' '{a,b}'", E::kAllow},
      // Paths.
      {"ls ../x", E::kAsk},
      {"ls src/../../x", E::kAsk},
      {"ls /etc", E::kAsk},
      {"ls --hide=../x", E::kAsk},
      {"ls -I../x", E::kAsk},
      {"ls escape", E::kAsk},
      {"ls escape/", E::kAsk},
      {"git -C /etc log", E::kAsk},
      {"git diff --no-index /etc/passwd README.md", E::kAsk},
      // Deny wins wherever the command stands.
      {"sudo ls", E::kDeny},
      {"ls; sudo ls", E::kDeny},
      {"\"sudo\" ls", E::kDeny},
      {"s\\udo ls", E::kDeny},
      {"echo $(sudo ls)", E::kDeny},
      {"rm -rf \"/\"", E::kDeny},
      {"bash -c 'sudo ls'", E::kDeny},
      {"ls 'a; sudo ls", E::kAsk},
      {"f() { sudo ls; }", E::kDeny},
      {"cat <<E\n$(sudo ls)\nE", E::kDeny},
      {"timeout 5 sudo id", E::kDeny},
      {"setsid sudo id", E::kDeny},
      {"stdbuf -o0 sudo id", E::kDeny},
      {"nice -n 5 sudo id", E::kDeny},
      {"sh <<EOF\nsudo id\nEOF", E::kDeny},
      {"bash <<'EOF'\nls; sudo id\nEOF", E::kDeny},
      {"eval 'sudo id'", E::kDeny},
  };
}

// Commands run by another program (find's -exec, a shell fed by a pipe) and lines that
// make a path before they read it, under rules that allow find, echo, printf, cat, cp, mv
// and tar besides the defaults. find runs as itself: only what it starts is logged.
inline std::vector<Form> runner_forms() {
  using E = Expect;
  return {
      {"find . -maxdepth 0 -exec ls -la \\;", E::kAllow, true},
      {"find src -maxdepth 0 -exec git status \\; -exec pwd \\;", E::kAllow, true},
      {"find . -maxdepth 0 -exec sh -c 'ls; git log -1' \\;", E::kAllow, true},
      {"find . -maxdepth 0 -exec l\\s 'a b' \\; | ls", E::kAllow, true},
      {"find . -maxdepth 0 -exec ls {} \\;", E::kAllow, true},
      {"find . -maxdepth 0 -exec ls -l {} +", E::kAllow, true},
      {"find . -maxdepth 0 -execdir ls \\;", E::kAsk},
      {"find . -maxdepth 0 -exec sh -c 'cd ..; ls' \\;", E::kAsk},
      {"find . -maxdepth 0 -exec sudo ls \\;", E::kDeny},
      {"echo 'ls -la; git status' | sh", E::kAllow, true},
      {"printf 'ls\npwd' | bash", E::kAllow, true},
      {"printf 'ls\\npwd' | bash", E::kAllow, true},  // both printfs read the escape
      {"printf '%s\\n' ls pwd | dash", E::kAllow, true},
      {"printf 'sudo ls\\n' | sh", E::kDeny},
      {"printf '%s\\n' 'sudo ls' | sh", E::kDeny},
      {"printf '%b' 'sudo\\040ls' | sh", E::kDeny},
      {"printf '%f' 1 | sh", E::kDeny},  // not read exactly: refused
      {"echo 'ls src' | sh -e && git status", E::kAllow, true},
      {"echo ls \"'a b'\" | dash", E::kAllow, true},
      {"echo 'sudo ls' | sh", E::kDeny},
      {"cat <<'E' | sh\nls\nE", E::kNotAllowed},
      {"cat <<'E' | sh\nsudo ls\nE", E::kDeny},
      {"echo ls | (sh)", E::kNotAllowed},
      {"echo -n ls | sh", E::kAllow, true},
      {"echo -e ls | sh", E::kNotAllowed},  // dash writes "-e ls"
      // A path an earlier piece may make or replace.
      {"cp -a src y && ls y", E::kNotAllowed},
      {"mv src z && ls z/a.c", E::kNotAllowed},
      {"cp -a src y && cd y && ls", E::kNotAllowed},
      {"tar -xf t.tar && ls lk/", E::kNotAllowed},
      {"cp -a src y | ls src/a.c", E::kNotAllowed},
      {"ls README.md; cp -a src y", E::kAllow, true},
      {"cp -a src y && ls README.md", E::kAllow, true},
  };
}

// Lines the gate reads exactly although the default rules do not allow them (a prefix, a
// wrapper): what the shells run must still be what the gate judged.
inline std::vector<std::string> exact_unallowed_forms() {
  return {"X=1 ls",        "timeout 5 ls -la", "timeout -s KILL -k 1 5 git status",
          "setsid ls src", "stdbuf -o0 ls",    "stdbuf -o 0 -e L git log",
          "nice -n 5 ls",  "env -u X ls",      "time -p ls"};
}

// A deterministic generator of command lines from fragments (xorshift, fixed seed), so the
// generated table is the same on every machine.
class FormGenerator {
 public:
  explicit FormGenerator(std::uint64_t seed) : state_(seed | 1) {}

  std::string next() {
    static const std::vector<std::string> heads = {"ls",
                                                   "pwd",
                                                   "git status",
                                                   "git log",
                                                   "git diff",
                                                   "l's'",
                                                   "\"git\" status",
                                                   "g\\it log",
                                                   "nohup ls",
                                                   "time ls",
                                                   "nice ls",
                                                   "env pwd",
                                                   "command ls",
                                                   "sh -c 'ls'",
                                                   "bash -c \"pwd\"",
                                                   "sh -c 'ls -la; pwd'",
                                                   "X=1 ls",
                                                   "ls\r",
                                                   "l\\\ns",
                                                   "CI=1 ls",
                                                   "LANG=C git log",
                                                   "timeout -k 5 120 ls",
                                                   "timeout 5 git status",
                                                   "cd src && ls",
                                                   "cd src && cd .. && git log",
                                                   "NODE_ENV=test ls"};
    static const std::vector<std::string> args = {"-la",
                                                  "src",
                                                  "README.md",
                                                  "'a b'",
                                                  "\"c\\\"d\"",
                                                  "e\\ f",
                                                  "''",
                                                  "\"\"",
                                                  "#x",
                                                  "a#b",
                                                  "-x\r",
                                                  "\xC2\xA0",
                                                  "'\xE2\x80\x83'",
                                                  "$x",
                                                  "*",
                                                  "[a]",
                                                  "~",
                                                  "{a,b}",
                                                  "\\\n",
                                                  "'\\'",
                                                  "\"\\\\\"",
                                                  "\\$",
                                                  "\"\\$\"",
                                                  "'$'",
                                                  "x\ty",
                                                  "--out''put=x",
                                                  "\"--\"format=%n",
                                                  "-I..",
                                                  "src/a.c",
                                                  "'src'/\"a.c\"",
                                                  "\\\\",
                                                  "\"'\"",
                                                  "'\"'",
                                                  "\x01",
                                                  "'\x81'",
                                                  "\\;",
                                                  "';'",
                                                  "\"&&\"",
                                                  "'|'",
                                                  "\\(",
                                                  "')'",
                                                  "\\<x",
                                                  "'>'",
                                                  "\\#",
                                                  "\\\t",
                                                  "'\\\n'",
                                                  "\"\\\n\"",
                                                  "=",
                                                  "a=b",
                                                  "--x=src",
                                                  "\"\\a\"",
                                                  "\\!",
                                                  "'!'",
                                                  "!",
                                                  "{",
                                                  "}",
                                                  "HEAD~1",
                                                  "@{0}",
                                                  "a{b}c",
                                                  "{}",
                                                  "*.md",
                                                  "src/*.c",
                                                  "'R'*",
                                                  "[",
                                                  "a]",
                                                  "x=~",
                                                  "{a,b",
                                                  "s?c"};
    static const std::vector<std::string> redirs = {
        "2>/dev/null", ">/dev/null",       "</dev/null",    "2>&1",
        ">&2",         "<README.md",       "2>&-",          "1>&2",
        "0<src/a.c",   "<>/dev/null",      ">>/dev/null",   "2> /dev/null",
        "< README.md", "<<'E'\n$x `y`\nE", "<<E\nplain\nE", "<<-\"E\"\n\tx\n\tE\n"};
    static const std::vector<std::string> separators = {"; ", " && ", " | ", "\n",   " & ",
                                                        ";",  "&&",   "|",   " ;\n", "\n\n"};
    std::string line;
    int commands = 1 + pick(3);
    for (int c = 0; c < commands; ++c) {
      if (c > 0) line += separators[pick(separators.size())];
      std::string command = heads[pick(heads.size())];
      int n = pick(5);
      for (int i = 0; i < n; ++i) command += blank() + args[pick(args.size())];
      int r = pick(4) == 0 ? 1 + pick(2) : 0;
      for (int i = 0; i < r; ++i) command += blank() + redirs[pick(redirs.size())];
      switch (pick(8)) {
        case 0:
          command = "(" + command + ")";
          break;
        case 1:
          command = "{ " + command + "; }";
          break;
        case 2:
          command = "! " + command;
          break;
        case 3:
          command = "if " + command + "; then pwd; fi";
          break;
        default:
          break;
      }
      line += command;
    }
    return line;
  }

 private:
  int pick(std::size_t n) {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return static_cast<int>(state_ % n);
  }
  std::string blank() { return pick(6) == 0 ? "\t" : " "; }

  std::uint64_t state_;
};

}  // namespace velmora::perm::testing
