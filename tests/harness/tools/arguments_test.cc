#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>

#include "harness/tools/arguments.h"

namespace velmora::harness {
namespace {

struct CountCase {
  std::string json;
  std::optional<std::uint64_t> expected;
};

void PrintTo(const CountCase& c, std::ostream* out) { *out << c.json; }

class NonNegativeTable : public ::testing::TestWithParam<CountCase> {};

TEST_P(NonNegativeTable, KeepsOnlyWholeNumbersOfZeroOrMore) {
  const CountCase& c = GetParam();
  EXPECT_EQ(non_negative(Json::parse(c.json)), c.expected) << c.json;
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, NonNegativeTable,
    ::testing::Values(CountCase{"0", 0}, CountCase{"42", 42},
                      CountCase{"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
                      CountCase{"-1", std::nullopt}, CountCase{"2.5", std::nullopt},
                      CountCase{"3.0", std::nullopt}, CountCase{"\"10\"", std::nullopt},
                      CountCase{"true", std::nullopt}, CountCase{"null", std::nullopt},
                      CountCase{"[1]", std::nullopt}));

TEST(NonNegative, AbsentMemberCountsAsAbsent) {
  EXPECT_EQ(non_negative(json_member(Json::object(), "timeout")), std::nullopt);
}

}  // namespace
}  // namespace velmora::harness
