// A held run's events kept as places in node-events.jsonl: the restart pass agrees with
// the line reader, the recorder's batches are in the file before they count, and a failed
// write keeps the rest of the events in memory, in order.
#include "node/runs/held_events.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>

#include "base/file_io.h"
#include "node/store/replay.h"
#include "support/temp_dir.h"

namespace velmora::node {
namespace {

using testing::TempDir;

std::string event_text(std::size_t i) {
  // Lengths vary, so that a wrong place shows as a wrong text.
  return "{\"seq\":" + std::to_string(i) + ",\"text\":\"" + std::string(i % 37, 'x') +
         "\",\"type\":\"text\"}";
}

std::vector<std::string> texts_of(std::size_t count) {
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < count; ++i) texts.push_back(event_text(i));
  return texts;
}

std::string lines_of(const std::vector<std::string>& texts) {
  std::string lines;
  for (const std::string& text : texts) lines += text + "\n";
  return lines;
}

std::vector<std::string> read_all(const HeldEvents& events, std::uint64_t first, std::uint64_t end) {
  Result<std::vector<std::string>> texts = events.read(first, end);
  EXPECT_TRUE(texts) << texts.error();
  return texts ? *texts : std::vector<std::string>{};
}

// Takes back the events held in the folder, as a restart does.
Status take_back_from(HeldEvents& events, const std::string& path) {
  const int folder = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return fail("cannot open " + path);
  Status taken = events.take_back(folder, path);
  ::close(folder);
  return taken;
}

// Reads of the kinds the sender makes: from the start, in batches, from a place between
// two marks, across a mark, and backwards after an acknowledgement.
void expect_reads_match(const HeldEvents& events, const std::vector<std::string>& expected) {
  const std::uint64_t n = expected.size();
  ASSERT_EQ(events.recorded(), n);
  EXPECT_EQ(read_all(events, 0, n), expected);
  for (std::uint64_t first = 0; first < n; first += 200) {
    const std::uint64_t end = std::min<std::uint64_t>(n, first + 200);
    EXPECT_EQ(read_all(events, first, end),
              std::vector<std::string>(expected.begin() + first, expected.begin() + end))
        << first;
  }
  const std::pair<std::uint64_t, std::uint64_t> ranges[] = {
      {250, 262}, {255, 257}, {1, 2}, {n - 1, n}, {n / 2, n}, {3, 3}};
  for (auto [first, end] : ranges) {
    first = std::min(first, n);
    end = std::min(end, n);
    EXPECT_EQ(read_all(events, first, end),
              std::vector<std::string>(expected.begin() + first, expected.begin() + end))
        << first << ".." << end;
  }
}

TEST(HeldEvents, TakeBackFindsTheEventsTheLineReaderFinds) {
  const std::string clean = lines_of(texts_of(700));
  std::string damaged;
  for (std::size_t i = 0; i < 700; ++i) {
    // Damaged, empty and CRLF lines around the marks (every 256th event).
    if (i % 255 == 0) damaged += "not json\n\n";
    if (i == 256 || i == 257) damaged += "{\"cut\":\n";
    damaged += event_text(i) + (i % 3 == 0 ? "\r\n" : "\n");
  }
  struct Case {
    const char* name;
    std::string file;
  } cases[] = {
      {"clean", clean},
      {"damaged, empty and CRLF lines", damaged},
      {"a last line without its end", clean + event_text(700)},
      {"a cut last line", clean + "{\"seq\":70"},
      {"no events", "garbage\n\n{\n"},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_TRUE(write_file_atomic(dir.file("node-events.jsonl"), c.file));
    HeldEvents events;
    Status taken = take_back_from(events, dir.path());
    ASSERT_TRUE(taken) << taken.error();
    expect_reads_match(events, read_event_lines(c.file));
  }
}

TEST(HeldEvents, TakeBackRefusesAFileThatIsNotUtf8) {
  TempDir dir;
  ASSERT_TRUE(write_file_atomic(dir.file("node-events.jsonl"), lines_of(texts_of(3)) + "{\"a\":\"\xff\"}\n"));
  HeldEvents events;
  EXPECT_FALSE(take_back_from(events, dir.path()));
}

TEST(HeldEvents, RecordedEventsAreInTheFileBeforeTheyCount) {
  TempDir dir;
  const std::string path = dir.file("node-events.jsonl");
  // Lines already in the file are no events of this log.
  ASSERT_TRUE(write_file_atomic(path, "{\"earlier\":1}\n"));
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  HeldEvents events;
  std::atomic<bool> ahead{false};
  std::atomic<int> batches{0};
  RecorderHooks hooks;
  hooks.recorded = [&] {
    ++batches;
    Result<std::string> file = read_file(path);
    const auto lines = file ? std::count(file->begin(), file->end(), '\n') : 0;
    if (static_cast<std::uint64_t>(lines) < events.recorded() + 1) ahead = true;
  };
  events.start_recorder(fd, hooks);
  const std::vector<std::string> texts = texts_of(1000);
  for (const std::string& text : texts) events.append(text);
  EXPECT_EQ(events.count(), 1000u);
  events.flush();
  EXPECT_FALSE(events.has_queued());
  EXPECT_FALSE(ahead) << "an event counted before its line was in the file";
  EXPECT_GE(batches.load(), 1);
  expect_reads_match(events, texts);
  events.stop_recorder();
  EXPECT_EQ(*read_file(path), "{\"earlier\":1}\n" + lines_of(texts));
  // Appends after the recorder stopped are held in memory.
  events.append("{\"late\":true}");
  EXPECT_EQ(events[1000], "{\"late\":true}");
  EXPECT_EQ(events.back(), "{\"late\":true}");
}

// The lines of a group go to the file in one write when the group ends, and none of them
// is sendable before; a flush inside a group writes what it holds so far.
TEST(HeldEvents, AGroupIsWrittenOnceAtItsEnd) {
  TempDir dir;
  const std::string path = dir.file("node-events.jsonl");
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  HeldEvents events;
  std::atomic<int> writes{0};
  RecorderHooks hooks;
  hooks.recorded = [&] { ++writes; };
  events.start_recorder(fd, hooks);
  const std::vector<std::string> texts = texts_of(30);
  events.begin_group();
  for (std::size_t i = 0; i < 10; ++i) events.append(texts[i]);
  EXPECT_EQ(writes.load(), 0);
  EXPECT_EQ(events.recorded(), 0u);
  EXPECT_TRUE(events.has_queued());
  EXPECT_EQ(*read_file(path), "");
  events.begin_group();  // nested: only the outer end writes
  for (std::size_t i = 10; i < 20; ++i) events.append(texts[i]);
  events.end_group();
  EXPECT_EQ(writes.load(), 0);
  events.end_group();
  EXPECT_EQ(writes.load(), 1);
  EXPECT_EQ(events.recorded(), 20u);
  EXPECT_FALSE(events.has_queued());
  events.begin_group();
  events.append(texts[20]);
  events.flush();
  EXPECT_EQ(writes.load(), 2);
  for (std::size_t i = 21; i < 30; ++i) events.append(texts[i]);
  events.end_group();
  EXPECT_EQ(writes.load(), 3);
  events.stop_recorder();
  EXPECT_EQ(*read_file(path), lines_of(texts));
  expect_reads_match(events, texts);
}

// A long file's places are kept beside it, so that a restart reads only what was written
// after them; an index that does not fit the file is passed over and the file read whole.
TEST(HeldEvents, ARestartReadsOnlyWhatTheIndexDoesNotCover) {
  const std::vector<std::string> texts = texts_of(40000);
  const std::string written = lines_of(texts);
  ASSERT_GT(written.size(), 1024u * 1024u);  // long enough to be indexed
  const std::string later = "not an event\n{\"late\":1}\n";
  struct Case {
    const char* name;
    std::function<void(const std::string& folder)> change;  // after the index was written
  };
  const Case cases[] = {
      {"lines appended after the index", [&](const std::string& folder) {
         std::ofstream(folder + "/node-events.jsonl", std::ios::app) << later;
       }},
      {"an index of another file", [&](const std::string& folder) {
         std::string other = written;
         other[other.size() - 5] = '7';
         ASSERT_TRUE(write_file_atomic(folder + "/node-events.jsonl", other + later));
       }},
      {"a damaged index", [&](const std::string& folder) {
         ASSERT_TRUE(write_file_atomic(folder + "/node-events.idx", "{\"bytes\":"));
         std::ofstream(folder + "/node-events.jsonl", std::ios::app) << later;
       }},
      {"a file shorter than its index", [&](const std::string& folder) {
         ASSERT_TRUE(write_file_atomic(folder + "/node-events.jsonl", lines_of(texts_of(10)) + later));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("node-events.jsonl");
    {
      const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      HeldEvents live;
      live.start_recorder(fd, {}, dir.path());
      for (const std::string& text : texts) live.append(text);
      live.stop_recorder();
    }
    ASSERT_TRUE(read_file(dir.file("node-events.idx"))) << "no index was written";
    c.change(dir.path());
    // What a full read of the file finds is what the restart must find.
    Result<std::string> file = read_file(path);
    ASSERT_TRUE(file);
    const std::vector<std::string> expected = read_event_lines(*file);
    HeldEvents events;
    Status taken = take_back_from(events, dir.path());
    ASSERT_TRUE(taken) << taken.error();
    expect_reads_match(events, expected);
  }
}

// A write that fails half-way (the file size limit) leaves the lines it could not write in
// memory; every event is still read back in order, and the failure is told once.
TEST(HeldEvents, AFailedWriteKeepsTheRestInMemoryInOrder) {
  TempDir dir;
  const std::string path = dir.file("node-events.jsonl");
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  struct sigaction ignore {}, saved {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &saved), 0);
  rlimit small = before;
  small.rlim_cur = 3000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);

  std::vector<int> failures;
  std::mutex failures_mutex;
  HeldEvents events;
  RecorderHooks hooks;
  hooks.write_failed = [&](int error) {
    std::lock_guard<std::mutex> hold(failures_mutex);
    failures.push_back(error);
  };
  events.start_recorder(fd, hooks);
  const std::vector<std::string> texts = texts_of(300);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    events.append(texts[i]);
    if (i % 50 == 0) events.flush();  // several batches: some written, some not
  }
  events.flush();
  events.stop_recorder();
  ::setrlimit(RLIMIT_FSIZE, &before);
  ::sigaction(SIGXFSZ, &saved, nullptr);

  expect_reads_match(events, texts);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0], EFBIG);
}

}  // namespace
}  // namespace velmora::node
