/*
 * Tests for the workspace walk, the root .gitignore rules it applies, the glob tool built on it,
 * and the segment matcher behind glob patterns. walk_relative runs gitignore_patterns and then
 * walk_workspace, reporting each file relative to the root. This lets the tests pin the walk's
 * order, what it passes over, and where it stops at kWalkFileLimit. The glob and grep outputs are
 * checked for their texts, for the 200-result cut, and for the note added when the walk was
 * stopped. Each test builds its files in a TempTree.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/json.h"
#include "harness/tools/search/fixture.h"
#include "harness/tools/search/search.h"

namespace velmora::harness {
namespace {

using testing::TempTree;

// gitignore_patterns must run first: it returns the WalkState that walk_workspace then fills.
std::vector<std::string> walk_relative(const TempTree& tree) {
  WalkState state = gitignore_patterns(tree.root());
  walk_workspace(state, tree.root());
  std::vector<std::string> out;
  for (const auto& f : state.files) out.push_back(relative_path_text(tree.root(), f));
  return out;
}

// Runs the glob tool with only a pattern argument and default hooks.
ToolOutput glob(const TempTree& tree, const std::string& pattern) {
  return glob_files(tree.root(), Json{{"pattern", pattern}}, SearchHooks{});
}

// Within each folder, names sort by bytes, so uppercase comes first and folder a sorts before
// a.txt. Folders named .git, target, node_modules, .cache and .kelmharness are skipped at any
// depth, but only when they are folders. The match is case-sensitive, so Target is kept. Links of
// every kind are left out, while the fifo is listed.
TEST(Walk, SkipsToolFoldersAndLinksInByteOrder) {
  TempTree t;
  for (const char* f : {"B.txt", "a.txt", "a/z.txt", ".git/config", "sub/.git/x", "target/t",
                        "Target/t", "node_modules/m", "x/.cache/c", ".kelmharness/k",
                        "files/target", "files/.git", "files/node_modules"}) {
    t.file(f, "x\n");
  }
  t.link("link_file", t.path("a.txt"));
  t.link("link_dir", t.path("a"));
  t.link("dangling", t.path("nowhere"));
  t.fifo("fifo");
  EXPECT_EQ(walk_relative(t),
            (std::vector<std::string>{"B.txt", "Target/t", "a/z.txt", "a.txt", "fifo", "files/.git",
                                      "files/node_modules", "files/target"}));
}

// A byte that is not valid UTF-8 in a file name is shown as the three-byte replacement character.
TEST(Walk, NamesWithInvalidUtf8AreShownWithReplacement) {
  TempTree t;
  t.file("caf\xe9.txt", "x");
  EXPECT_EQ(walk_relative(t), std::vector<std::string>{"caf\xEF\xBF\xBD.txt"});
}

TEST(Walk, UnreadableFolderIsPassedOver) {
  if (geteuid() == 0) GTEST_SKIP() << "running as root, which can list every folder";
  TempTree t;
  t.file("a/x.txt");
  t.file("b.txt");
  // With mode 0 the folder cannot be listed, so the walk passes over it and goes on to b.txt.
  ASSERT_EQ(::chmod(t.path("a").c_str(), 0), 0);
  auto files = walk_relative(t);
  ::chmod(t.path("a").c_str(), 0755);
  // The mode was restored before checking, so the folder can still be removed when the TempTree
  // goes even if this check fails.
  EXPECT_EQ(files, std::vector<std::string>{"b.txt"});
}

// One .gitignore scenario: its text, the files to create and the expected walk listing.
struct IgnoreCase {
  const char* name;
  std::string gitignore;
  std::vector<std::string> files;
  std::vector<std::string> expected;  // besides .gitignore itself
};

// A trailing / matches only folders, so lib/build as a file stays. A leading / or an inner / ties
// the line to the root. A bare name hides files and folders at any depth. Negation and comment
// lines do nothing, and lines are trimmed and may end in CR LF. In a path pattern * also crosses
// /. ? stands for one character, so é.txt is hidden. A .gitignore with invalid UTF-8 is ignored
// whole.
const IgnoreCase kIgnoreRows[] = {
    IgnoreCase{"FolderAtAnyDepthNotFile",
               "build/\n",
               {"build/x", "src/build/y", "lib/build"},
               {"lib/build"}},
    IgnoreCase{"LeadingSlashOnlyAtRoot", "/top.txt\n", {"top.txt", "sub/top.txt"}, {"sub/top.txt"}},
    IgnoreCase{"InnerSlashOnlyAtThatPlace",
               "a/b.txt\n",
               {"a/b.txt", "x/a/b.txt", "b.txt"},
               {"b.txt", "x/a/b.txt"}},
    IgnoreCase{"StarExtensionAtAnyDepth", "*.log\n", {"a.log", "d/e.log", "d/f.txt"}, {"d/f.txt"}},
    IgnoreCase{"NegationAndCommentDoNothing",
               "!a.log\n# b.tmp\n#\n\n*.tmp\n",
               {"a.log", "b.tmp", "c.txt"},
               {"a.log", "c.txt"}},
    IgnoreCase{"TrimmedAndCrLf",
               "  spaced.txt  \r\nother.txt\r\n",
               {"spaced.txt", "other.txt", "keep.txt"},
               {"keep.txt"}},
    IgnoreCase{"BareNameHidesFilesAndFolders", "docs\n", {"docs/a.md", "x/docs", "y.md"}, {"y.md"}},
    IgnoreCase{"RootFolderOnly", "/gen/\n", {"gen/a", "sub/gen/b"}, {"sub/gen/b"}},
    IgnoreCase{
        "StarCrossesSlashInPathPatterns", "sub/*.c\n", {"sub/a.c", "sub/deep/b.c", "a.c"}, {"a.c"}},
    IgnoreCase{"QuestionMarkOneCharacter", "?.txt\n", {"a.txt", "ab.txt", "é.txt"}, {"ab.txt"}},
    IgnoreCase{"InvalidUtf8FileIsIgnoredWhole", "\xff\n*.txt\n", {"a.txt"}, {"a.txt"}}};

// Each row gets a fresh tree. .gitignore is listed first because '.' sorts before every letter and
// digit.
TEST(Gitignore, HidesWhatTheLinesName) {
  for (const IgnoreCase& c : kIgnoreRows) {
    SCOPED_TRACE(c.name);
    TempTree t;
    t.file(".gitignore", c.gitignore);
    for (const auto& f : c.files) t.file(f, "x");
    std::vector<std::string> expected = {".gitignore"};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(walk_relative(t), expected);
  }
}

// Only the root .gitignore is read, so the *.txt in sub/.gitignore hides nothing.
TEST(Gitignore, OnlyTheRootFileCounts) {
  TempTree t;
  t.file("sub/.gitignore", "*.txt\n");
  t.file("sub/a.txt");
  EXPECT_EQ(walk_relative(t), (std::vector<std::string>{"sub/.gitignore", "sub/a.txt"}));
}

// A .gitignore that is a link is not followed, so the *.txt in its target hides nothing, and the
// link is left out like any other link. A fifo named .gitignore is listed as an entry but not
// read; opening a fifo for reading waits for a writer.
TEST(Gitignore, LinkedOrSpecialIgnoreFileIsNotRead) {
  TempTree t;
  t.file("real_ignore", "*.txt\n");
  t.link(".gitignore", t.path("real_ignore"));
  t.file("a.txt");
  EXPECT_EQ(walk_relative(t), (std::vector<std::string>{"a.txt", "real_ignore"}));

  TempTree f;
  f.fifo(".gitignore");  // must not block
  f.file("a.txt");
  EXPECT_EQ(walk_relative(f), (std::vector<std::string>{".gitignore", "a.txt"}));
}

// A tree of exactly the walk limit: .gitignore and 19999 files in one folder.
class WalkLimitTest : public ::testing::Test {
 protected:
  // Built once for the suite because it holds kWalkFileLimit entries: .gitignore plus
  // kWalkFileLimit - 1 empty files named d/f00000, d/f00001 and so on.
  static void SetUpTestSuite() {
    tree_ = new TempTree;
    tree_->file(".gitignore", "*.log\n");
    tree_->folder("d");
    for (int i = 0; i < static_cast<int>(kWalkFileLimit) - 1; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "d/f%05d", i);
      std::FILE* f = std::fopen(tree_->path(name).c_str(), "w");
      ASSERT_NE(f, nullptr);
      std::fclose(f);
    }
  }
  static void TearDownTestSuite() {
    delete tree_;
    tree_ = nullptr;
  }
  // Deleted in TearDownTestSuite and null outside the suite.
  static TempTree* tree_;
};
TempTree* WalkLimitTest::tree_ = nullptr;

// Exactly kWalkFileLimit files must all be listed without setting truncated, and glob then adds no
// note.
TEST_F(WalkLimitTest, LastFileAtTheLimitGivesNoNote) {
  WalkState state = gitignore_patterns(tree_->root());
  walk_workspace(state, tree_->root());
  EXPECT_EQ(state.files.size(), kWalkFileLimit);
  EXPECT_FALSE(state.truncated);
  EXPECT_EQ(glob(*tree_, "**/*.none").text, "No files found");
}

TEST_F(WalkLimitTest, AnyEntryAfterTheLimitStopsWithTheNote) {
  struct Extra {
    const char* what;
    std::function<void()> make;
    const char* remove;
  };
  const TempTree& t = *tree_;
  // Each extra entry's name starts with z, so in byte order it is reached only after all
  // kWalkFileLimit counted entries. Even entries that would never be listed mark the walk as
  // truncated: an ignored file, a skipped folder and a link.
  std::vector<Extra> extras = {
      {"file", [&] { t.file("z.txt"); }, "z.txt"},
      {"ignored file", [&] { t.file("z.log"); }, "z.log"},
      {"skipped folder", [&] { t.file("zz/target/x"); }, "zz"},
      {"link", [&] { t.link("zlink", t.path("d")); }, "zlink"},
  };
  for (const auto& extra : extras) {
    extra.make();
    WalkState state = gitignore_patterns(t.root());
    walk_workspace(state, t.root());
    EXPECT_TRUE(state.truncated) << extra.what;
    EXPECT_EQ(state.files.size(), kWalkFileLimit) << extra.what;

    ToolOutput g = glob(t, "**/*.none");
    EXPECT_TRUE(g.ok);
    EXPECT_EQ(g.text, "No files found" + std::string(kScanStoppedNote)) << extra.what;

    ToolOutput all = glob(t, "**");
    // With more matches than kGlobMaxResults, kGlobMaxResults paths are joined by one line break
    // fewer than their count, and one more line break comes with the note.
    EXPECT_EQ(std::count(all.text.begin(), all.text.end(), '\n'),
              static_cast<long>(kGlobMaxResults - 1 + 1))
        << extra.what;  // 200 paths + note

    ToolOutput r = grep_files(t.root(), Json{{"pattern", "nothing_here"}}, SearchHooks{});
    // grep reports how many files it searched, which is the walk limit, and appends the same note.
    EXPECT_EQ(r.text, "No matches (searched 20000 files)" + std::string(kScanStoppedNote))
        << extra.what;
    // Removing the extra entry returns the tree to exactly the limit for the next one.
    t.remove(extra.remove);
  }
  // Pins the length of the note appended to results from a stopped walk.
  EXPECT_EQ(kScanStoppedNote.size(), 77u);
}

struct GlobCase {
  std::string pattern;
  std::string expected;
};

class GlobToolTest : public ::testing::Test {
 protected:
  // Seven files, two with [ ] and { } in their names, so that rows can show these characters are
  // matched literally.
  static void SetUpTestSuite() {
    tree_ = new TempTree;
    for (const char* f : {"a.txt", "b.rs", "src/main.rs", "src/lib/util.rs", "src/x.txt",
                          "docs/[a].md", "docs/{b}.md"}) {
      tree_->file(f);
    }
  }
  static void TearDownTestSuite() {
    delete tree_;
    tree_ = nullptr;
  }
  static TempTree* tree_;
};
TempTree* GlobToolTest::tree_ = nullptr;

// Every file in walk order: within each folder, entries in byte order with files and folders
// mixed.
const std::string kAll =
    "a.txt\nb.rs\ndocs/[a].md\ndocs/{b}.md\nsrc/lib/util.rs\nsrc/main.rs\nsrc/x.txt";
// The refusal for patterns that leave the workspace. Its {root} is replaced by the tree's path
// before comparing.
const std::string kOutside =
    "ERROR:glob patterns are relative to the workspace root ({root}); use something like "
    "\"**/*.sh\". Paths outside the workspace are not accessible.";

const GlobCase kGlobRows[] = {GlobCase{"**", kAll},
                              GlobCase{"{root}", kAll},
                              GlobCase{"{root}/", kAll},
                              GlobCase{"  **  ", kAll},
                              GlobCase{"*.txt", "a.txt"},
                              GlobCase{"src/**/*.rs", "src/lib/util.rs\nsrc/main.rs"},
                              GlobCase{"**/*.rs", "b.rs\nsrc/lib/util.rs\nsrc/main.rs"},
                              GlobCase{"./src/*.rs", "src/main.rs"},
                              GlobCase{"././src/*.rs", "src/main.rs"},
                              GlobCase{"{root}/src/*.rs", "src/main.rs"},
                              GlobCase{"{root}//src/*.rs", "src/main.rs"},
                              GlobCase{"docs/[a].md", "docs/[a].md"},
                              GlobCase{"docs/{b}.md", "docs/{b}.md"},
                              GlobCase{"docs/[ab].md", "No files found"},
                              GlobCase{"s?c/main.rs", "src/main.rs"},
                              GlobCase{"src*", "No files found"},
                              GlobCase{"src/", "No files found"},
                              GlobCase{"src", "No files found"},
                              GlobCase{"sr**/main.rs", "src/main.rs"},
                              GlobCase{"**/**/main.rs", "src/main.rs"},
                              GlobCase{"src/**", "src/lib/util.rs\nsrc/main.rs\nsrc/x.txt"},
                              GlobCase{"**/lib/**", "src/lib/util.rs"},
                              GlobCase{"*.none", "No files found"},
                              GlobCase{"", "No files found"},
                              GlobCase{"/etc/*", kOutside},
                              GlobCase{"~/x", kOutside},
                              GlobCase{" /x", kOutside},
                              GlobCase{"{root}x/*", kOutside}};

TEST_F(GlobToolTest, ListsMatchingFilesInWalkOrder) {
  for (const GlobCase& c : kGlobRows) {
    SCOPED_TRACE("pattern " + c.pattern);
    std::string pattern = c.pattern;
    std::string expected = c.expected;
    const std::string kRoot = "{root}";
    // Replaces every {root} in both the pattern and the expected text with the tree's path.
    for (std::string* s : {&pattern, &expected}) {
      for (std::size_t at; (at = s->find(kRoot)) != std::string::npos;) {
        s->replace(at, kRoot.size(), tree_->root());
      }
    }
    ToolOutput out = glob(*tree_, pattern);
    // An expected text starting with ERROR: means ok must be false. The six-character prefix is
    // stripped before the text is compared.
    const bool error = expected.rfind("ERROR:", 0) == 0;
    EXPECT_EQ(out.ok, !error) << pattern;
    EXPECT_EQ(out.text, error ? expected.substr(6) : expected) << pattern;
  }
}

TEST(GlobTool, WalkOrderIsNotSortedAsOneList) {
  TempTree t;
  t.file("a/z.txt");
  t.file("a.txt");
  // As flat strings a.txt would sort before a/z.txt, since '.' is below '/'. The walk instead
  // lists folder a's contents at a's place among the root entries.
  EXPECT_EQ(glob(t, "**").text, "a/z.txt\na.txt");
}

// Of 250 matching files only the first 200 in walk order appear. The text has 199 line breaks,
// ends at f199.txt and has nothing appended.
TEST(GlobTool, StopsAtTwoHundredWithoutRemark) {
  TempTree t;
  for (int i = 0; i < 250; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "f%03d.txt", i);
    t.file(name);
  }
  ToolOutput out = glob(t, "*.txt");
  EXPECT_TRUE(out.ok);
  EXPECT_EQ(std::count(out.text.begin(), out.text.end(), '\n'), 199);
  EXPECT_EQ(out.text.substr(out.text.rfind('\n') + 1), "f199.txt");
}

TEST(GlobTool, ArgumentsAndPermission) {
  TempTree t;
  t.file("src/a.rs");
  // An empty object, a non-string pattern, an array and null all get the same refusal.
  for (const Json& args : {Json::object(), Json{{"pattern", 1}}, Json::array(), Json()}) {
    ToolOutput out = glob_files(t.root(), args, SearchHooks{});
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.text, "Missing or non-string argument: pattern");
  }
  std::vector<std::string> asked;
  SearchHooks hooks;
  // The ask hook records what it is asked and returns a denial text, which becomes the tool output
  // as given. The resource it sees has the leading space and ./ removed.
  hooks.ask = [&](std::string_view action,
                  std::string_view resource) -> std::optional<std::string> {
    asked.push_back(std::string(action) + " " + std::string(resource));
    return std::string("Permission denied by rule: glob src/*.rs");
  };
  ToolOutput out = glob_files(t.root(), Json{{"pattern", " ./src/*.rs"}}, hooks);
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.text, "Permission denied by rule: glob src/*.rs");
  EXPECT_EQ(asked, std::vector<std::string>{"glob src/*.rs"});
}

struct SegmentCase {
  std::string pattern;
  std::string path;
  bool matches;
};

const SegmentCase kSegmentRows[] = {
    SegmentCase{"**", "a", true},
    SegmentCase{"**", "a/b/c", true},
    SegmentCase{"a/**", "a", true},
    SegmentCase{"a/**", "a/b", true},
    SegmentCase{"**/b", "b", true},
    SegmentCase{"**/b", "a/c/b", true},
    SegmentCase{"a/**/b", "a/b", true},
    SegmentCase{"a/**/b", "a/x/y/b", true},
    SegmentCase{"a/**/b", "a/x/y/c", false},
    SegmentCase{"*", "a/b", false},
    SegmentCase{"a/*/c", "a/b/c", true},
    SegmentCase{"?", "é", true},
    SegmentCase{"?", "ab", false},
    SegmentCase{"*é*", "xéy", true},
    SegmentCase{"a/", "a", false},
    SegmentCase{"a/", "a/", true},
    SegmentCase{"x**y", "xay", true},
    SegmentCase{"x**y", "xa/y", false},
    SegmentCase{"**/**/**/**/**/**/**/**/**/**/**/**/**/**/**/**/**/**/z",
                "a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/q/r/s/t/u/v/w/x/y", false}};

TEST(GlobSegments, Match) {
  for (const SegmentCase& c : kSegmentRows) {
    SCOPED_TRACE(c.pattern + " vs " + c.path);
    EXPECT_EQ(glob_match_path(split_glob_pattern(c.pattern), c.path), c.matches)
        << c.pattern << " vs " << c.path;
  }
}

}  // namespace
}  // namespace velmora::harness
