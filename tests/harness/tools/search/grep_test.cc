/*
 * Tests grep_files against a temporary tree built once for the suite, holding files for ignore
 * rules, skipped folders, binary and oversized files, a link, a FIFO, CRLF ends and invalid UTF-8.
 * A table of argument rows runs against that shared tree, and each row gets a fresh Gate whose
 * hooks record every permission question. Before comparing, "{root}" in the expected text is
 * replaced by the tree's root. Separate tests build their own small trees, pass default
 * SearchHooks, and check the result cap, the order of a deep walk, line numbering, the long-line
 * limit and invalid bytes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "harness/perm/rules.h"
#include "harness/tools/search/fixture.h"
#include "harness/tools/search/search.h"

namespace velmora::harness {
namespace {

using testing::TempTree;

// Hooks as the tools table wires them: the read rules ask about *.env files, the path rule
// is the workspace rule, and every question is recorded.
struct Gate {
  // Each question is stored as "action resource" in the order asked, so a test can check the whole
  // list and prove which questions came and in what order.
  std::vector<std::string> asked;
  // When set, the ask hook refuses only questions whose action equals this string, and every other
  // action is allowed by returning nullopt.
  std::optional<std::string> deny_action;  // refuse questions of this action

  SearchHooks hooks(const std::string& root) {
    SearchHooks h;
    // The lambda captures this, so the Gate must outlive the hooks it returns; each test keeps its
    // Gate as a local for the whole grep_files call.
    h.ask = [this](std::string_view action,
                   std::string_view resource) -> std::optional<std::string> {
      asked.push_back(std::string(action) + " " + std::string(resource));
      if (deny_action && *deny_action == action) {
        // This text comes back unchanged as the tool's output text in the denial tests.
        return "The user declined this action. Ask what they want instead.";
      }
      return std::nullopt;
    };
    // Anything matching *.env or *.env.* is guarded. The ReadRules test shows both ".env" and
    // "config/app.env.local" fall under it.
    h.may_read_unasked = [](std::string_view relative) {
      return !wildcard_match("*.env", relative) && !wildcard_match("*.env.*", relative);
    };
    // The root is captured by value, so the hook does not depend on the caller's string staying
    // alive.
    h.resolve = [root](std::string_view requested) {
      return testing::resolve_for_test(root, requested);
    };
    return h;
  }
};

// Concatenates n copies of s, and gives an empty string when n is zero or negative.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

class GrepToolTest : public ::testing::Test {
 protected:
  // The tree is built once and shared by every row and test of the suite, so no test may add to it
  // or change it.
  static void SetUpTestSuite() {
    tree_ = new TempTree;
    TempTree& t = *tree_;
    // The walk leaves ignored.txt out because of this .gitignore entry, yet naming the file as the
    // path still searches it (NamedIgnoredFile).
    t.file(".gitignore", "ignored.txt\n");
    t.file(".env", "SECRET=hello\n");
    t.file("config/app.env.local", "TOKEN=hello\n");
    t.file("src/main.c", "int main() {\n  return 0;\n}\n");
    // The leading spaces and the CRLF end are both gone in the expected output
    // "src/util.c:1:static int helper(void);".
    t.file("src/util.c", "  static int helper(void);\r\nint helper(void) { return 1; }\n");
    t.file("notes.txt", "hello world\nconcatenate\nthe cat sat\n\n\tindented hello  \n");
    t.file("target/build.txt", "hello from target\n");
    t.file("ignored.txt", "hello ignored\n");
    // The explicit length of 13 keeps the NUL byte in the file. Such a file counts as searched but
    // reports no hit.
    t.file("bin.dat", std::string("hello\0binary\n", 13));
    // At 6 + kGrepMaxFileBytes bytes this file is over the limit, so its "hello" is never
    // reported.
    t.file("big.txt", "hello\n" + std::string(kGrepMaxFileBytes, 'x'));
    // "hello\n" takes 6 bytes, so the file ends exactly at kGrepMaxFileBytes and is still
    // searched: edge.txt appears in the Plain row.
    t.file("edge.txt", "hello\n" + std::string(kGrepMaxFileBytes - 6, 'x'));  // exactly 1 MB
    // After the 3 leading spaces are trimmed, "needle!" takes 7 bytes and each é takes 2. 7 + 96*2
    // = 199 bytes fits under the 200-byte cut shown by LongLinesNeverMatchARegex, while a 97th é
    // would reach 201. The cut therefore falls before a whole character.
    t.file("multi.txt", "   needle!" + repeat("é", 300) + "\n");
    // This file has no final newline, and its unterminated second line is still searched and
    // numbered 2.
    t.file("lastline.txt", "x\nfinal hello");
    // A lone \xe9 is not valid UTF-8, and it is printed as the replacement character EF BF BD.
    t.file("latin1.txt", "caf\xe9 hello\n");
    // The walk leaves the link out, but naming it searches its target, and hits are reported under
    // the target's path, notes.txt.
    t.link("linked.txt", t.path("notes.txt"));
    // The FIFO is counted as searched but never read, so the search does not block waiting for a
    // writer.
    t.fifo("pipe.txt");
  }
  static void TearDownTestSuite() {
    delete tree_;
    tree_ = nullptr;
  }
  static TempTree* tree_;
};
TempTree* GrepToolTest::tree_ = nullptr;

struct GrepCase {
  const char* name;
  Json args;
  // ok is the expected value of ToolOutput.ok, and false rows expect the error text in place of
  // results.
  bool ok;
  std::string expected;  // "{root}" stands for the workspace root
};

// The same message covers a missing pattern, a non-string pattern and arguments that are not an
// object.
const std::string kMissing = "Missing or non-string argument: pattern";

// Files of the whole walk: .env, .gitignore, big.txt, bin.dat, config/app.env.local,
// edge.txt, lastline.txt, latin1.txt, multi.txt, notes.txt, pipe.txt, src/main.c,
// src/util.c (ignored.txt, linked.txt and target/ are left out).
const GrepCase kGrepRows[] = {
    GrepCase{"Plain",
             {{"pattern", "hello"}},
             true,
             "edge.txt:1:hello\nlastline.txt:2:final hello\nlatin1.txt:1:caf\xEF\xBF\xBD hello\n"
             "notes.txt:1:hello world\nnotes.txt:5:indented hello"},
    GrepCase{"WordBoundary", {{"pattern", "\\bcat\\b"}}, true, "notes.txt:3:the cat sat"},
    GrepCase{
        "RegexOnDecodedText", {{"pattern", "caf.\\s"}}, true, "latin1.txt:1:caf\xEF\xBF\xBD hello"},
    GrepCase{"FolderPath",
             {{"pattern", "helper"}, {"path", "src"}},
             true,
             "src/util.c:1:static int helper(void);\nsrc/util.c:2:int helper(void) { return 1; }"},
    GrepCase{"FolderPathWithSlash",
             {{"pattern", "return"}, {"path", "./src/"}},
             true,
             "src/main.c:2:return 0;\nsrc/util.c:2:int helper(void) { return 1; }"},
    GrepCase{"NamedFileInSkippedFolder",
             {{"pattern", "hello"}, {"path", "target/build.txt"}},
             true,
             "target/build.txt:1:hello from target"},
    GrepCase{"SkippedFolderNamedOutright",
             {{"pattern", "hello"}, {"path", "target"}},
             true,
             "target/build.txt:1:hello from target"},
    GrepCase{"NamedIgnoredFile",
             {{"pattern", "hello"}, {"path", "ignored.txt"}},
             true,
             "ignored.txt:1:hello ignored"},
    GrepCase{"NamedLinkSearchesItsTarget",
             {{"pattern", "cat"}, {"path", "linked.txt"}},
             true,
             "notes.txt:2:concatenate\nnotes.txt:3:the cat sat"},
    GrepCase{"NamedFileNoMatch",
             {{"pattern", "zzz"}, {"path", "notes.txt"}},
             true,
             "No matches (searched 1 files)"},
    GrepCase{"GlobPathWholeWalk",
             {{"pattern", "int"}, {"path", "**/*.c"}},
             true,
             "src/main.c:1:int main() {\nsrc/util.c:1:static int helper(void);\n"
             "src/util.c:2:int helper(void) { return 1; }"},
    GrepCase{"GlobPathRootOnly",
             {{"pattern", "int"}, {"path", "*.c"}},
             true,
             "No matches (searched 0 files)"},
    GrepCase{"GlobPathBracket",
             {{"pattern", "x"}, {"path", "[a].txt"}},
             true,
             "No matches (searched 0 files)"},
    GrepCase{"GlobPathOutside",
             {{"pattern", "x"}, {"path", "/etc/*"}},
             false,
             "glob patterns are relative to the workspace root ({root}); use something "
             "like \"**/*.sh\". Paths outside the workspace are not accessible."},
    GrepCase{"ZeroByteFileSkippedButCounted",
             {{"pattern", "hello"}, {"path", "bin.dat"}},
             true,
             "No matches (searched 1 files)"},
    GrepCase{"LargeFileSkippedButCounted",
             {{"pattern", "hello"}, {"path", "big.txt"}},
             true,
             "No matches (searched 1 files)"},
    GrepCase{"FifoSkippedWithoutBlocking",
             {{"pattern", "hello"}, {"path", "pipe.txt"}},
             true,
             "No matches (searched 1 files)"},
    GrepCase{
        "NothingAnywhere", {{"pattern", "zzz_nothing"}}, true, "No matches (searched 13 files)"},
    GrepCase{"DotPathIsTheRoot",
             {{"pattern", "zzz_nothing"}, {"path", "."}},
             true,
             "No matches (searched 13 files)"},
    GrepCase{"NonStringPathIsIgnored",
             {{"pattern", "zzz_nothing"}, {"path", 5}},
             true,
             "No matches (searched 13 files)"},
    GrepCase{"LongLineCutAtCharacter",
             {{"pattern", "needle"}, {"path", "multi.txt"}},
             true,
             "multi.txt:1:needle!" + repeat("é", 96)},
    GrepCase{"EmptyLiteralMatchesEveryLine",
             {{"pattern", ""}, {"literal", true}, {"path", "lastline.txt"}},
             true,
             "lastline.txt:1:x\nlastline.txt:2:final hello"},
    GrepCase{"EmptyRegexMatchesEveryLine",
             {{"pattern", ""}, {"path", "notes.txt"}},
             true,
             "notes.txt:1:hello world\nnotes.txt:2:concatenate\nnotes.txt:3:the cat sat\n"
             "notes.txt:4:\nnotes.txt:5:indented hello"},
    GrepCase{"LiteralParenthesis",
             {{"pattern", "("}, {"literal", true}, {"path", "src"}},
             true,
             "src/main.c:1:int main() {\nsrc/util.c:1:static int helper(void);\n"
             "src/util.c:2:int helper(void) { return 1; }"},
    GrepCase{"LiteralIsCaseSensitive",
             {{"pattern", "HELLO"}, {"literal", true}},
             true,
             "No matches (searched 13 files)"},
    GrepCase{"LiteralAsStringIsRegex",
             {{"pattern", "("}, {"literal", "true"}},
             false,
             "Bad regex: missing ). Fix it or set literal=true."},
    GrepCase{"BadRegex",
             {{"pattern", "a)"}},
             false,
             "Bad regex: unmatched ) at position 1. Fix it or set literal=true."},
    GrepCase{"MissingPattern", Json::object(), false, kMissing},
    GrepCase{"NonStringPattern", {{"pattern", 3}}, false, kMissing},
    GrepCase{"ArgumentsNotObject", Json::array({"hello"}), false, kMissing},
    GrepCase{"MissingPath",
             {{"pattern", "x"}, {"path", "missing.txt"}},
             false,
             "path 'missing.txt' does not exist in the workspace ({root}). path must be an "
             "existing file or folder (relative to the workspace); use glob to list files."},
    GrepCase{"OutsidePath",
             {{"pattern", "x"}, {"path", "../outside"}},
             false,
             "Path is outside the workspace: ../outside"}};

// Every row gets a fresh Gate, so questions recorded by one row never appear in another.
TEST_F(GrepToolTest, OutputOfEachCall) {
  for (const GrepCase& c : kGrepRows) {
    // All rows run inside one test, so the trace names the failing row.
    SCOPED_TRACE(c.name);
    Gate gate;
    ToolOutput out = grep_files(tree_->root(), c.args, gate.hooks(tree_->root()));
    std::string expected = c.expected;
    // Each "{root}" is replaced, searching from the start every time. The 6 is the length of
    // "{root}".
    for (std::size_t at; (at = expected.find("{root}")) != std::string::npos;) {
      expected.replace(at, 6, tree_->root());
    }
    EXPECT_EQ(out.ok, c.ok);
    EXPECT_EQ(out.text, expected);
  }
}

TEST_F(GrepToolTest, ReadRulesGuardEnvFiles) {
  // In a walk the guarded files are passed over without a question.
  Gate walk;
  // The only lines with SECRET or TOKEN sit in the two guarded files. The walk still counts them
  // among its 13 files, yet finds nothing and asks no read question.
  ToolOutput all =
      grep_files(tree_->root(), Json{{"pattern", "SECRET|TOKEN"}}, walk.hooks(tree_->root()));
  EXPECT_EQ(all.text, "No matches (searched 13 files)");
  // The only question is the one about the search itself.
  EXPECT_EQ(walk.asked, std::vector<std::string>{"grep SECRET|TOKEN"});

  // Named outright, the file gets the read question first.
  Gate allow;
  ToolOutput named = grep_files(tree_->root(), Json{{"pattern", "SECRET"}, {"path", ".env"}},
                                allow.hooks(tree_->root()));
  EXPECT_EQ(named.text, ".env:1:SECRET=hello");
  // The search question comes before the read question for the named guarded file.
  EXPECT_EQ(allow.asked, (std::vector<std::string>{"grep SECRET", "read .env"}));

  Gate refuse;
  // Only reads are refused, so the grep question still passes and the refusal comes from the read
  // question.
  refuse.deny_action = "read";
  ToolOutput denied =
      grep_files(tree_->root(), Json{{"pattern", "TOKEN"}, {"path", "config/app.env.local"}},
                 refuse.hooks(tree_->root()));
  EXPECT_FALSE(denied.ok);
  EXPECT_EQ(denied.text, "The user declined this action. Ask what they want instead.");
}

// The pattern "(" is not a valid regex and the path does not exist, yet the result is the refusal.
// So the grep question is asked before the pattern is compiled or the path is checked, and asked
// holds only that one entry.
TEST_F(GrepToolTest, DenialOfTheSearchStopsBeforeAnythingElse) {
  Gate gate;
  gate.deny_action = "grep";
  ToolOutput out = grep_files(tree_->root(), Json{{"pattern", "("}, {"path", "missing"}},
                              gate.hooks(tree_->root()));
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.text, "The user declined this action. Ask what they want instead.");
  EXPECT_EQ(gate.asked, std::vector<std::string>{"grep ("});
}

// a.txt has 150 matching lines and b.txt has one. 99 newlines means exactly 100 result lines with
// nothing after them, and the last one is a.txt:100, so b.txt is never reached. Both the literal
// and regex paths must stop at the same place.
TEST(GrepTool, StopsAfterOneHundredResults) {
  TempTree t;
  std::string many;
  for (int i = 1; i <= 150; ++i) many += "match " + std::to_string(i) + "\n";
  t.file("a.txt", many);
  t.file("b.txt", "match b\n");
  for (bool literal : {false, true}) {
    ToolOutput out =
        grep_files(t.root(), Json{{"pattern", "match"}, {"literal", literal}}, SearchHooks{});
    EXPECT_TRUE(out.ok);
    EXPECT_EQ(std::count(out.text.begin(), out.text.end(), '\n'), 99);
    // rfind('\n') + 1 picks out the last output line.
    EXPECT_EQ(out.text.substr(out.text.rfind('\n') + 1), "a.txt:100:match 100");
  }
}

// Each folder holds a file before and after its subfolder, so that the files after it are
// read once the walk is back from below, deeper than the folders it keeps open.
TEST(GrepTool, ADeepTreeIsSearchedWholeInWalkOrder) {
  TempTree t;
  // 45 nested folders, each named d, each holding a.txt and z.txt.
  constexpr int kDepth = 45;
  std::vector<std::string> before, after;
  std::string folder;
  for (int level = 0; level < kDepth; ++level) {
    // In byte order "a.txt" < "d" < "z.txt", so each folder's a.txt is read before its subfolder
    // and its z.txt after it.
    t.file(folder + "a.txt", "needle a" + std::to_string(level) + "\n");
    t.file(folder + "z.txt", "needle z" + std::to_string(level) + "\n");
    before.push_back(folder + "a.txt:1:needle a" + std::to_string(level));
    // Inserting at the front reverses the z lines. The expected order is a0..a44, then z44..z0,
    // because the deepest z.txt is read first on the way back up.
    after.insert(after.begin(), folder + "z.txt:1:needle z" + std::to_string(level));
    folder += "d/";
  }
  std::string expected;
  for (const std::vector<std::string>* lines : {&before, &after}) {
    // The lines are joined with "\n", with no trailing newline, as grep prints them.
    for (const std::string& line : *lines) expected += (expected.empty() ? "" : "\n") + line;
  }
  for (bool literal : {false, true}) {
    ToolOutput out =
        grep_files(t.root(), Json{{"pattern", "needle"}, {"literal", literal}}, SearchHooks{});
    EXPECT_TRUE(out.ok);
    EXPECT_EQ(out.text, expected);
  }
}

TEST(GrepTool, LineNumbersAcrossManyOccurrences) {
  TempTree t;
  // Several hits per line, empty lines, CRLF ends and a needle spanning a line end.
  t.file("a.txt", "ab ab\r\n\n\nxab\nnone\r\na\nb\nab");
  struct Row {
    const char* pattern;
    bool literal;
    const char* expected;
  };
  for (const Row& row : {Row{"ab", true, "a.txt:1:ab ab\na.txt:4:xab\na.txt:8:ab"},
                         Row{"ab", false, "a.txt:1:ab ab\na.txt:4:xab\na.txt:8:ab"},
                         Row{"b$", false, "a.txt:1:ab ab\na.txt:4:xab\na.txt:7:b\na.txt:8:ab"},
                         Row{"a\nb", true, "No matches (searched 1 files)"},
                         Row{"ab\r", true, "No matches (searched 1 files)"},
                         Row{"^$", false, "a.txt:2:\na.txt:3:"}}) {
    ToolOutput out = grep_files(t.root(), Json{{"pattern", row.pattern}, {"literal", row.literal}},
                                SearchHooks{});
    EXPECT_EQ(out.text, row.expected) << row.pattern;
  }
}

TEST(GrepTool, LongLinesNeverMatchARegex) {
  TempTree t;
  t.file("a.txt", std::string(2001, 'a') + "\n" + std::string(2000, 'a') + "\n");
  ToolOutput regex = grep_files(t.root(), Json{{"pattern", "a"}}, SearchHooks{});
  EXPECT_EQ(regex.text, "a.txt:2:" + std::string(200, 'a'));
  ToolOutput literal =
      grep_files(t.root(), Json{{"pattern", "a"}, {"literal", true}}, SearchHooks{});
  EXPECT_EQ(literal.text,
            "a.txt:1:" + std::string(200, 'a') + "\na.txt:2:" + std::string(200, 'a'));
}

// The invalid byte \xff is decoded as U+FFFD, so a pattern holding that character's UTF-8 bytes
// matches it in both modes.
TEST(GrepTool, ReplacementCharacterPatternsSeeInvalidBytes) {
  TempTree t;
  t.file("a.txt", "x\xffy\n");
  for (bool literal : {false, true}) {
    ToolOutput out = grep_files(t.root(), Json{{"pattern", "x\xEF\xBF\xBDy"}, {"literal", literal}},
                                SearchHooks{});
    EXPECT_EQ(out.text, "a.txt:1:x\xEF\xBF\xBDy") << literal;
  }
}

}  // namespace
}  // namespace velmora::harness
