// The git check's reader of the index against the machine's git: exactly the submodule
// entries "git ls-files --stage" lists, in each index version.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "core/perm/git/git_folder_reads.h"
#include "core/perm/git/git_index.h"
#include "core/perm/git_repo_fixture.h"

namespace velmora::perm {
namespace {

using GitFiles = GitConfigRepo;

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
