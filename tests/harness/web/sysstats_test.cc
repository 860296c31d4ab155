// Machine statistics read from a fixture /proc and /sys copied to a temporary root, so
// each case can change one file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "harness/web/sysstats.h"
#include "support/temp_dir.h"

namespace velmora::harness {
namespace {

// Each test gets a fresh temporary copy of the fixtures, so `put` can rewrite one file without
// affecting other tests. `server_` keeps its stored CPU sample from one `machine_stats_json` call
// to the next within a test.
class SysStatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fixture tree is copied recursively, and the server's roots are then pointed at the
    // copies. Every read made by `machine_stats_json` goes to these files, not to the machine
    // running the test.
    std::filesystem::copy(std::string(VELMORA_SOURCE_DIR) + "/tests/harness/web/fixtures",
                          dir_.path(), std::filesystem::copy_options::recursive);
    server_.proc_root = dir_.file("proc");
    server_.sys_root = dir_.file("sys");
  }
  // Truncates and rewrites the file. An empty text leaves an empty file rather than removing it.
  void put(const std::string& relative, const std::string& text) {
    std::ofstream(dir_.file(relative), std::ios::trunc) << text;
  }
  velmora::testing::TempDir dir_;
  WebServer server_;
};

TEST_F(SysStatsTest, TheFixtureMachine) {
  Json first = machine_stats_json(server_);
  EXPECT_EQ(first["load"], Json::array({0.52, 0.58, 0.59}));
  EXPECT_EQ(first["mem_total_kb"], 512);  // the unreadable first MemTotal line is passed over
  EXPECT_EQ(first["mem_avail_kb"], 256);
  EXPECT_EQ(first["swap_total_kb"], 0);
  EXPECT_EQ(first["swap_free_kb"], 7);
  EXPECT_EQ(first["rss_kb"], 1234);
  EXPECT_EQ(first["temp_c"], 45.5);
  EXPECT_EQ(first["uptime_s"], 12345.67);
  EXPECT_EQ(first["cpu_pct"], nullptr);  // the first call only stores its sample
  EXPECT_EQ(first["busy"], false);
  // The core count depends on the machine running the test, so only its type is checked.
  EXPECT_TRUE(first["cores"].is_number_unsigned());

  // total 1000 → 2000 over the first eight counters (guest ones not added); idle+iowait
  // 800 → 1234.5-ish: 800 → 1676 gives busy 124 of 1000 → 12.4.
  put("proc/stat", "cpu  200 0 124 1476 200 0 0 0 50 50\n");
  EXPECT_EQ(machine_stats_json(server_)["cpu_pct"], 12.4);
}

TEST_F(SysStatsTest, ProcessorShareCases) {
  struct Case {
    const char* name;
    std::string before;
    std::string after;
    Json pct;
  };
  // Each case gives the stat text for a first call and a second call, and the share expected from
  // the second call. Null means no share could be given.
  std::vector<Case> cases = {
      {"counters going backwards in idle", "cpu 100 0 0 900 0\n", "cpu 300 0 0 800 0\n", 100.0},
      {"total that did not grow", "cpu 100 0 0 900 0\n", "cpu 100 0 0 900 0\n", nullptr},
      {"fewer than four counters", "cpu 10 10 10\n", "cpu 20 20 20\n", 100.0},
      {"no stat file", "", "", nullptr},
      {"carriage return and junk tokens", "cpu 100 x 0 900 0 0\r\n", "cpu 150 x 0 950 50 0\r\n",
       66.7},
  };
  for (const Case& c : cases) {
    // Clearing the stored sample makes each case start like a first call. The `before` text is
    // only stored, and the `after` text is measured against it.
    server_.cpu = CpuSample{};
    put("proc/stat", c.before);
    machine_stats_json(server_);
    put("proc/stat", c.after);
    EXPECT_EQ(machine_stats_json(server_)["cpu_pct"], c.pct) << c.name;
  }
}

TEST_F(SysStatsTest, UnreadableSourcesGiveNull) {
  // With both roots gone every source is unreadable. Each numeric field must come back null and
  // `load` an empty array, rather than the call failing.
  std::filesystem::remove_all(dir_.file("proc"));
  std::filesystem::remove_all(dir_.file("sys"));
  Json stats = machine_stats_json(server_);
  for (const char* key : {"cpu_pct", "mem_total_kb", "mem_avail_kb", "swap_total_kb",
                          "swap_free_kb", "rss_kb", "temp_c", "uptime_s"}) {
    EXPECT_EQ(stats[key], nullptr) << key;
  }
  EXPECT_EQ(stats["load"], Json::array());
}

// The cases rewrite the same files in turn, so each case must set its whole file. In `loadavg`, a
// token that does not parse is dropped, and `inf` or `nan` become null. The thermal value is in
// thousandths of a degree, with surrounding spaces allowed: -2500 becomes -2.5.
TEST_F(SysStatsTest, OddFileContents) {
  struct Case {
    std::string file, text, key;
    Json value;
  };
  std::vector<Case> cases = {
      {"proc/loadavg", "0.52 x 0.59 7\n", "load", Json::array({0.52, 0.59})},
      {"proc/loadavg", "inf nan 1\n", "load", Json::array({nullptr, nullptr, 1.0})},
      {"sys/class/thermal/thermal_zone0/temp", "n/a\n", "temp_c", nullptr},
      {"sys/class/thermal/thermal_zone0/temp", "  -2500 \n", "temp_c", -2.5},
      {"proc/uptime", "", "uptime_s", nullptr},
      {"proc/uptime", "up 5\n", "uptime_s", nullptr},
  };
  for (const Case& c : cases) {
    put(c.file, c.text);
    EXPECT_EQ(machine_stats_json(server_)[c.key], c.value) << c.file << ": " << c.text;
  }
}

// `busy_percent(busy, total)` gives the percentage to one decimal. For example, 12345 of 100000 is
// 12.345 %, which becomes 12.3, and 125 of 1000 stays 12.5.
TEST(BusyPercent, RoundsHalfAwayFromZero) {
  EXPECT_EQ(busy_percent(12345, 100000), 12.3);
  EXPECT_EQ(busy_percent(125, 1000), 12.5);
  EXPECT_EQ(busy_percent(1, 2000), 0.1);  // 0.05 % rounds up
  EXPECT_EQ(busy_percent(0, 10), 0.0);
  EXPECT_EQ(busy_percent(10, 10), 100.0);
}

}  // namespace
}  // namespace velmora::harness
