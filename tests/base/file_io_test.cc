/*
 * Tests the atomic file writer, read_file and the path-name helpers. Each test works in its own
 * fresh temporary folder, which TempDir creates and removes with everything in it. The writes
 * check modes, replacement of existing content, symbolic links and the wording of errors.
 */
#include "base/file_io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace velmora {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "velmora-test-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, so it needs the string's writable buffer.
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(AtomicWrite, CreatesParentsWithModesAndReplacesContent) {
  TempDir dir;
  std::string target = dir.path() + "/a/b/config.json";
  ASSERT_TRUE(write_file_atomic(target, "first"));
  ASSERT_TRUE(write_file_atomic(target, "second"));
  EXPECT_EQ(read_file(target).value(), "second");
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // Files are written 0600 and created parent folders 0700 unless a mode is given.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir.path() + "/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // No temporary sibling is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() + "/a/b"), fs::directory_iterator()),
            1);
}

TEST(AtomicWrite, ModeIsExactWhateverTheUmask) {
  TempDir dir;
  // With umask 0077 a mode applied through open alone would lose 0044; the umask is restored
  // before the asserts so a failing check leaves it unchanged.
  mode_t old = ::umask(0077);
  Status written = write_file_atomic(dir.path() + "/f", "x", {.mode = 0644});
  ::umask(old);
  ASSERT_TRUE(written);
  struct stat st;
  ASSERT_EQ(::stat((dir.path() + "/f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(AtomicWrite, ReplacesASymlinkItselfNotItsTarget) {
  TempDir dir;
  std::string outside = dir.path() + "/outside";
  ASSERT_TRUE(write_file_atomic(outside, "keep"));
  std::string link = dir.path() + "/link";
  ASSERT_EQ(::symlink(outside.c_str(), link.c_str()), 0);
  // The link entry itself is replaced by a regular file; the file it pointed to keeps "keep".
  ASSERT_TRUE(write_file_atomic(link, "new"));
  EXPECT_EQ(read_file(outside).value(), "keep");
  EXPECT_EQ(read_file(link).value(), "new");
  EXPECT_FALSE(fs::is_symlink(link));
}

TEST(AtomicWrite, FailureNamesTheSystemCause) {
  TempDir dir;
  ASSERT_TRUE(write_file_atomic(dir.path() + "/file", "x"));
  Status s = write_file_atomic(dir.path() + "/file/below", "x");
  ASSERT_FALSE(s);
  // "file" is a regular file, so the path below it cannot be created; the error is only the
  // system's text.
  EXPECT_EQ(s.error(), "Not a directory");
}

TEST(ReadFile, MissingFileGivesTheSystemText) {
  auto r = read_file("/nonexistent/velmora");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory");
}

TEST(Paths, ParentNameAndExtension) {
  EXPECT_EQ(parent_path("/a/b/c.json"), "/a/b");
  EXPECT_EQ(parent_path("c.json"), "");
  EXPECT_EQ(parent_path("/c"), "/");
  EXPECT_EQ(file_name("/a/b/c.json"), "c.json");
  EXPECT_EQ(replace_extension("/run/out/worker.log", "jsonl.1"), "/run/out/worker.jsonl.1");
  // Without an extension the new one is appended; a leading dot (".hidden") and a dot in a folder
  // name are not extensions.
  EXPECT_EQ(replace_extension("/run/out/worker", "jsonl.1"), "/run/out/worker.jsonl.1");
  EXPECT_EQ(replace_extension("/x.d/.hidden", "tmp"), "/x.d/.hidden.tmp");
  EXPECT_EQ(replace_extension("config.json", "json.tmp"), "config.json.tmp");
}

}  // namespace
}  // namespace velmora
