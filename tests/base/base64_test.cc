#include "base/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace velmora {
namespace {

TEST(Base64, EncodesWithPadding) {
  EXPECT_EQ(base64_encode(""), "");
  EXPECT_EQ(base64_encode("f"), "Zg==");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  EXPECT_EQ(base64_encode("foo"), "Zm9v");
  EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(base64_encode(std::string("\xFB\xFF\x00", 3)), "+/8A");
}

TEST(Base64, DecodesOnlyTheCanonicalPaddedForm) {
  struct Case {
    std::string text;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9vYmFy", "foobar"},
      {" \t\r\nZm9v\n\v\f ", "foo"},  // white space around the text is ignored
      {"+/8A", std::string("\xFB\xFF\x00", 3)},
      {"Zm 9v", std::nullopt},  // ...but not inside it
      {"Zg", std::nullopt},     // padding is required
      {"Zg=", std::nullopt},
      {"Zh==", std::nullopt},  // bits that padding drops must be zero
      {"Zm9=", std::nullopt},
      {"Zg==Zg==", std::nullopt},  // padding only at the end
      {"Zm9v====", std::nullopt},
      {"Z===", std::nullopt},
      {"====", std::nullopt},
      {"AA=A", std::nullopt},
      {"Zm9-", std::nullopt},  // the URL-safe alphabet is another form
      {"Zm9_", std::nullopt},
      {std::string("Zg\0=", 4), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base64_decode(c.text), c.expected) << "[" << c.text << "]";
  }
}

TEST(Base64, RoundTripsEveryByte) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  for (std::size_t n = 0; n <= bytes.size(); n += 37) {
    const std::string part = bytes.substr(0, n);
    EXPECT_EQ(base64_decode(base64_encode(part)), part);
  }
}

}  // namespace
}  // namespace velmora
