// The node's file writes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "node/store/files.h"
#include "support/temp_dir.h"

namespace velmora::node {
namespace {

// Checks the node's two file writers against a temporary folder. The atomic writer must create
// missing parent folders, replace earlier content, leave only the target behind with owner-only
// permissions, and begin any error with the path. The plain writer must replace content and report
// only the system's error text.
TEST(Util, AtomicWriteCreatesParentsLeavesNoTemporaryAndIsOwnerOnly) {
  testing::TempDir dir;
  const std::string target = dir.path() + "/a/b/c.json";
  ASSERT_TRUE(write_file_atomic_at(target, "one"));
  ASSERT_TRUE(write_file_atomic_at(target, "two"));
  EXPECT_EQ(read_file(target).value_or(""), "two");
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  // Masking with 0777 drops the file-type bits, so only the permission bits are compared; 0600 is
  // owner read and write.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::vector<std::string> names;
  // Listing the folder after two writes shows that no temporary file from the replace is left next
  // to the target.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path() + "/a/b")) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"c.json"});
}

TEST(Util, AtomicWriteErrorNamesThePath) {
  testing::TempDir dir;
  const std::string blocker = dir.file("file");
  ASSERT_TRUE(write_file_atomic_at(blocker, "x"));
  const std::string target = blocker + "/inside.json";  // parent is a file
  Status written = write_file_atomic_at(target, "y");
  ASSERT_FALSE(written);
  // rfind at position 0 is a starts-with test: the error must open with the path and ": ", and the
  // next check requires a reason after it.
  EXPECT_EQ(written.error().rfind(target + ": ", 0), 0u) << written.error();
  EXPECT_GT(written.error().size(), target.size() + 2);
}

TEST(Util, PlainWriteReplacesAndReportsTheSystemError) {
  testing::TempDir dir;
  const std::string target = dir.file("plain.txt");
  // Writing the longer text first shows the second write truncates: "short" over "long text" must
  // leave no trailing characters.
  ASSERT_TRUE(write_file_plain(target, "long text"));
  ASSERT_TRUE(write_file_plain(target, "short"));
  EXPECT_EQ(read_file(target).value_or(""), "short");
  Status failed = write_file_plain(dir.file("missing/x"), "y");
  ASSERT_FALSE(failed);
  // Unlike the atomic writer, this message is the bare system text with no path in front.
  EXPECT_EQ(failed.error(), "No such file or directory");
}

}  // namespace
}  // namespace velmora::node
