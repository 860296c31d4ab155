// Memory and uptime parsed from the kernel's text formats, and read below a proc root.
#include "platform/machine.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace velmora::platform {
namespace {

// The head of a real /proc/meminfo, as the kernel aligns it.
constexpr const char* kMeminfo =
    "MemTotal:       16318256 kB\n"
    "MemFree:         1203484 kB\n"
    "MemAvailable:    9873412 kB\n"
    "Buffers:          612340 kB\n"
    "Cached:          7654320 kB\n"
    "SwapCached:         1024 kB\n"
    "SwapTotal:       2097148 kB\n"
    "SwapFree:        2000000 kB\n";

// proc_field returns the value of the first line whose key matches exactly, with case counted, and
// whose value parses. Lines with a missing, non-numeric, negative or too-large value are skipped.
// For example, "MemTotal::: +3 kB\r\n" still yields 3 despite the extra colons, the plus sign and
// the carriage return.
TEST(ProcField, FirstParsableLineWins) {
  struct Case {
    std::string text, key;
    std::optional<std::uint64_t> value;
  };
  for (const Case& c : std::vector<Case>{
           {"MemTotal:   512 kB\n", "MemTotal", 512},
           {"MemTotal: x\nMemTotal: 9\n", "MemTotal", 9},
           {"MemTotal:\nMemTotal: 9", "MemTotal", 9},
           {"memtotal: 5\n", "MemTotal", std::nullopt},
           {"MemTotal::: +3 kB\r\n", "MemTotal", 3},
           {"VmRSS:\t 77 kB\n", "VmRSS", 77},
           {"", "VmRSS", std::nullopt},
           {kMeminfo, "SwapCached", 1024},
           // A value that does not fit, or a sign, makes the line unusable.
           {"MemTotal: 18446744073709551616 kB\n", "MemTotal", std::nullopt},
           {"MemTotal: -5 kB\nMemTotal: 6 kB\n", "MemTotal", 6},
       }) {
    EXPECT_EQ(proc_field(c.text, c.key), c.value) << c.text;
  }
}

// Each of the four figures is parsed on its own. A bad or missing line leaves only that figure
// empty.
TEST(ParseMeminfo, EachFigureStandsAlone) {
  struct Case {
    const char* name;
    std::string text;
    MemoryKib want;
  };
  const std::vector<Case> cases = {
      {"a real file", kMeminfo, {16318256, 9873412, 2097148, 2000000}},
      {"a malformed line among good ones",
       "MemTotal:       16318256 kB\nMemAvailable:   lots kB\nSwapTotal: 0 kB\nSwapFree: 0 kB\n",
       {16318256, std::nullopt, 0, 0}},
      {"no swap lines (an older kernel)",
       "MemTotal: 1024 kB\nMemAvailable: 512 kB\n",
       {1024, 512, std::nullopt, std::nullopt}},
      {"not a meminfo file at all", "12345.67 999.0\n", {}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) {
    const MemoryKib got = parse_meminfo(c.text);
    EXPECT_EQ(got.total, c.want.total) << c.name;
    EXPECT_EQ(got.available, c.want.available) << c.name;
    EXPECT_EQ(got.swap_total, c.want.swap_total) << c.name;
    EXPECT_EQ(got.swap_free, c.want.swap_free) << c.name;
  }
}

// Leading spaces and whole numbers are accepted. A decimal comma, a word, inf and nan are all
// rejected.
TEST(ParseUptime, TheFirstFieldWhenItIsAFiniteNumber) {
  const std::vector<std::pair<std::string, std::optional<double>>> cases = {
      {"12345.67 45678.90\n", 12345.67},
      {"  7 8", 7.0},
      {"0.00 0.00\n", 0.0},
      {"", std::nullopt},
      {"\n", std::nullopt},
      {"up 5\n", std::nullopt},
      {"12,5 3\n", std::nullopt},
      {"inf 1\n", std::nullopt},
      {"nan 1\n", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_uptime(text), want) << text;
}

// Given a folder, the readers use meminfo and uptime inside it instead of /proc. A folder that
// does not exist gives four empty figures and no uptime.
TEST(ReadMachineFacts, BelowAProcRootOrNothing) {
  testing::TempDir root;
  std::ofstream(root.file("meminfo")) << kMeminfo;
  std::ofstream(root.file("uptime")) << "350735.47 234388.90\n";
  const MemoryKib memory = read_meminfo(root.path());
  EXPECT_EQ(memory.total, 16318256u);
  EXPECT_EQ(memory.swap_free, 2000000u);
  EXPECT_EQ(read_uptime(root.path()), 350735.47);

  const std::string missing = root.file("no-such-folder");
  const MemoryKib none = read_meminfo(missing);
  EXPECT_FALSE(none.total || none.available || none.swap_total || none.swap_free);
  EXPECT_EQ(read_uptime(missing), std::nullopt);
}

TEST(ReadMachineFacts, ThisMachine) {
  const MemoryKib memory = read_meminfo();
  ASSERT_TRUE(memory.total && memory.available);
  EXPECT_GT(*memory.total, 0u);
  // Available memory can never exceed the total.
  EXPECT_LE(*memory.available, *memory.total);
  const std::optional<double> uptime = read_uptime();
  ASSERT_TRUE(uptime);
  // Both count from boot with suspended time included: the clock read after the file
  // cannot be behind the file's whole seconds.
  EXPECT_GE(seconds_since_boot(), static_cast<std::uint64_t>(*uptime));
  // The clock counts from boot, so on a running machine it is past zero.
  EXPECT_GT(seconds_since_boot(), 0u);
}

}  // namespace
}  // namespace velmora::platform
