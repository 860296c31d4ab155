// Text cuts, unique names, identifier rules, base64 and the node's file writes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/file_io.h"
#include "base/text.h"
#include "node/runs/render.h"
#include "node/runs/run_folder.h"
#include "node/store/files.h"
#include "node/store/providers.h"
#include "support/temp_dir.h"

namespace velmora::node {
namespace {

// Appended by truncate_chars when it cuts.
const std::string kEllipsis = "\xE2\x80\xA6";

TEST(Util, TruncateCharsCountsCharactersNotBytes) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string expected;
  };
  // The limit counts UTF-8 characters: the two-byte sequence counts as one, so limit 3 keeps 4
  // bytes, and limit 5 equals the text's length, so nothing is cut. Limit 0 on non-empty text
  // leaves only the ellipsis, but empty text stays empty.
  const std::vector<Case> cases = {
      {"h\xC3\xA9llo", 3, "h\xC3\xA9l" + kEllipsis},
      {"h\xC3\xA9llo", 5, "h\xC3\xA9llo"},
      {"h\xC3\xA9llo", 9, "h\xC3\xA9llo"},
      {"h\xC3\xA9llo", 0, kEllipsis},
      {"", 0, ""},
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 1, "\xF0\x9F\x98\x80" + kEllipsis},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(truncate_chars(c.text, c.limit), c.expected) << c.text << " / " << c.limit;
  }
}

TEST(Util, WordsCutJoinsWordsAndCutsByCharacters) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string expected;
  };
  // White-space runs become one space and the ends are trimmed; limit 0 means no cut; a cut adds
  // no ellipsis and may keep a trailing space, as limit 4 shows.
  const std::vector<Case> cases = {
      {"  fix\tthe \n\n bug  ", 0, "fix the bug"},
      {"fix the bug", 5, "fix t"},
      {"fix the bug", 4, "fix "},
      {"fix the bug", 3, "fix"},
      {"\xC3\xA9t\xC3\xA9 ici", 4, "\xC3\xA9t\xC3\xA9 "},
      {"a\xE2\x80\x83" "b", 0, "a b"},  // em space is white space too
      {"   ", 10, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(words_cut(c.text, c.limit), c.expected) << c.text << " / " << c.limit;
  }
}

TEST(Util, UniqueIdsHaveTheirShapeAndCountInTheLastTwoDigits) {
  const std::string a = new_unique_id("mcpcall");
  const std::string b = new_unique_id("mcpcall");
  for (const std::string& id : {a, b}) {
    // The shape is the prefix, a dash, decimal seconds, a dash and six lower-case hex digits;
    // offset 8 is the length of "mcpcall-".
    ASSERT_EQ(id.rfind("mcpcall-", 0), 0u) << id;
    const std::size_t dash = id.rfind('-');
    const std::string seconds = id.substr(8, dash - 8);
    const std::string hex = id.substr(dash + 1);
    EXPECT_FALSE(seconds.empty());
    EXPECT_EQ(seconds.find_first_not_of("0123456789"), std::string::npos) << id;
    ASSERT_EQ(hex.size(), 6u) << id;
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  }
  // The last two hex digits act as a counter: consecutive calls differ by one modulo 256, so 256
  // calls give 256 distinct tails. This assumes nothing else calls new_unique_id meanwhile.
  const unsigned na = std::stoul(a.substr(a.size() - 2), nullptr, 16);
  const unsigned nb = std::stoul(b.substr(b.size() - 2), nullptr, 16);
  EXPECT_EQ(nb, (na + 1) & 0xFF);
  std::set<std::string> tails;
  for (int i = 0; i < 256; ++i) {
    const std::string id = new_unique_id("x");
    tails.insert(id.substr(id.size() - 2));
  }
  EXPECT_EQ(tails.size(), 256u);
}

TEST(Util, ProviderAndRunIdRule) {
  // Both ids follow one rule; the cases show a length of 1 to 48, and no upper case, dot, space,
  // non-ASCII byte or leading '-'.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"a", true},
      {"7", true},
      {"my_key-2", true},
      {"a_-_b", true},
      {std::string(48, 'x'), true},
      {"", false},
      {"-a", false},
      {"My", false},
      {"a.b", false},
      {"a b", false},
      {"\xC3\xA9", false},
      {std::string(49, 'x'), false},
  };
  for (const auto& [id, valid] : cases) {
    EXPECT_EQ(is_valid_provider_id(id), valid) << id;
    EXPECT_EQ(is_valid_run_id(id), valid) << id;
  }
}

TEST(Util, ElapsedHasOneDecimal) {
  EXPECT_EQ(format_elapsed(0.04f), "0.0s");
  EXPECT_EQ(format_elapsed(12.34f), "12.3s");
  EXPECT_EQ(format_elapsed(0.0f), "0.0s");
}

TEST(Util, Base64RoundTripsAndRejectsEverySloppyForm) {
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
      {std::string("\x00\xff\xfe", 3), "AP/+"},
  };
  for (const auto& [plain, encoded] : pairs) {
    EXPECT_EQ(base64_encode(plain), encoded);
    EXPECT_EQ(base64_decode(encoded), plain) << encoded;
  }
  // Leading and trailing white space is ignored, but white space inside is not, as "Zm 8=" below
  // shows.
  EXPECT_EQ(base64_decode("  Zm8=\n"), "fo");
  // Rejected: missing padding, too much or misplaced padding, the URL-safe alphabet, a stray '!',
  // and leftover bits that are not zero ("Zh==" and "Zm9=" end in set bits).
  for (const char* bad : {"Zm8", "Zm9", "Z===", "Zm=v", "Zm8=Zm8=", "Zh==", "Zm9=", "Zm9v!",
                          "Zm-_", "Zm 8="}) {
    EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
  }
}

TEST(Util, JoinPathPutsOneSlashBetween) {
  EXPECT_EQ(join_path("/a", "b"), "/a/b");
  EXPECT_EQ(join_path("/a/", "b"), "/a/b");
  EXPECT_EQ(join_path("/a", "/b"), "/a/b");
  // An empty base gives the second part alone, with no leading slash.
  EXPECT_EQ(join_path("", "b"), "b");
}

TEST(Util, AtomicWriteCreatesParentsLeavesNoTemporaryAndIsOwnerOnly) {
  testing::TempDir dir;
  const std::string target = dir.path() + "/a/b/c.json";
  // The parent folders a/b do not exist yet; the second write replaces the first.
  ASSERT_TRUE(write_file_atomic_at(target, "one"));
  ASSERT_TRUE(write_file_atomic_at(target, "two"));
  EXPECT_EQ(read_file(target).value_or(""), "two");
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  // Only the owner may read and write the file.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path() + "/a/b")) {
    names.push_back(entry.path().filename().string());
  }
  // Only the target is left in the folder, so no temporary file from either write remains.
  EXPECT_EQ(names, std::vector<std::string>{"c.json"});
}

TEST(Util, AtomicWriteErrorNamesThePath) {
  testing::TempDir dir;
  const std::string blocker = dir.file("file");
  ASSERT_TRUE(write_file_atomic_at(blocker, "x"));
  const std::string target = blocker + "/inside.json";  // parent is a file
  Status written = write_file_atomic_at(target, "y");
  ASSERT_FALSE(written);
  // The error starts with the target path and a colon-space, followed by a non-empty reason.
  EXPECT_EQ(written.error().rfind(target + ": ", 0), 0u) << written.error();
  EXPECT_GT(written.error().size(), target.size() + 2);
}

TEST(Util, PlainWriteReplacesAndReportsTheSystemError) {
  testing::TempDir dir;
  const std::string target = dir.file("plain.txt");
  ASSERT_TRUE(write_file_plain(target, "long text"));
  // The shorter second text must replace the file completely, not just overwrite its start.
  ASSERT_TRUE(write_file_plain(target, "short"));
  EXPECT_EQ(read_file(target).value_or(""), "short");
  Status failed = write_file_plain(dir.file("missing/x"), "y");
  ASSERT_FALSE(failed);
  // Unlike the atomic write, the error is the bare system message with no path.
  EXPECT_EQ(failed.error(), "No such file or directory");
}

}  // namespace
}  // namespace velmora::node
