// The git check's readers of git's own files against the machine's git: the configuration
// reader must give exactly the entries "git config --list" gives for a file, or decline;
// the index reader exactly the submodule entries "git ls-files --stage" lists.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "core/perm/git_config_file.h"
#include "core/perm/git_index.h"
#include "core/perm/git_repo_fixture.h"

namespace velmora::perm {
namespace {

class GitFiles : public GitConfigRepo {
 protected:
  // The entries git reads from `path`, as "key" or "key\nvalue"; nothing when git refuses
  // the file.
  std::optional<std::vector<std::string>> git_entries(const std::string& path) {
    testing::ProgramSpec spec;
    spec.argv = {git_, "config", "--file", path, "--list", "-z"};
    testing::ProgramRun run = testing::run_program(spec);
    if (run.exit_code != 0) return std::nullopt;
    std::vector<std::string> out;
    for (std::size_t at = 0; at < run.out.size();) {
      const std::size_t nul = run.out.find('\0', at);
      out.push_back(run.out.substr(at, nul - at));
      at = nul == std::string::npos ? run.out.size() : nul + 1;
    }
    return out;
  }
};

TEST_F(GitFiles, TheConfigurationReaderReadsWhatGitReadsOrDeclines) {
  struct Case {
    const char* name;
    std::string text;
    bool declines_what_git_reads;  // a form the reader leaves to a question
  } cases[] = {
      {"plain", "[core]\n\tbare = false\n\tfilemode = true\n", false},
      {"case and subsections", "[Remote \"Origin\"]\n\tURL = x\n[Branch \"Main\"]\n\tMerge = y\n", false},
      {"no value", "[core]\n\tbare\n", false},
      {"empty value", "[core]\n\tbare =\n", false},
      {"on the header's line", "[core] bare = false\n", false},
      {"quotes and comments", "[a]\n\tk = \"x ; y\" # c\n\tl = a  b   ; c\n", false},
      {"escapes", "[a]\n\tk = x\\ty\\\\z\\\"q\\nr\\b\n", false},
      {"continued", "[a]\n\tk = one\\\n   two\n", false},
      {"escaped subsection", "[a \"b\\\"c\\\\d\"]\n\tk = 1\n", false},
      {"comments and blank lines", "# c\n; d\n\n[a]\n  # e\n\tk = 1\n", false},
      {"CRLF", "[core]\r\n\tbare = false\r\n", false},
      {"byte order mark", "\xEF\xBB\xBF[core]\n\tbare = false\n", false},
      {"no final line feed", "[core]\n\tbare = false", false},
      {"hyphen and digits", "[a-1]\n\tk-2 = v\n", false},
      {"blanks inside quotes", "[a]\n\tk = \"  x  \"\n", false},
      {"old dotted subsection", "[a.B]\n\tk = 1\n", true},
      {"dropped backslash in a subsection", "[a \"b\\c\"]\n\tk = 1\n", true},
      {"outside any section", "k = 1\n", true},
      // What git refuses.
      {"quote left open", "[a]\n\tk = \"x\n", false},
      {"unknown escape", "[a]\n\tk = x\\qy\n", false},
      {"variable starting with a digit", "[a]\n\t1k = x\n", false},
      {"word after a variable", "[a]\n\tk x\n", false},
      {"header left open", "[a\n", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.file("cfg-" + std::to_string(++n));
    ASSERT_TRUE(put(path, c.text));
    std::optional<std::vector<std::string>> git = git_entries(path);
    Result<std::vector<GitConfigEntry>> ours = parse_git_config(c.text);
    if (c.declines_what_git_reads) {
      EXPECT_TRUE(git.has_value()) << "git refuses it after all";
      EXPECT_FALSE(ours);
      continue;
    }
    if (!git) {
      EXPECT_FALSE(ours) << "git refuses what the reader reads";
      continue;
    }
    ASSERT_TRUE(ours) << ours.error();
    std::vector<std::string> read;
    for (const GitConfigEntry& e : *ours) read.push_back(e.key + (e.value ? "\n" + *e.value : ""));
    EXPECT_EQ(read, *git);
  }
}

// The gitlinks of real indexes in each version git writes, and of a sha256 repository;
// a split index is reported for git to list.
TEST_F(GitFiles, TheIndexReaderFindsTheSubmodulesGitLists) {
  const std::string upstream = dir_.file("upstream");
  make_repo(upstream);
  struct Case {
    const char* name;
    std::vector<std::string> setup;  // git commands run in the repository after the gitlinks
    bool sha256;
    bool split;
  } cases[] = {
      {"version 2", {"update-index", "--index-version", "2"}, false, false},
      {"version 3 with intent-to-add", {"add", "-N", "later.txt"}, false, false},
      {"version 4", {"update-index", "--index-version", "4"}, false, false},
      {"sha256", {"update-index", "--index-version", "2"}, true, false},
      {"split", {"update-index", "--split-index"}, false, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ws = dir_.file("idx-" + std::to_string(++n));
    std::filesystem::create_directories(ws + "/deep/er");
    git(ws, c.sha256 ? std::vector<std::string>{"init", "-q", "--object-format=sha256"}
                     : std::vector<std::string>{"init", "-q"});
    for (const char* file : {"a.txt", "deep/b.txt", "deep/er/c.txt", "later.txt"})
      ASSERT_TRUE(put(ws + "/" + file, "x\n"));
    git(ws, {"add", "a.txt", "deep"});
    const std::string head = git_output(upstream, {"rev-parse", "HEAD"});
    if (!c.sha256) {
      for (const char* link : {"deep/inner", "zz-last", "deep/er/one-of-many"}) {
        git(ws, {"update-index", "--add", "--cacheinfo", "160000," + head + "," + link});
      }
    }
    git(ws, c.setup);
    std::string listed = git_output(ws, {"ls-files", "--stage"});
    std::vector<std::string> expected;
    for (std::size_t at = 0; at < listed.size();) {
      std::size_t lf = listed.find('\n', at);
      std::string line = listed.substr(at, lf - at);
      if (line.starts_with("160000 ")) expected.push_back(line.substr(line.find('\t') + 1));
      at = lf == std::string::npos ? listed.size() : lf + 1;
    }
    Result<IndexGitlinks> read = read_index_gitlinks(ws + "/.git/index", c.sha256 ? 32 : 20);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->split, c.split);
    if (!c.split) {
      EXPECT_EQ(read->paths, expected);
    }
    if (!c.sha256 && !c.split) {
      EXPECT_EQ(expected.size(), 3u);
    }
  }
  // No index yet, and one cut short.
  const std::string fresh = dir_.file("idx-fresh");
  std::filesystem::create_directories(fresh);
  git(fresh, {"init", "-q"});
  Result<IndexGitlinks> none = read_index_gitlinks(fresh + "/.git/index", 20);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->paths.empty());
  Result<std::string> whole = read_file(dir_.file("idx-1/.git/index"));
  ASSERT_TRUE(whole);
  ASSERT_TRUE(put(fresh + "/.git/index", whole->substr(0, whole->size() / 2)));
  EXPECT_FALSE(read_index_gitlinks(fresh + "/.git/index", 20));
}

}  // namespace
}  // namespace velmora::perm
