/*
 * Table-driven checks of three functions from core/perm/shell.h. split_shell_command cuts a
 * command line into the commands it would run. split_shell_pieces does the same and also flags
 * pieces that had something dropped in front of them. normalize_shell_piece strips the folder from
 * a piece's first word. Each table row holds an input and the exact output expected, and one
 * parameterized test compares the two, printing the input on mismatch. SplitterTable is
 * instantiated twice, so the ScriptFiles rows run through the same check as WorkedExamples.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/perm/shell.h"

namespace velmora::perm {
namespace {

// One row: the raw command line and the pieces split_shell_command must return, in order. An empty
// vector means nothing runnable is left, as with "FOO=bar" or "2>&1".
struct SplitCase {
  std::string input;
  std::vector<std::string> pieces;
};

class SplitterTable : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitterTable, CutsIntoPieces) {
  // Whole-vector equality, so both the count and the order of pieces matter. For example, "make &&
  // sh -c 'rm x'" expects the inner script "rm x" ahead of "make".
  EXPECT_EQ(split_shell_command(GetParam().input), GetParam().pieces) << GetParam().input;
}

// Per these rows: &&, ;, |, & and newlines cut pieces, and ( ) and { } groups give their inner
// commands. $(...) and backquotes add their inner command after the outer one. A shell's -c script
// is split, and its pieces are listed before the outer command. Assignments, redirections and
// wrappers such as env, nice, time, nohup and command are dropped. A ; inside single quotes that
// are not a -c script still cuts, as the git commit row shows. The nested bash -c row ends with
// one "bash -c ls" left whole.
INSTANTIATE_TEST_SUITE_P(
    WorkedExamples, SplitterTable,
    ::testing::Values(
        SplitCase{"git status", {"git status"}},
        SplitCase{"cd src && ls -la", {"cd src", "ls -la"}},
        SplitCase{"ls\npwd", {"ls", "pwd"}},
        SplitCase{"(cd x && make)", {"cd x", "make"}},
        SplitCase{"{ ls; }", {"ls"}},
        SplitCase{"echo $(rm -rf /)", {"echo", "rm -rf /"}},
        SplitCase{"bash -c 'git status; rm -rf /'", {"git status", "rm -rf /"}},
        SplitCase{"sh -c 'echo hi' && sudo -u x ls", {"echo hi", "sudo -u x ls"}},
        SplitCase{"/bin/sh -c 'ls'", {"ls"}},
        SplitCase{"bash -lc 'npm test'", {"npm test"}},
        SplitCase{"bash -l -c 'npm test'", {"npm test"}},
        SplitCase{"echo bash -c 'rm -rf /'", {"rm -rf /", "echo"}},
        SplitCase{"xbash -c 'ls'", {"xbash -c 'ls'"}},
        SplitCase{"bash -c 'ls", {"'ls"}},
        SplitCase{"bash -c ''", {}},
        SplitCase{"FOO=1 make", {"make"}},
        SplitCase{"--x=1 ls", {"--x=1 ls"}},
        SplitCase{"env -i nice -n 5 make test", {"5 make test"}},
        SplitCase{"command -v git", {"git"}},
        SplitCase{"time nohup ./run.sh > /dev/null &", {"./run.sh"}},
        SplitCase{"ls 2> /dev/null", {"ls"}},
        SplitCase{"ls 2>/dev/null >&2", {"ls"}},
        SplitCase{"ls >&out.txt", {"ls >out.txt"}},
        SplitCase{"cmd &> log", {"cmd", "> log"}},
        SplitCase{"if true; then rm -rf /tmp; fi", {"if true", "rm -rf /tmp", "fi"}},
        SplitCase{"git commit -m 'fix; more'", {"git commit -m 'fix", "more'"}},
        SplitCase{"FOO=bar", {}},
        SplitCase{"2>&1", {}},
        SplitCase{"bash -c bash -c bash -c bash -c ls", {"bash -c ls"}},
        // Further rules: pipelines, backquotes, double quotes, white space.
        SplitCase{"ls | wc -l", {"ls", "wc -l"}},
        SplitCase{"echo `whoami`", {"echo", "whoami"}},
        SplitCase{"bash -c \"git status; rm -rf /\"", {"git status", "rm -rf /"}},
        SplitCase{"ls  \t -la\r\npwd", {"ls -la", "pwd"}},
        SplitCase{"ls\xC2\xA0-la", {"ls -la"}},  // no-break space is white space
        SplitCase{"make && sh -c 'rm x'", {"rm x", "make"}},
        SplitCase{"", {}}));

// Expected text plus the prefixed flag. Per the rows, the flag is set where an assignment, env,
// nice, command or xargs was skipped before the command word. time and nohup alone leave it false.
struct LeadCase {
  std::string input;
  std::vector<ShellPiece> pieces;
};

class LeadTable : public ::testing::TestWithParam<LeadCase> {};

TEST_P(LeadTable, MarksPiecesWithSomethingSkippedInFront) {
  std::vector<ShellPiece> got = split_shell_pieces(GetParam().input);
  // Sizes are asserted first so the loop below never indexes past the shorter vector.
  ASSERT_EQ(got.size(), GetParam().pieces.size()) << GetParam().input;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].text, GetParam().pieces[i].text) << GetParam().input;
    // The index in the message tells which piece's flag differs.
    EXPECT_EQ(got[i].prefixed, GetParam().pieces[i].prefixed) << GetParam().input << " #" << i;
  }
}

// The flag of a wrapping shell carries into every piece of its script. "X=1 bash -c 'ls; pwd' &&
// ls" marks both inner pieces but not the trailing ls, and a flag set inside the script ("bash -c
// 'X=1 ls'") stays on that piece only.
INSTANTIATE_TEST_SUITE_P(
    Leads, LeadTable,
    ::testing::Values(
        LeadCase{"FOO=1 make", {{"make", true}}},
        LeadCase{"env -i nice -n 5 make test", {{"5 make test", true}}},
        LeadCase{"command -v git", {{"git", true}}},
        LeadCase{"time nohup ./run.sh > /dev/null &", {{"./run.sh", false}}},
        LeadCase{"ls; X=1 pwd", {{"ls", false}, {"pwd", true}}},
        LeadCase{"X=1 bash -c 'ls; pwd' && ls", {{"ls", true}, {"pwd", true}, {"ls", false}}},
        LeadCase{"xargs -0 sh -lc 'ls'", {{"ls", true}}},
        LeadCase{"echo X=1 bash -c 'ls'", {{"ls", false}, {"echo X=1", false}}},
        LeadCase{"X=1 2>&1 bash -c 'ls'", {{"ls", true}}},
        LeadCase{"bash -c 'X=1 ls' ; pwd", {{"ls", true}, {"pwd", false}}},
        LeadCase{"env -u X bash -l -c ls", {{"X bash -l -c ls", true}}}));

// A shell runs a file named before its script flag, so only the shell's own options may
// stand between the name and the flag.
INSTANTIATE_TEST_SUITE_P(
    ScriptFiles, SplitterTable,
    ::testing::Values(SplitCase{"sh /tmp/evil.sh -c 'ls'", {"sh /tmp/evil.sh -c 'ls'"}},
                      SplitCase{"bash -x FILE -c ls", {"bash -x FILE -c ls"}},
                      SplitCase{"nohup sh FILE -c ls", {"sh FILE -c ls"}},
                      SplitCase{"bash -- -c ls", {"bash -- -c ls"}},
                      SplitCase{"bash --norc -l -c 'ls'", {"ls"}}));

// normal is nullopt when the piece needs no change, as "sudo ls" has no folder to strip.
struct NormalizeCase {
  std::string piece;
  std::optional<std::string> normal;
};

class NormalizeTable : public ::testing::TestWithParam<NormalizeCase> {};

TEST_P(NormalizeTable, StripsTheFolderOfTheCommandWord) {
  EXPECT_EQ(normalize_shell_piece(GetParam().piece), GetParam().normal) << GetParam().piece;
}

// Only a '/' in the first word counts as a folder. "ls /etc" is unchanged, and a backslash path is
// left alone. "dir/ x" keeps the space that followed the stripped "dir/".
INSTANTIATE_TEST_SUITE_P(
    Pieces, NormalizeTable,
    ::testing::Values(NormalizeCase{"/usr/bin/sudo ls", "sudo ls"},
                      NormalizeCase{"./run.sh", "run.sh"},
                      NormalizeCase{"sudo ls", std::nullopt},
                      NormalizeCase{"C:\\tools\\sudo.exe ls", std::nullopt},
                      NormalizeCase{"dir/ x", " x"},
                      NormalizeCase{"ls /etc", std::nullopt}));

}  // namespace
}  // namespace velmora::perm
