// node.log as the supervisor writes it: APP lines, whole relayed lines, rotation between
// lines, owner-only mode.
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "node-app/supervisor/node_log_writer.h"
#include "support/env_guard.h"
#include "support/temp_dir.h"

namespace velmora::app {
namespace {

using velmora::testing::EnvGuard;
using velmora::testing::TempDir;

// Returns the whole file; a missing file gives an empty string.
std::string read_text(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Splits on newlines without keeping them. A carriage return stays at the end of its line, and a
// final line without a newline is still returned.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(AppLogLine, HasTheDaemonsFrame) {
  // Hour, minute and second are zero-padded to two digits, then two spaces, `APP` padded to the
  // message column, the text and a newline.
  EXPECT_EQ(app_log_line(14, 3, 7, "starting the node"), "14:03:07  APP    starting the node\n");
  EXPECT_EQ(app_log_line(0, 0, 0, "stopped"), "00:00:00  APP    stopped\n");
}

TEST(AppLogLine, StampedInLocalTime) {
  TempDir dir;
  EnvGuard env;
  env.set("TZ", "VLM-13");  // thirteen hours east of UTC, no daylight saving
  ::tzset();
  NodeLogWriter log(dir.file("node.log"), 1 << 20);
  std::string expected[2];
  // The expected hour is computed just before and just after the write. If the hour changes during
  // the write, either value matches, and only the first two characters are compared.
  for (int i = 0; i < 2; ++i) {
    // Read the clock around the write: the line shows one of the two hours.
    time_t now = ::time(nullptr) + 13 * 3600;
    tm utc{};
    ::gmtime_r(&now, &utc);
    expected[i] = app_log_line(utc.tm_hour, utc.tm_min, utc.tm_sec, "x").substr(0, 2);
    if (i == 0) log.app_line("x");
  }
  // Restores the zone so later tests in the same process stamp in their usual local time.
  env.unset("TZ");
  ::tzset();
  std::string hour = read_text(dir.file("node.log")).substr(0, 2);
  EXPECT_TRUE(hour == expected[0] || hour == expected[1]) << hour;
}

TEST(NodeLogWriter, RelaysWholeLinesAroundAppLines) {
  TempDir dir;
  NodeLogWriter log(dir.file("node.log"), 1 << 20);
  // The trailing `sec` is held back as a partial line. The `APP` line is written whole before it,
  // and `ond\r\n` completes it.
  log.relay("12:00:00  INFO   first\n12:00:01  INFO   sec");
  log.app_line("the node ended (exit code: 2)");  // must not land inside "sec…ond"
  log.relay("ond\r\nno end");
  // Writes the held partial `no end`, which otherwise would stay unwritten.
  log.flush_partial();
  std::vector<std::string> lines = lines_of(read_text(dir.file("node.log")));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "12:00:00  INFO   first");
  EXPECT_NE(lines[1].find("APP    the node ended (exit code: 2)"), std::string::npos);
  EXPECT_EQ(lines[2], "12:00:01  INFO   second\r");
  EXPECT_EQ(lines[3], "no end");

  struct stat st;
  ASSERT_EQ(::stat(dir.file("node.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the log carries task text";
}

TEST(NodeLogWriter, FollowsTheFileAtItsPath) {
  TempDir dir;
  // Removing or renaming the file must not lose later lines. After the removal, `two` goes to a
  // new `node.log`; after the rename, `three` goes to another new one, and the moved file keeps
  // `two`.
  NodeLogWriter log(dir.file("node.log"), 1 << 20);
  log.app_line("one");
  std::filesystem::remove(dir.file("node.log"));  // a person cleared the log
  log.app_line("two");
  std::filesystem::rename(dir.file("node.log"), dir.file("moved.log"));
  log.relay("three\n");
  EXPECT_NE(read_text(dir.file("moved.log")).find("two"), std::string::npos);
  EXPECT_EQ(read_text(dir.file("node.log")), "three\n");
}

TEST(NodeLogWriter, RotatesAboveTheLimitOnly) {
  struct Case {
    std::size_t size;
    bool rotated;
  } cases[] = {{100, false}, {101, true}};
  for (const Case& c : cases) {
    TempDir dir;
    // `size - 1` letters plus the newline make the file exactly `c.size` bytes.
    std::ofstream(dir.file("node.log")) << std::string(c.size - 1, 'a') << '\n';
    std::ofstream(dir.file("node.log.1")) << "older\n";
    NodeLogWriter log(dir.file("node.log"), 100);
    log.rotate_if_needed();
    EXPECT_EQ(std::filesystem::exists(dir.file("node.log")), !c.rotated) << c.size;
    EXPECT_EQ(read_text(dir.file("node.log.1")).size(), c.rotated ? c.size : 6u) << c.size;
  }
}

TEST(NodeLogWriter, KeepsTheFileBoundedWhileRelayingWithoutLosingALine) {
  TempDir dir;
  NodeLogWriter log(dir.file("node.log"), 1000);
  // 150 numbered lines of 10 bytes in odd-sized pieces: one rotation, no split line.
  std::string all;
  for (int i = 0; i < 150; ++i) {
    char line[16];
    std::snprintf(line, sizeof line, "line %04d\n", i);
    all += line;
  }
  for (std::size_t at = 0; at < all.size(); at += 37)
    log.relay(std::string_view(all).substr(at, 37));
  log.flush_partial();
  std::string older = read_text(dir.file("node.log.1"));
  std::string current = read_text(dir.file("node.log"));
  EXPECT_LE(older.size(), 1000u + 37u);
  EXPECT_EQ(older + current, all);
  EXPECT_EQ(older.back(), '\n') << "rotated between two lines";
}

}  // namespace
}  // namespace velmora::app
