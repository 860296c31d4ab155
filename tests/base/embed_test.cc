/*
 * Checks the generated test fixture: two files carried under their relative names with their exact
 * bytes, and find_embedded matching whole names only.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/embedded.h"
#include "embedded/test_fixture.h"

namespace velmora {
namespace {

TEST(Embed, CarriesEachFileByteForByteUnderItsRelativeName) {
  auto files = embedded::test_fixture();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].name, "a.txt");
  EXPECT_EQ(files[0].data, "hello\n");
  EXPECT_EQ(files[1].name, "sub/bin.dat");
  // The explicit length keeps the NUL byte inside the expected text.
  EXPECT_EQ(files[1].data, std::string("\x00\x01\xff\"\\", 5));
}

TEST(Embed, FindsByNameOrAnswersNull) {
  auto files = embedded::test_fixture();
  ASSERT_NE(find_embedded(files, "sub/bin.dat"), nullptr);
  EXPECT_EQ(find_embedded(files, "sub/bin.dat")->data.size(), 5u);
  EXPECT_EQ(find_embedded(files, "missing"), nullptr);
  // A folder prefix of a name is not a match.
  EXPECT_EQ(find_embedded(files, "sub"), nullptr);
}

}  // namespace
}  // namespace velmora
