// Unique names and the identifier rule of runs (which provider ids share).
#include "node/record/run_folder.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "node/store/providers.h"

namespace velmora::node {
namespace {

// Each id is the prefix, a dash, decimal seconds, a dash and six lowercase hex digits, and
// back-to-back calls raise the last two hex digits by one.
TEST(RunFolder, UniqueIdsHaveTheirShapeAndCountInTheLastTwoDigits) {
  const std::string a = new_unique_id("mcpcall");
  const std::string b = new_unique_id("mcpcall");
  for (const std::string& id : {a, b}) {
    ASSERT_EQ(id.rfind("mcpcall-", 0), 0u) << id;
    const std::size_t dash = id.rfind('-');
    // 8 is the length of "mcpcall-", so the seconds run from there to the last dash.
    const std::string seconds = id.substr(8, dash - 8);
    const std::string hex = id.substr(dash + 1);
    EXPECT_FALSE(seconds.empty());
    EXPECT_EQ(seconds.find_first_not_of("0123456789"), std::string::npos) << id;
    ASSERT_EQ(hex.size(), 6u) << id;
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  }
  // The last two hex digits count modulo 256: if a ends in "ff", b must end in "00", since (255 +
  // 1) & 0xFF is 0.
  const unsigned na = std::stoul(a.substr(a.size() - 2), nullptr, 16);
  const unsigned nb = std::stoul(b.substr(b.size() - 2), nullptr, 16);
  EXPECT_EQ(nb, (na + 1) & 0xFF);
  std::set<std::string> tails;
  // 256 calls in a row give 256 distinct tails, so one wrap of the counter repeats no value.
  for (int i = 0; i < 256; ++i) {
    const std::string id = new_unique_id("x");
    tails.insert(id.substr(id.size() - 2));
  }
  EXPECT_EQ(tails.size(), 256u);
}

TEST(RunFolder, ProviderAndRunIdRule) {
  // The 48-character id passes and the 49-character one fails; a leading dash, uppercase, dots,
  // spaces and non-ASCII bytes are all rejected.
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
  // Each case is checked against both rules, so provider ids and run ids must accept and reject
  // the same strings.
  for (const auto& [id, valid] : cases) {
    EXPECT_EQ(is_valid_provider_id(id), valid) << id;
    EXPECT_EQ(is_valid_run_id(id), valid) << id;
  }
}

}  // namespace
}  // namespace velmora::node
