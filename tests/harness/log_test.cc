#include "harness/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/file_io.h"
#include "support/temp_dir.h"

namespace velmora::harness {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

Json parse(const std::string& text) { return Json::parse(text); }

TEST(WorkerLog, RecordCarriesFixedKeysThatWinOverTheEventsOwn) {
  WorkerLog log;
  log.log_event(LogLevel::kWarn, "step", "step 1/30",
                {{"kind", "prune"}, {"seq", 99}, {"depth", 0}, {"step", 1}, {"max", 30}});
  auto entries = log.wait_events_since(0, 0ms);
  ASSERT_EQ(entries.size(), 1u);
  Json record = parse(entries[0].second);
  EXPECT_EQ(record["kind"], "step");
  EXPECT_EQ(record["seq"], 0);
  EXPECT_EQ(record["lvl"], "warn");
  EXPECT_EQ(record["msg"], "step 1/30");
  EXPECT_GT(record["ts"].get<std::uint64_t>(), 1600000000000u);
  // Keys in ascending byte order.
  std::string text = entries[0].second;
  EXPECT_LT(text.find("\"depth\""), text.find("\"kind\""));
  EXPECT_LT(text.find("\"max\""), text.find("\"msg\""));
  EXPECT_LT(text.find("\"step\""), text.find("\"ts\""));
}

TEST(WorkerLog, FieldsThatAreNotAnObjectLeaveOnlyTheFixedKeys) {
  WorkerLog log;
  log.log_event(LogLevel::kInfo, "mcp", "mcp: x", Json::array({1, 2}));
  Json record = parse(log.wait_events_since(0, 0ms)[0].second);
  EXPECT_EQ(record.size(), 5u);
}

TEST(WorkerLog, RedactsRegisteredSecretsInMessageAndTextOnly) {
  WorkerLog log;
  log.register_secret("12345");  // too short: never redacted
  log.register_secret("sk-abcdef");
  log.register_secret("sk-abcdef");  // once only
  log.log_event(LogLevel::kInfo, "tool_output", "key sk-abcdef and 12345",
                {{"text", "out sk-abcdef sk-abcdef"}, {"other", "sk-abcdef"}});
  Json record = parse(log.wait_events_since(0, 0ms)[0].second);
  EXPECT_EQ(record["msg"], "key [redacted] and 12345");
  EXPECT_EQ(record["text"], "out [redacted] [redacted]");
  EXPECT_EQ(record["other"], "sk-abcdef");
}

TEST(WorkerLog, SecretsApplyInRegistrationOrder) {
  WorkerLog log;
  log.register_secret("abcdef");
  log.register_secret("abcdefgh");  // already broken up by the first
  EXPECT_EQ(log.redact_secrets("xabcdefghx"), "x[redacted]ghx");
}

TEST(WorkerLog, BufferKeepsTheNewest4000Records) {
  WorkerLog log;
  for (int i = 0; i < 4001; ++i) log.log_event(LogLevel::kInfo, "step", "s");
  auto entries = log.wait_events_since(0, 0ms);
  ASSERT_EQ(entries.size(), 4000u);
  EXPECT_EQ(entries.front().first, 1u);
  EXPECT_EQ(entries.back().first, 4000u);
}

TEST(WorkerLog, BufferIsBoundedByBytes) {
  WorkerLog log;
  std::string big(100000, 'x');
  for (int i = 0; i < 30; ++i) log.log_event(LogLevel::kInfo, "step", big);
  auto entries = log.wait_events_since(0, 0ms);
  std::size_t bytes = 0;
  for (auto& e : entries) bytes += e.second.size();
  EXPECT_LE(bytes, WorkerLog::kMaxBytes);
  EXPECT_EQ(entries.size(), 20u);  // each record is a little over 100000 bytes
  EXPECT_EQ(entries.back().first, 29u);
}

TEST(WorkerLog, WaitingSinceAFutureNumberReturnsEverythingBuffered) {
  WorkerLog log;
  for (int i = 0; i < 5; ++i) log.log_event(LogLevel::kInfo, "step", "s");
  EXPECT_EQ(log.wait_events_since(10, 0ms).size(), 5u);
  EXPECT_EQ(log.wait_events_since(3, 0ms).size(), 2u);
  EXPECT_TRUE(log.wait_events_since(5, 10ms).empty());
}

TEST(WorkerLog, WaiterWakesForARecordFromAnotherThread) {
  WorkerLog log;
  log.log_event(LogLevel::kInfo, "step", "first");
  std::thread writer([&] {
    std::this_thread::sleep_for(20ms);
    log.log_event(LogLevel::kInfo, "step", "second");
  });
  auto entries = log.wait_events_since(1, 10s);
  writer.join();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].first, 1u);
  EXPECT_EQ(parse(entries[0].second)["msg"], "second");
}

TEST(WorkerLog, ConcurrentWritersGetUniqueIncreasingNumbers) {
  WorkerLog log;
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < 250; ++i) log.log_event(LogLevel::kInfo, "step", "s");
    });
  }
  for (auto& w : writers) w.join();
  auto entries = log.wait_events_since(0, 0ms);
  ASSERT_EQ(entries.size(), 1000u);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].first, i);
    EXPECT_EQ(parse(entries[i].second)["seq"], i);
  }
}

TEST(WorkerLog, FileGetsOneCompactLinePerRecord) {
  TempDir dir;
  WorkerLog log;
  std::string path = dir.file("out/worker.log");
  ASSERT_TRUE(log.open_log_file(path));
  log.log_event(LogLevel::kInfo, "step", "a");
  log.log_event(LogLevel::kError, "model_error", "b");
  std::string text = read_file(path).value();
  auto entries = log.wait_events_since(0, 0ms);
  EXPECT_EQ(text, entries[0].second + "\n" + entries[1].second + "\n");
}

// The log holds tool output and settings lines: a new file is its owner's alone, whatever
// the process's umask allows.
TEST(WorkerLog, NewFileIsOwnerOnly) {
  TempDir dir;
  std::string path = dir.file("out/worker.log");
  mode_t old_mask = ::umask(0022);
  WorkerLog log;
  Status opened = log.open_log_file(path);
  ::umask(old_mask);
  ASSERT_TRUE(opened) << opened.error();
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(WorkerLog, RotatesOnlyAboveFiveMebibytes) {
  struct Case {
    std::size_t size;
    bool rotated;
  } cases[] = {{5242880, false}, {5242881, true}};
  for (const Case& c : cases) {
    TempDir dir;
    std::string path = dir.file("worker.log");
    std::ofstream(path) << std::string(c.size, 'x');
    WorkerLog log;
    ASSERT_TRUE(log.open_log_file(path));
    log.log_event(LogLevel::kInfo, "step", "after");
    bool aside = std::filesystem::exists(dir.file("worker.jsonl.1"));
    EXPECT_EQ(aside, c.rotated) << c.size;
    auto size = std::filesystem::file_size(path);
    if (c.rotated) {
      EXPECT_EQ(std::filesystem::file_size(dir.file("worker.jsonl.1")), c.size);
      EXPECT_LT(size, 1000u);
    } else {
      EXPECT_GT(size, c.size);
    }
  }
}

TEST(WorkerLog, OpenFailureNamesThePath) {
  TempDir dir;
  WorkerLog log;
  Status s = log.open_log_file(dir.path());  // a folder cannot be opened for appending
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "log file " + dir.path() + ": Is a directory");
  Status empty = log.open_log_file("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "log file : No such file or directory");
}

std::string drain(int fd) {
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, n);
  return out;
}

TEST(WorkerLog, VerboseEchoFormatsLinesAndToolOutput) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    WorkerLog log(fds[1]);
    log.set_verbose(true);
    log.log_event(LogLevel::kWarn, "step", "budget", {{"depth", 2}});
    log.log_event(LogLevel::kError, "turn_end_and_more", "long kind");
    log.log_event(LogLevel::kInfo, "tool_output", "", {{"id", "t1"}, {"text", "one\r\ntwo\n"}});
    log.log_event(LogLevel::kInfo, "tool_output", "", {{"id", "t1"}, {"text", 5}});
  }
  ::close(fds[1]);
  std::string out = drain(fds[0]);
  ::close(fds[0]);
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < out.size();) {
    std::size_t end = out.find('\n', at);
    lines.push_back(out.substr(at + 10, end - at - 10));  // skip "   0.001s "
    EXPECT_EQ(out[at + 8], 's');
    at = end + 1;
  }
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "WARN     step          budget");
  EXPECT_EQ(lines[1], "ERR  turn_end_and_more long kind");
  EXPECT_EQ(lines[2], "  \xE2\x94\x82 one");
  EXPECT_EQ(lines[3], "  \xE2\x94\x82 two");
}

TEST(HexEncode, LowerCaseTwoDigitsPerByte) {
  std::string out = "x";
  hex_encode(std::string("\x00\x7f\xff\x10", 4), out);
  EXPECT_EQ(out, "x007fff10");
}

}  // namespace
}  // namespace velmora::harness
