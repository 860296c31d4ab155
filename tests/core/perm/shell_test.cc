#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/perm/shell/shell.h"

namespace velmora::perm {
namespace {

struct SplitCase {
  std::string input;
  std::vector<std::string> pieces;
};

class SplitterTable : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitterTable, CutsIntoPieces) {
  EXPECT_EQ(split_shell_command(GetParam().input), GetParam().pieces) << GetParam().input;
}

INSTANTIATE_TEST_SUITE_P(
    WorkedExamples, SplitterTable,
    ::testing::Values(
        SplitCase{"git status", {"git status"}},
        SplitCase{"cd src && ls -la", {"cd src", "ls -la"}}, SplitCase{"ls\npwd", {"ls", "pwd"}},
        SplitCase{"(cd x && make)", {"cd x", "make"}}, SplitCase{"{ ls; }", {"ls"}},
        // A substitution's commands run first; the outer word keeps its text for deny rules.
        SplitCase{"echo $(rm -rf /)", {"rm -rf /", "echo $(rm -rf /)"}},
        SplitCase{"bash -c 'git status; rm -rf /'", {"git status", "rm -rf /"}},
        SplitCase{"sh -c 'echo hi' && sudo -u x ls", {"echo hi", "sudo -u x ls"}},
        SplitCase{"/bin/sh -c 'ls'", {"ls"}},
        SplitCase{"bash -lc 'npm test'", {"npm test"}},  // (inexact: a login shell)
        SplitCase{"bash -l -c 'npm test'", {"npm test"}},
        // echo prints the words; nothing runs them.
        SplitCase{"echo bash -c 'rm -rf /'", {"echo bash -c rm -rf /"}},
        SplitCase{"xbash -c 'ls'", {"xbash -c ls"}},
        SplitCase{"bash -c 'ls", {"ls"}},  // unclosed: the rest of the line is the script
        SplitCase{"bash -c ''", {}}, SplitCase{"FOO=1 make", {"make"}},
        SplitCase{"--x=1 ls", {"--x=1 ls"}},
        // Wrappers' options take their values: the program after them is the piece.
        SplitCase{"env -i nice -n 5 make test", {"make test"}},
        SplitCase{"command -v git", {"git"}},
        SplitCase{"time nohup ./run.sh > /dev/null &", {"./run.sh"}},
        SplitCase{"ls 2> /dev/null", {"ls"}}, SplitCase{"ls 2>/dev/null >&2", {"ls"}},
        SplitCase{"ls >&out.txt", {"ls"}}, SplitCase{"cmd &> log", {"cmd"}},
        SplitCase{"if true; then rm -rf /tmp; fi", {"true", "rm -rf /tmp"}},
        SplitCase{"git commit -m 'fix; more'", {"git commit -m fix; more"}},
        SplitCase{"FOO=bar", {}}, SplitCase{"2>&1", {}},
        // The script of the first shell is the word "bash": a shell reading its input.
        SplitCase{"bash -c bash -c bash -c bash -c ls", {"bash"}},
        SplitCase{"sh -c 'sh -c \"sh -c ls\"'", {"ls"}},
        SplitCase{"sh -c 'sh -c \"sh -c '\\''sh -c ls'\\''\"'", {"sh -c ls"}},
        // Further rules: pipelines, backquotes, double quotes, white space.
        SplitCase{"ls | wc -l", {"ls", "wc -l"}},
        SplitCase{"echo `whoami`", {"whoami", "echo `whoami`"}},
        SplitCase{"bash -c \"git status; rm -rf /\"", {"git status", "rm -rf /"}},
        SplitCase{"ls  \t -la\npwd", {"ls -la", "pwd"}},
        // Only blanks and tabs separate words: CR and no-break space are word characters.
        SplitCase{"ls -la\r", {"ls -la\r"}}, SplitCase{"ls\xC2\xA0-la", {"ls\xC2\xA0-la"}},
        SplitCase{"make && sh -c 'rm x'", {"make", "rm x"}}, SplitCase{"", {}}));

// Quote removal, escapes and continuations, as the shell does them.
INSTANTIATE_TEST_SUITE_P(
    Quoting, SplitterTable,
    ::testing::Values(
        SplitCase{"git log --out''put=x", {"git log --output=x"}},
        SplitCase{"git log --out\"\"put=x --outpu't'=y", {"git log --output=x --output=y"}},
        SplitCase{"ls \\.\\./x", {"ls ../x"}},
        SplitCase{"ls \"a\\b\\$\\\"\\\\\"", {"ls a\\b$\"\\"}}, SplitCase{"ls 'a\\b'", {"ls a\\b"}},
        SplitCase{"l\\\ns -la", {"ls -la"}}, SplitCase{"ls \"a\\\nb\" 'c\\\nd'", {"ls ab c\\\nd"}},
        SplitCase{"ls a#b #c; rm", {"ls a#b"}}, SplitCase{"ls ''", {"ls "}},
        SplitCase{"ls;#x\npwd", {"ls", "pwd"}}, SplitCase{"ls ';' \\; \"|\"", {"ls ; ; |"}},
        SplitCase{"if ls; then pwd; elif ls; then :; else ls; fi", {"ls", "pwd", "ls", ":", "ls"}},
        SplitCase{"while ls; do pwd; done; until ls; do :; done", {"ls", "pwd", "ls", ":"}},
        SplitCase{"! ls | pwd && (ls) || { pwd; }", {"ls", "pwd", "ls", "pwd"}},
        SplitCase{"'if' x; \"{\" y", {"if x", "{ y"}}));

struct PieceCase {
  std::string input;
  std::vector<ShellPiece> pieces;
  bool line_exact = true;
};

class PieceTable : public ::testing::TestWithParam<PieceCase> {};

std::string show(const ShellPiece& p) {
  std::string s = "{";
  for (const std::string& w : p.words) s += "[" + w + "]";
  for (const ShellRedirection& r : p.redirections)
    s += " " + std::to_string(r.fd) + r.op + "(" + r.target + ")";
  s += p.prefixed ? " prefixed" : "";
  for (const std::string& setting : p.settings) s += " set(" + setting + ")";
  s += p.exact ? "" : " inexact";
  return s + "}";
}

TEST_P(PieceTable, GivesWordsRedirectionsAndFlags) {
  ShellSplit got = split_shell(GetParam().input);
  std::string want_text, got_text;
  for (const ShellPiece& p : GetParam().pieces) want_text += show(p);
  for (const ShellPiece& p : got.pieces) {
    got_text += show(p);
    std::string joined;
    for (std::size_t i = 0; i < p.words.size(); ++i) joined += (i ? " " : "") + p.words[i];
    EXPECT_EQ(p.text, joined);
  }
  EXPECT_EQ(got_text, want_text) << GetParam().input;
  EXPECT_EQ(got.exact, GetParam().line_exact) << GetParam().input;
}

ShellPiece piece(std::vector<std::string> words, std::vector<ShellRedirection> redirections = {},
                 bool prefixed = false, bool exact = true) {
  ShellPiece p;
  p.words = std::move(words);
  p.redirections = std::move(redirections);
  p.prefixed = prefixed;
  p.exact = exact;
  return p;
}

ShellPiece inexact(std::vector<std::string> words, std::vector<ShellRedirection> r = {}) {
  return piece(std::move(words), std::move(r), false, false);
}

ShellPiece prefixed(std::vector<std::string> words) { return piece(std::move(words), {}, true); }
ShellPiece with_settings(std::vector<std::string> words, std::vector<std::string> settings) {
  ShellPiece p = piece(std::move(words));
  p.settings = std::move(settings);
  return p;
}

INSTANTIATE_TEST_SUITE_P(
    Leads, PieceTable,
    ::testing::Values(
        PieceCase{"FOO=1 make", {with_settings({"make"}, {"FOO=1"})}},
        PieceCase{"FOO+=1 make", {prefixed({"make"})}},
        PieceCase{"'FOO'=1 make", {piece({"FOO=1", "make"})}},
        PieceCase{"env -i nice -n 5 make test", {prefixed({"make", "test"})}},
        PieceCase{"command -v git", {prefixed({"git"})}},
        PieceCase{"time nohup ./run.sh > /dev/null &",
                  {piece({"./run.sh"}, {{1, ">", "/dev/null"}})}},
        PieceCase{"ls; X=1 pwd", {piece({"ls"}), with_settings({"pwd"}, {"X=1"})}},
        PieceCase{"X=1 bash -c 'ls; pwd' && ls",
                  {prefixed({"ls"}), prefixed({"pwd"}), piece({"ls"})}},
        PieceCase{"xargs -0 sh -lc 'ls'", {piece({"ls"}, {}, true, false)}},
        PieceCase{"sh -ec 'ls'", {piece({"ls"})}}, PieceCase{"sh -lc 'ls'", {inexact({"ls"})}},
        PieceCase{"echo X=1 bash -c 'ls'", {piece({"echo", "X=1", "bash", "-c", "ls"})}},
        PieceCase{"X=1 2>&1 bash -c 'ls'", {piece({"ls"}, {{2, ">&", "1"}}, true)}},
        PieceCase{"bash -c 'X=1 ls' ; pwd", {with_settings({"ls"}, {"X=1"}), piece({"pwd"})}},
        PieceCase{"env -u X bash -l -c ls", {piece({"ls"}, {}, true, false)}},
        // Only a shell's own options may stand between its name and the script flag.
        PieceCase{"sh /tmp/evil.sh -c 'ls'", {piece({"sh", "/tmp/evil.sh", "-c", "ls"})}},
        PieceCase{"bash -- -c ls", {piece({"bash", "--", "-c", "ls"})}},
        PieceCase{"bash --norc -l -c 'ls'", {inexact({"ls"})}},
        PieceCase{"zsh -c 'ls'", {inexact({"ls"})}}, PieceCase{"./sh -c 'ls'", {inexact({"ls"})}},
        PieceCase{"/usr/bin/bash -ec 'ls' >x", {piece({"ls"}, {{1, ">", "x"}})}}));

INSTANTIATE_TEST_SUITE_P(
    Redirections, PieceTable,
    ::testing::Values(
        PieceCase{"ls 2>&1 >/dev/null </dev/null 1>>a 2>|b 0<>c 3<&- >&-",
                  {piece({"ls"}, {{2, ">&", "1"},
                                  {1, ">", "/dev/null"},
                                  {0, "<", "/dev/null"},
                                  {1, ">>", "a"},
                                  {2, ">|", "b"},
                                  {0, "<>", "c"},
                                  {3, "<&", "-"},
                                  {1, ">&", "-"}})}},
        PieceCase{"ls <'a b' 2>\"c\"d", {piece({"ls"}, {{0, "<", "a b"}, {2, ">", "cd"}})}},
        PieceCase{"ls a2>x '2'>y", {piece({"ls", "a2", "2"}, {{1, ">", "x"}, {1, ">", "y"}})}},
        PieceCase{"{ ls; pwd 2>x; } >y",
                  {piece({"ls"}, {{1, ">", "y"}}), piece({"pwd"}, {{1, ">", "y"}, {2, ">", "x"}})}},
        PieceCase{"(ls) <z", {piece({"ls"}, {{0, "<", "z"}})}},
        PieceCase{"12>x ls", {inexact({"ls"}, {{10, ">", "x"}})}},
        PieceCase{"ls >&x", {inexact({"ls"}, {{1, ">&", "x"}})}},
        PieceCase{"ls >$HOME/x", {inexact({"ls"}, {{1, ">", "$HOME/x"}})}},
        PieceCase{"ls > #x", {inexact({"ls"})}, false},
        // An unquoted delimiter with nothing to expand in the body reads as a quoted one.
        PieceCase{"cat <<EOF\nrm -rf /\nEOF\nls",
                  {piece({"cat"}, {{0, "<<", "EOF"}}), piece({"ls"})}},
        PieceCase{"cat <<EOF\n$HOME\nEOF\nls",
                  {piece({"cat"}, {{0, "<<", "EOF"}}), piece({"ls"})},
                  false},
        PieceCase{"cat <<EOF\na\\\nb\nEOF\nls",
                  {piece({"cat"}, {{0, "<<", "EOF"}}), piece({"ls"})},
                  false},
        // A quoted delimiter: the body is input as written, nothing in it runs.
        PieceCase{"cat <<-'E'\n$(x)\n\tE\nls", {piece({"cat"}, {{0, "<<-", "E"}}), piece({"ls"})}},
        PieceCase{"cat <<'E'", {piece({"cat"}, {{0, "<<", "E"}})}, false},
        PieceCase{"cat <<'E'\nx", {piece({"cat"}, {{0, "<<", "E"}})}, false},
        PieceCase{"cat <<E\n$(rm x)\nE",
                  {inexact({"rm", "x"}), piece({"cat"}, {{0, "<<", "E"}})},
                  false}));

// What the gate cannot know, or where dash and bash part ways, is marked.
INSTANTIATE_TEST_SUITE_P(
    Inexact, PieceTable,
    ::testing::Values(
        PieceCase{"ls *.c a?b [ab] ~ x~", {inexact({"ls", "*.c", "a?b", "[ab]", "~", "x~"})}},
        PieceCase{"ls '*' \"?\" \\[ab] '~'", {piece({"ls", "*", "?", "[ab]", "~"})}},
        PieceCase{"ls {a,b} { }", {inexact({"ls", "{a,b}", "{", "}"})}},
        PieceCase{"ls { }", {piece({"ls", "{", "}"})}},
        PieceCase{"ls $x ${y} \"$z\" $'q'", {inexact({"ls", "$x", "${y}", "$z", "$q"})}},
        PieceCase{
            "ls `pwd` $(ls) $((1+2))",
            {inexact({"pwd"}), inexact({"ls"}), inexact({"ls", "`pwd`", "$(ls)", "$((1+2))"})},
            false},
        PieceCase{"xargs ls", {inexact({"ls"})}}, PieceCase{"builtin ls", {inexact({"ls"})}},
        PieceCase{"env", {inexact({"env"})}},
        PieceCase{"exec >x", {inexact({"exec"}, {{1, ">", "x"}})}}, PieceCase{"X=1", {}, false},
        PieceCase{">x", {}, false}, PieceCase{"ls &> x", {piece({"ls"}, {{1, ">", "x"}})}, false},
        PieceCase{"ls |& pwd", {piece({"ls"}), piece({"pwd"})}, false},
        PieceCase{"ls <<< x", {piece({"ls"}, {{0, "<", "x"}})}, false},
        PieceCase{"ls <(pwd)", {inexact({"pwd"}), inexact({"ls", "<(pwd)"})}, false},
        PieceCase{"ls 'a", {inexact({"ls", "a"})}, false},
        PieceCase{"ls \"a", {inexact({"ls", "a"})}, false},
        PieceCase{"ls \\", {inexact({"ls", "\\"})}, false},
        PieceCase{"(ls", {piece({"ls"})}, false}, PieceCase{"ls)", {piece({"ls"})}, false},
        PieceCase{"ls; ;", {piece({"ls"})}, false},
        PieceCase{"{ ls }", {piece({"ls", "}"})}, false},
        PieceCase{"f() { sudo x; }", {inexact({"f"}), inexact({"sudo", "x"})}, false},
        PieceCase{"function f { ls; }", {inexact({"f", "{", "ls"})}, false},
        PieceCase{"for i in a; do ls; done", {inexact({"i", "in", "a"}), inexact({"ls"})}, false},
        PieceCase{"case x in a) ls;; esac", {inexact({"x", "in", "a"}), inexact({"ls"})}, false},
        PieceCase{"((x)); [[ y ]]", {inexact({"x"}), inexact({"y", "]]"})}, false},
        PieceCase{"ls | ! pwd", {piece({"ls"}), inexact({"pwd"})}, false},
        PieceCase{"nohup if x", {inexact({"if", "x"})}},
        PieceCase{"'ls -la'", {inexact({"ls -la"})}},
        PieceCase{
            std::string("ls\0; rm", 7), {piece({std::string("ls\0", 3)}), piece({"rm"})}, false}));

// Commands that another program runs: find's -exec family, and the script a pipe feeds a
// shell (split when echo or printf write exact words into it).
INSTANTIATE_TEST_SUITE_P(
    Runners, PieceTable,
    ::testing::Values(
        PieceCase{
            "find . -exec cat a \\; -o -print",
            {piece({"find", ".", "-exec", "cat", "a", ";", "-o", "-print"}), piece({"cat", "a"})}},
        PieceCase{"find . -exec sh -c 'ls; pwd' \\;",
                  {piece({"find", ".", "-exec", "sh", "-c", "ls; pwd", ";"}), piece({"ls"}),
                   piece({"pwd"})}},
        PieceCase{"find . -execdir ls \\; -ok pwd {} +",
                  {piece({"find", ".", "-execdir", "ls", ";", "-ok", "pwd", "{}", "+"}),
                   inexact({"ls"}), piece({"pwd", "{}"})}},
        PieceCase{"find . -exec ls", {piece({"find", ".", "-exec", "ls"}), inexact({"ls"})}},
        PieceCase{"echo 'ls; pwd' | sh",
                  {piece({"echo", "ls; pwd"}), piece({"ls"}), piece({"pwd"})}},
        PieceCase{"printf ls | bash -e", {piece({"printf", "ls"}), piece({"ls"})}},
        PieceCase{"echo ls | sh -x file", {piece({"echo", "ls"}), piece({"sh", "-x", "file"})}},
        // dash's echo stops at \c, bash's writes it: each reading is split, neither exact.
        PieceCase{"echo 'ls\\c' | sh",
                  {piece({"echo", "ls\\c"}), inexact({"ls"}), inexact({"lsc"})}},
        // A program's output as a shell's script: no line the gate reads exactly.
        PieceCase{"ls | sh", {piece({"ls"}), inexact({"sh"})}, false},
        PieceCase{"echo ls | sh <x", {piece({"echo", "ls"}), piece({"sh"}, {{0, "<", "x"}})}},
        PieceCase{"cat <<'E' | sh\nls\nE",
                  {piece({"cat"}, {{0, "<<", "E"}}), inexact({"ls"}), inexact({"sh"})},
                  false}));

// When pieces run relative to each other: a piece wholly before another, or at the same
// time, or in any order (pipelines, background jobs, loops).
TEST(ShellSteps, TellWhatRunsBeforeWhat) {
  struct Case {
    std::string line;
    std::size_t first, second;
    bool before;
  };
  const std::vector<Case> cases = {
      {"ls; pwd", 0, 1, true},
      {"ls && pwd", 0, 1, true},
      {"ls || pwd", 0, 1, true},
      {"ls\npwd", 0, 1, true},
      {"ls | pwd", 0, 1, false},
      {"ls & pwd", 0, 1, false},
      {"ls & pwd; git x", 0, 2, false},
      {"ls & pwd; git x", 1, 2, true},
      {"while ls; do pwd; done", 1, 0, false},
      {"while ls; do pwd; done; git x", 1, 2, true},
      {"(ls; pwd) | git x", 0, 1, false},
      {"(ls; pwd) | git x", 1, 2, false},
      {"sh -c 'ls; pwd' && git x", 0, 1, true},
      {"sh -c 'ls; pwd' && git x", 1, 2, true},
      {"{ ls & } ; pwd", 0, 1, false},
      {"find . -exec ls \\; ; pwd", 1, 2, true},
      {"cat <<'E' | sh; pwd\nls\nE", 3, 2, false},
      {"cat <<'E' | sh; pwd\nls\nE", 2, 3, false},
  };
  for (const Case& c : cases) {
    std::vector<ShellPiece> pieces = split_shell_pieces(c.line);
    ASSERT_LT(std::max(c.first, c.second), pieces.size()) << c.line;
    EXPECT_EQ(runs_before(pieces[c.first], pieces[c.second]), c.before)
        << c.line << " " << c.first << " " << c.second;
  }
}

// The folder a piece runs in is certain after `cd DIR &&` on the line itself, and only then.
TEST(ShellSteps, FollowTheCdsThatMustSucceed) {
  struct Case {
    std::string line;
    std::size_t piece;
    std::optional<std::vector<std::string>> cds;  // nothing: not certain
  };
  using Cds = std::vector<std::string>;
  // A chain of more cds than the gate follows: the folders after them are not certain.
  std::string chain;
  for (int i = 0; i < 64; ++i) chain += "cd d && ";
  const std::vector<Case> cases = {
      {"ls", 0, Cds{}},
      {"cd build && cmake ..", 1, Cds{"build"}},
      {"cd a && cd b && ls", 2, Cds{"a", "b"}},
      {"cd a && ls && pwd", 2, Cds{"a"}},
      {"cd build; cmake ..", 1, std::nullopt},
      {"cd a || ls", 1, std::nullopt},
      {"cd a && ls || pwd", 2, std::nullopt},
      {"cd a && ls; pwd", 2, std::nullopt},
      {"(cd a) && ls", 1, std::nullopt},
      {"cd a | ls", 1, std::nullopt},
      {"cd a && { cd b; ls; }", 2, std::nullopt},
      {"cd a && while ls; do cd /x; done", 1, std::nullopt},
      {"ls && cd a && pwd", 0, Cds{}},
      {"sh -c 'cd a && ls'", 1, std::nullopt},
      {"cd a && sh -c 'ls'", 1, std::nullopt},
      {"cd a && (ls)", 1, Cds{"a"}},
      {chain + "ls", 64, Cds(64, "d")},
      {chain + "cd e && ls", 65, std::nullopt},
  };
  for (const Case& c : cases) {
    std::vector<ShellPiece> pieces = split_shell_pieces(c.line);
    ASSERT_LT(c.piece, pieces.size()) << c.line;
    const ShellPiece& p = pieces[c.piece];
    EXPECT_EQ(p.folder_known, c.cds.has_value()) << c.line;
    if (c.cds && p.folder_known) {
      EXPECT_EQ(p.folder_cds, *c.cds) << c.line;
    }
  }
}

// The words dash and bash pass as written, and those they expand (a tilde at a word's start
// or, in bash, after "=" or ":" of an assignment-shaped word; a brace list or sequence in
// bash; a bracket expression with its "]"). Checked against the real shells by the
// differential test.
struct ExpandCase {
  std::string word;
  bool exact;
};

class ExpansionTable : public ::testing::TestWithParam<ExpandCase> {};

TEST_P(ExpansionTable, InexactExactlyWhereAShellExpands) {
  ShellSplit split = split_shell("ls " + GetParam().word);
  ASSERT_EQ(split.pieces.size(), 1u) << GetParam().word;
  EXPECT_EQ(split.pieces[0].exact, GetParam().exact) << GetParam().word;
  EXPECT_TRUE(split.pieces[0].globs.empty()) << GetParam().word;
}

INSTANTIATE_TEST_SUITE_P(
    Words, ExpansionTable,
    ::testing::Values(
        ExpandCase{"HEAD~1", true}, ExpandCase{"HEAD~5..HEAD", true}, ExpandCase{"x~", true},
        ExpandCase{"--opt=~/x", true}, ExpandCase{"-I~/x", true}, ExpandCase{"a:~/x", true},
        ExpandCase{"a=b=~", false},  // bash passes it; asked after any unquoted equals sign
                                     // ExpandCase{"'a'=~/x", true}, ExpandCase{"\"~\"", true},
        ExpandCase{"\\~", true}, ExpandCase{"~", false}, ExpandCase{"~/x", false},
        ExpandCase{"~root", false}, ExpandCase{"a=~/x", false}, ExpandCase{"X=a:~/y", false},
        ExpandCase{"a+=~", false}, ExpandCase{"HEAD@{0}", true}, ExpandCase{"stash@{1}", true},
        ExpandCase{"{}", true}, ExpandCase{"a{b}c", true}, ExpandCase{"{a}", true},
        ExpandCase{"a}", true}, ExpandCase{"{a,", true},
        ExpandCase{"{x..}", false},  // no sequence, asked all the same
        ExpandCase{"{a\",\"b}", true}, ExpandCase{"\"{\"a,b}", true}, ExpandCase{"{a,b\\}", true},
        ExpandCase{"{a,b}", false}, ExpandCase{"x{,}y", false}, ExpandCase{"{1..3}", false},
        ExpandCase{"{a..c}", false}, ExpandCase{"{\"a\",b}", false}, ExpandCase{"[", true},
        ExpandCase{"a[b", true}, ExpandCase{"]", true}, ExpandCase{"a]", true},
        ExpandCase{"\\[ab]", true}, ExpandCase{"[ab]", false}, ExpandCase{"[a\"]\"", false}));

TEST(ShellWords, TestCommandBracketsAreWords) {
  ShellSplit split = split_shell("[ -d build ]");
  ASSERT_EQ(split.pieces.size(), 1u);
  EXPECT_TRUE(split.pieces[0].exact);
  EXPECT_EQ(split.pieces[0].words, (std::vector<std::string>{"[", "-d", "build", "]"}));
}

// A pattern argument is kept apart: the piece is exact but for it, and the pattern keeps its
// quoted characters escaped. A pattern anywhere else leaves the piece inexact.
TEST(ShellWords, PatternArgumentsAreMarked) {
  ShellSplit split = split_shell("ls -l src/*.cc 'a*'? x");
  ASSERT_EQ(split.pieces.size(), 1u);
  const ShellPiece& p = split.pieces[0];
  EXPECT_FALSE(p.exact);
  ASSERT_EQ(p.globs.size(), 2u);
  EXPECT_EQ(p.globs[0].word, 2u);
  EXPECT_EQ(p.globs[0].pattern, "src/*.cc");
  EXPECT_EQ(p.globs[1].word, 3u);
  EXPECT_EQ(p.globs[1].pattern, "a\\*?");
  for (const char* line : {"ls *.cc $x", "*.sh x", "ls >*.txt", "sh -c 'ls' *", "ls ~ *"}) {
    ShellSplit other = split_shell(line);
    for (const ShellPiece& q : other.pieces) {
      EXPECT_FALSE(q.exact) << line;
      EXPECT_TRUE(q.globs.empty()) << line;
    }
  }
}

// Harmless leading assignments are no prefix; anything else is, and so is a wrapper that
// starts the program out of reach or changes its buffers. Options' values are skipped, so
// the command after them is the piece deny rules see.
INSTANTIATE_TEST_SUITE_P(
    Wrappers, PieceTable,
    ::testing::Values(
        PieceCase{"CI=true git log", {piece({"git", "log"})}},
        PieceCase{"LC_ALL=C TZ=UTC RUST_BACKTRACE=1 ls", {piece({"ls"})}},
        PieceCase{"env NO_COLOR=1 ls", {piece({"ls"})}},
        PieceCase{"nohup CI=1 ls", {prefixed({"ls"})}},
        PieceCase{"PATH=/x ls", {with_settings({"ls"}, {"PATH=/x"})}},
        PieceCase{"PYTHONPATH=src pytest", {with_settings({"pytest"}, {"PYTHONPATH=src"})}},
        PieceCase{"GIT_DIR=x LANG=C git status", {with_settings({"git", "status"}, {"GIT_DIR=x"})}},
        PieceCase{"X=1 sh -c ls", {prefixed({"ls"})}}, PieceCase{"X=1 nice ls", {prefixed({"ls"})}},
        PieceCase{"CI+=1 ls", {prefixed({"ls"})}},
        PieceCase{"LANG=~/x ls", {piece({"ls"}, {}, true, false)}},
        PieceCase{"CI=$X ls", {piece({"ls"}, {}, true, false)}},
        PieceCase{"timeout 5 sudo id", {piece({"sudo", "id"})}},
        // timeout's own options bound the time; one it does not take hides the program.
        PieceCase{"timeout -s KILL -k5 5 ls", {piece({"ls"})}},
        PieceCase{"timeout --signal KILL --kill-after=1 --foreground -v 5 ls", {piece({"ls"})}},
        PieceCase{"timeout --bogus 5 ls", {prefixed({"ls"})}},
        PieceCase{"timeout -x 5 ls", {prefixed({"ls"})}},
        PieceCase{"setsid sudo id", {prefixed({"sudo", "id"})}},
        PieceCase{"stdbuf -o0 -e L sudo id", {prefixed({"sudo", "id"})}},
        PieceCase{"nice -n 5 sudo id", {prefixed({"sudo", "id"})}},
        PieceCase{"nice ls", {piece({"ls"})}},
        PieceCase{"env -u X -C dir sudo id", {prefixed({"sudo", "id"})}},
        PieceCase{"time -o f ls", {prefixed({"ls"})}},
        PieceCase{"xargs -n 1 -I {} sudo id", {piece({"sudo", "id"}, {}, true, false)}},
        PieceCase{"exec -a x ls", {piece({"ls"}, {}, true, false)}},
        // An option's value missing at the end: the wrappers are the piece.
        PieceCase{"env -S", {piece({"env", "-S"}, {}, true, false)}},
        PieceCase{"timeout --signal", {piece({"timeout", "--signal"}, {}, false, false)}},
        PieceCase{"nice -n", {piece({"nice", "-n"}, {}, true, false)}}));

// A shell or eval reading text runs it: its pieces are found (inexact) for deny rules.
INSTANTIATE_TEST_SUITE_P(
    Readers, PieceTable,
    ::testing::Values(
        PieceCase{"sh <<EOF\nsudo id\nEOF",
                  {inexact({"sudo", "id"}), piece({"sh"}, {{0, "<<", "EOF"}})},
                  false},
        PieceCase{"bash <<'E'; ls\nsudo id\nE",
                  {piece({"bash"}, {{0, "<<", "E"}}), inexact({"sudo", "id"}), piece({"ls"})},
                  false},
        PieceCase{"(sh) <<'E'\nsudo id\nE",
                  {piece({"sh"}, {{0, "<<", "E"}}), inexact({"sudo", "id"})},
                  false},
        PieceCase{"cat <<'E'\nsudo id\nE", {piece({"cat"}, {{0, "<<", "E"}})}},
        PieceCase{
            "eval 'sudo id'", {inexact({"sudo", "id"}), inexact({"eval", "sudo id"})}, true}));

struct NormalizeCase {
  std::string piece;
  std::optional<std::string> normal;
};

class NormalizeTable : public ::testing::TestWithParam<NormalizeCase> {};

TEST_P(NormalizeTable, StripsTheFolderOfTheCommandWord) {
  EXPECT_EQ(normalize_shell_piece(GetParam().piece), GetParam().normal) << GetParam().piece;
}

INSTANTIATE_TEST_SUITE_P(Pieces, NormalizeTable,
                         ::testing::Values(NormalizeCase{"/usr/bin/sudo ls", "sudo ls"},
                                           NormalizeCase{"./run.sh", "run.sh"},
                                           NormalizeCase{"sudo ls", std::nullopt},
                                           NormalizeCase{"C:\\tools\\sudo.exe ls", std::nullopt},
                                           NormalizeCase{"dir/ x", " x"},
                                           NormalizeCase{"ls /etc", std::nullopt}));

// Deep nesting of every kind ends in a bounded, inexact split rather than a deep recursion.
TEST(SplitterLimits, DeepNestingIsBoundedAndInexact) {
  for (std::string open : {"(", "$(", "{ ", "if ", "`", "<(", "${", "\"$(", "$((", "${x:-\"${"}) {
    std::string line;
    for (int i = 0; i < 20000; ++i) line += open;
    line += "sudo ls";
    ShellSplit split = split_shell(line);
    EXPECT_FALSE(split.exact) << open;
  }
}

// A line's split holds work in proportion to its length: commands inside commands (eval's
// words, -c scripts, the commands find runs) are read again only up to a bound of a few
// times the line, past which the line says its script cannot be read (no deny rule could be
// checked); honest nesting, and one long script, stay well inside it.
TEST(SplitterLimits, CommandsInsideCommandsAreReadAgainWithinABound) {
  const auto repeated = [](const std::string& unit, std::size_t bytes, const std::string& end) {
    std::string line;
    while (line.size() < bytes) line += unit;
    return line + end;
  };
  constexpr std::string_view kBound = "commands inside commands";
  struct Row {
    std::string name;
    std::string line;
    std::optional<std::string_view> unreadable;  // a part of the reason, when there is one
  } rows[] = {
      {"evals in parameter expansions in substitutions", repeated("(eval ${cfi;-$(d", 65536, ""),
       "eval runs words"},
      {"finds running finds", repeated("find . -exec ", 65536, "ls"), kBound},
      {"a few finds running finds", repeated("find . -exec ", 100, "ls ;"), std::nullopt},
      {"shells three deep", "sh -c 'sh -c \"sh -c ls\"'", std::nullopt},
      {"one long script", "sh -c '" + repeated("ls; ", 65536, "ls'"), std::nullopt},
      {"plain evals of evals", repeated("eval ", 65536, "ls"), std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ShellSplit split = split_shell(row.line);
    EXPECT_EQ(split.unreadable_script.has_value(), row.unreadable.has_value())
        << split.unreadable_script.value_or("");
    if (split.unreadable_script && row.unreadable) {
      EXPECT_NE(split.unreadable_script->find(*row.unreadable), std::string::npos)
          << *split.unreadable_script;
    }
    std::size_t text = 0;
    for (const ShellPiece& piece : split.pieces) text += piece.text.size();
    // Nested substitutions repeat the text of those inside them, to the nesting bound.
    EXPECT_LE(text, 128 * row.line.size());
  }
}

}  // namespace
}  // namespace velmora::perm
