#include "base/random.h"

#include <gtest/gtest.h>

#include <array>

namespace velmora {
namespace {

TEST(Random, FillsTheWholeBufferWithFreshBytes) {
  // A large request may come back in several short reads; all of it must be filled.
  std::array<std::uint8_t, 4096> first{};
  std::array<std::uint8_t, 4096> second{};
  ASSERT_TRUE(fill_random(first));
  ASSERT_TRUE(fill_random(second));
  EXPECT_NE(first, second);
  // 4096 zero bytes left at the end would mean the tail was never written.
  std::size_t zeros_at_end = 0;
  for (auto it = first.rbegin(); it != first.rend() && *it == 0; ++it) ++zeros_at_end;
  EXPECT_LT(zeros_at_end, 16u);

  Result<std::string> bytes = random_bytes(33);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), 33u);
  EXPECT_TRUE(fill_random({}));
}

}  // namespace
}  // namespace velmora
