// On trees that hold nothing the tools treat specially (no skipped folders, ignore files,
// links, long or indented lines), grep and glob must agree with GNU grep, ripgrep and find.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "base/json.h"
#include "harness/tools/search/fixture.h"
#include "harness/tools/search/search.h"

namespace velmora::harness {
namespace {

using testing::program_exists;
using testing::run_program;
using testing::TempTree;

// Splits on '\n'. A trailing newline adds no empty last element, empty text gives an empty vector,
// and "a\n\nb" gives "a", "", "b".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Always returns at least one element: "a/b" gives {"a","b"}, and "" gives {""}.
std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = path.find('/', start);
    // When there is no further slash, substr with npos takes the rest of the string.
    out.push_back(path.substr(start, slash == std::string::npos ? slash : slash - start));
    if (slash == std::string::npos) return out;
    start = slash + 1;
  }
}

// The walk's order: depth-first, each folder's entries in byte order of their names.
void sort_in_walk_order(std::vector<std::string>& paths) {
  // Comparing component lists keeps a folder's contents together. Plain string order puts "src-x"
  // before "src/a" because '-' < '/', but here {"src","a"} comes before {"src-x"}.
  std::sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) {
    return components(a) < components(b);
  });
}

class ReferenceTest : public ::testing::Test {
 protected:
  // The generator is seeded with 7, so the same 40-file tree is built on every run.
  static void SetUpTestSuite() {
    tree_ = new TempTree;
    const std::vector<std::string> common = {"alpha", "beta",  "gamma", "delta", "qux", "lorem",
                                             "ipsum", "dolor", "sit",   "amet",  "x",   "y"};
    const std::vector<std::string> rare = {"foo",   "fooobar", "foobaz", "word", "words",
                                           "sword", "xxy",     "xy",     "42",   "start",
                                           "end",   "Émile",   "naïve",  "a.b",  "(paren)"};
    std::mt19937 rng(7);
    auto pick = [&](std::size_t n) {
      return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
    };
    const std::vector<std::string> folders = {
        "", "src/", "src/core/", "docs/", "docs/deep/er/", "Zeta/", "a b/"};
    for (int f = 0; f < 40; ++f) {
      std::string name = folders[pick(folders.size())] + "file" + std::to_string(f) +
                         (f % 3 == 0   ? ".txt"
                          : f % 3 == 1 ? ".c"
                                       : ".md");
      std::string body;
      int lines = 1 + static_cast<int>(pick(12));
      for (int l = 0; l < lines; ++l) {
        int words = 1 + static_cast<int>(pick(7));
        for (int w = 0; w < words; ++w) {
          if (w > 0) body += ' ';
          body += pick(12) == 0 ? rare[pick(rare.size())] : common[pick(common.size())];
        }
        // Every fourth line ends in CRLF, which reference() strips from the other tools' output.
        body += l % 4 == 3 ? "\r\n" : "\n";
      }
      // Every fifth file (f = 0, 5, …, 35) ends with a line that has no newline.
      if (f % 5 == 0) body += "last line without end";
      tree_->file(name, body);
    }
  }
  static void TearDownTestSuite() {
    delete tree_;
    tree_ = nullptr;
  }

  static std::vector<std::string> ours(const std::string& pattern, bool literal) {
    ToolOutput out =
        grep_files(tree_->root(), Json{{"pattern", pattern}, {"literal", literal}}, SearchHooks{});
    EXPECT_TRUE(out.ok) << out.text;
    // rfind with position 0 tests for a prefix. A no-match result becomes an empty list, the same
    // as the other tools' empty output.
    if (out.text.rfind("No matches (searched ", 0) == 0) return {};
    auto lines = lines_of(out.text);
    // Hitting the result cap would cut our list short and break the comparison with the uncapped
    // tools.
    EXPECT_LT(lines.size(), kGrepMaxResults) << "the fixture must stay below the result cap";
    return lines;
  }

  static std::vector<std::string> reference(std::vector<std::string> argv) {
    auto run = run_program(argv, tree_->root());
    // For grep and ripgrep, exit 0 means matches and exit 1 means none. Anything else is treated
    // as a failure.
    EXPECT_TRUE(run.status == 0 || run.status == 1) << argv[0] << " failed on " << argv.back();
    auto lines = lines_of(run.out);
    // Lines ending in CRLF are printed without the carriage return by the tools here.
    for (auto& l : lines) {
      if (!l.empty() && l.back() == '\r') l.pop_back();
    }
    return lines;
  }

  static TempTree* tree_;
};
TempTree* ReferenceTest::tree_ = nullptr;

struct Query {
  const char* pattern;
  bool literal;
};

const Query kQueries[] = {
    {"foo", false},
    {"fo+ba[rz]", false},
    {"\\bword\\b", false},
    {"^start", false},
    {"end$", false},
    {"x{2,3}y", false},
    {"(alpha|beta) gamma", false},
    {"\\d+", false},
    {"[A-Z0-9(]", false},
    {"\\w+\\s\\w+\\sword", false},
    {"nomatch_qq", false},
    {"a.b", true},
    {"(paren)", true},
    {"naïve", true},
    {"Émile", false},
    {"nomatch_qq", true},
};

TEST_F(ReferenceTest, GrepAgreesWithGnuGrep) {
  for (const Query& q : kQueries) {
    auto mine = ours(q.pattern, q.literal);
    // -P is used for regex queries and -F for literal ones. GNU grep -r does not print in walk
    // order, so both sides are sorted before comparing.
    auto theirs = reference({"grep", "-rn", q.literal ? "-F" : "-P", "-e", q.pattern});
    auto sorted = mine;
    std::sort(sorted.begin(), sorted.end());
    std::sort(theirs.begin(), theirs.end());
    EXPECT_EQ(sorted, theirs) << q.pattern;
  }
}

TEST_F(ReferenceTest, GrepAgreesWithRipgrepInWalkOrder) {
  if (!program_exists("rg")) GTEST_SKIP() << "ripgrep (rg) is not installed";
  for (const Query& q : kQueries) {
    auto mine = ours(q.pattern, q.literal);
    // -uu turns off ignore filtering and includes hidden files, and -j1 with --sort path gives a
    // fixed order.
    std::vector<std::string> args = {"rg", "-uu", "-j1", "-n", "--no-heading", "--sort", "path"};
    if (q.literal) args.push_back("-F");
    args.insert(args.end(), {"-e", q.pattern});
    auto theirs = reference(args);
    // ripgrep sorts by path; our order is the walk's, which sorts by components.
    std::stable_sort(theirs.begin(), theirs.end(), [](const std::string& a, const std::string& b) {
      return components(a.substr(0, a.find(':'))) < components(b.substr(0, b.find(':')));
    });
    EXPECT_EQ(mine, theirs) << q.pattern;
  }
}

TEST_F(ReferenceTest, NoMatchCountsEveryFile) {
  // find -type f lists every regular file, and the no-match count must equal the number found.
  auto files = reference({"find", ".", "-type", "f"});
  ToolOutput out = grep_files(tree_->root(), Json{{"pattern", "nomatch_qq"}}, SearchHooks{});
  EXPECT_EQ(out.text, "No matches (searched " + std::to_string(files.size()) + " files)");
}

TEST_F(ReferenceTest, GlobAgreesWithFind) {
  struct Row {
    const char* glob;
    std::vector<std::string> find_args;
  };
  const Row rows[] = {
      {"**", {}},
      {"**/*.txt", {"-name", "*.txt"}},
      {"src/**/*.c", {"-path", "./src/*.c"}},
      {"*/*.md", {"-regex", "\\./[^/]*/[^/]*\\.md"}},
  };
  for (const Row& row : rows) {
    std::vector<std::string> args = {"find", ".", "-type", "f"};
    args.insert(args.end(), row.find_args.begin(), row.find_args.end());
    auto theirs = reference(args);
    // find prints "./"-prefixed paths, while glob prints paths relative to the root.
    for (auto& p : theirs) p = p.substr(2);  // "./"
    sort_in_walk_order(theirs);
    ToolOutput out = glob_files(tree_->root(), Json{{"pattern", row.glob}}, SearchHooks{});
    ASSERT_TRUE(out.ok);
    // "No files found" stands for an empty list.
    EXPECT_EQ(out.text == "No files found" ? std::vector<std::string>{} : lines_of(out.text),
              theirs)
        << row.glob;
  }
}

TEST_F(ReferenceTest, GlobAgreesWithFdfind) {
  if (!program_exists("fdfind")) GTEST_SKIP() << "fd-find (fdfind) is not installed";
  auto theirs = reference({"fdfind", "-uu", "--type", "f", "--glob", "*.md"});
  for (auto& p : theirs) {
    if (p.rfind("./", 0) == 0) p = p.substr(2);
  }
  sort_in_walk_order(theirs);
  ToolOutput out = glob_files(tree_->root(), Json{{"pattern", "**/*.md"}}, SearchHooks{});
  EXPECT_EQ(lines_of(out.text), theirs);
}

}  // namespace
}  // namespace velmora::harness
