// A held run's events kept as places in node-events.jsonl: the restart pass agrees with
// the line reader, the recorder's batches are in the file before they count, a failed
// write keeps the rest of the events in memory, in order, and what runs keep in memory
// stays within their budget.
#include "node/record/held_events.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>

#include "base/file_io.h"
#include "base/json.h"
#include "node/record/event_index.h"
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

std::vector<std::string> read_all(const HeldEvents& events, std::uint64_t first,
                                  std::uint64_t end) {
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
  const std::pair<std::uint64_t, std::uint64_t> ranges[] = {{250, 262}, {255, 257}, {1, 2},
                                                            {n - 1, n}, {n / 2, n}, {3, 3}};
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
  ASSERT_TRUE(write_file_atomic(dir.file("node-events.jsonl"),
                                lines_of(texts_of(3)) + "{\"a\":\"\xff\"}\n"));
  HeldEvents events;
  EXPECT_FALSE(take_back_from(events, dir.path()));
}

// What a node sends in place of an event that a restart finds under no line of the file.
std::string lost_text(std::size_t seq) {
  return "{\"seq\":" + std::to_string(seq) +
         ",\"text\":\"this event was lost: the node restarted before it could write it to its "
         "disk\",\"type\":\"note\"}";
}

// The lines of events [first, end), and what a restart reads for them.
std::string lines_from(std::size_t first, std::size_t end) {
  std::string lines;
  for (std::size_t i = first; i < end; ++i) lines += event_text(i) + "\n";
  return lines;
}
void add_events(std::vector<std::string>& expected, std::size_t first, std::size_t end) {
  for (std::size_t i = first; i < end; ++i) expected.push_back(event_text(i));
}
void add_lost(std::vector<std::string>& expected, std::size_t first, std::size_t end) {
  for (std::size_t i = first; i < end; ++i) expected.push_back(lost_text(i));
}

// A restart places every line by its own number: part of a line left by a write cut short,
// events that never reached the file, a number given twice or a damaged one shift no later
// event, and each number no line holds is read as a note that the event was lost. A long
// file's index keeps those places for the next restart.
TEST(HeldEvents, TakeBackPlacesEachEventByItsOwnNumber) {
  const std::string torn = event_text(300).substr(0, 10);
  struct Case {
    const char* name;
    std::string file;
    std::vector<std::string> expected;
  };
  std::vector<Case> cases;
  {
    Case c{"a torn line ended, then lines after a gap",
           lines_from(0, 300) + torn + "\n" + lines_from(540, 1000),
           {}};
    add_events(c.expected, 0, 300);
    add_lost(c.expected, 300, 540);
    add_events(c.expected, 540, 1000);
    cases.push_back(std::move(c));
  }
  {
    // What an older node left: the next line written straight after the part.
    Case c{"a torn line with the next line written onto it",
           lines_from(0, 300) + torn + lines_from(540, 1000),
           {}};
    add_events(c.expected, 0, 300);
    add_lost(c.expected, 300, 541);
    add_events(c.expected, 541, 1000);
    cases.push_back(std::move(c));
  }
  {
    Case c{"a number given twice keeps its first line",
           lines_from(0, 10) + "{\"seq\":5,\"text\":\"again\",\"type\":\"text\"}\n" +
               "{\"seq\":2}\n" + lines_from(10, 20),
           {}};
    add_events(c.expected, 0, 20);
    cases.push_back(std::move(c));
  }
  {
    Case c{"lines without a number take the next one",
           lines_from(0, 3) + "{\"type\":\"old\"}\n[1,{\"seq\":9}]\n{\"a\":{\"seq\":9}}\n" +
               lines_from(6, 8),
           {}};
    add_events(c.expected, 0, 3);
    c.expected.insert(c.expected.end(),
                      {"{\"type\":\"old\"}", "[1,{\"seq\":9}]", "{\"a\":{\"seq\":9}}"});
    add_events(c.expected, 6, 8);
    cases.push_back(std::move(c));
  }
  {
    Case c{"a gap at the start", lines_from(3, 6), {}};
    add_lost(c.expected, 0, 3);
    add_events(c.expected, 3, 6);
    cases.push_back(std::move(c));
  }
  {
    Case c{"a last line without its end after a gap", lines_from(0, 10) + event_text(20), {}};
    add_events(c.expected, 0, 10);
    add_lost(c.expected, 10, 20);
    add_events(c.expected, 20, 21);
    cases.push_back(std::move(c));
  }
  {
    Case c{"a damaged number far beyond the others",
           lines_from(0, 10) + "{\"seq\":99999999999999,\"type\":\"text\"}\n" + lines_from(10, 20),
           {}};
    add_events(c.expected, 0, 20);
    cases.push_back(std::move(c));
  }
  {
    Case c{"gaps across several marks",
           lines_from(0, 100) + lines_from(700, 800) + torn + "\n" + lines_from(1500, 1601),
           {}};
    add_events(c.expected, 0, 100);
    add_lost(c.expected, 100, 700);
    add_events(c.expected, 700, 800);
    add_lost(c.expected, 800, 1500);
    add_events(c.expected, 1500, 1601);
    cases.push_back(std::move(c));
  }
  {
    // Long enough that the restart leaves an index, which the next one takes.
    Case c{"a long file with a gap",
           lines_from(0, 30000) + torn + "\n" + lines_from(30240, 30600),
           {}};
    add_events(c.expected, 0, 30000);
    add_lost(c.expected, 30000, 30240);
    add_events(c.expected, 30240, 30600);
    cases.push_back(std::move(c));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_TRUE(write_file_atomic(dir.file("node-events.jsonl"), c.file));
    for (const char* restart : {"first restart", "next restart"}) {
      SCOPED_TRACE(restart);
      HeldEvents events;
      Status taken = take_back_from(events, dir.path());
      ASSERT_TRUE(taken) << taken.error();
      expect_reads_match(events, c.expected);
    }
    if (c.file.size() > 1024 * 1024) {
      const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      const int fd = ::open(dir.file("node-events.jsonl").c_str(), O_RDONLY | O_CLOEXEC);
      const std::optional<EventIndex> index = load_event_index(folder, fd);
      ::close(fd);
      ::close(folder);
      ASSERT_TRUE(index);
      EXPECT_EQ(index->events, c.expected.size());
      EXPECT_EQ(index->gaps, (ByteRanges{{30000, 30240}}));
    }
  }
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

// Overwrites `size` bytes of a file at `offset` with `byte`, keeping its length.
void overwrite(const std::string& path, std::size_t offset, std::size_t size, char byte) {
  std::string data = *read_file(path);
  ASSERT_LE(offset + size, data.size());
  std::fill_n(data.begin() + static_cast<std::ptrdiff_t>(offset), size, byte);
  ASSERT_TRUE(write_file_atomic(path, data));
}

void cut_file(const std::string& path, std::size_t size) {
  std::string data = *read_file(path);
  ASSERT_LT(size, data.size());
  ASSERT_TRUE(write_file_atomic(path, data.substr(0, size)));
}

std::string hex_of(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

// A long file's places are kept beside it, so that a restart reads only what was written
// after them; an index that does not fit the file is passed over and the file read whole,
// and a mark record that is not sound is passed over for an earlier one. Each restart, and
// the one after it (which finds the index that restart may have brought up to date), must
// find what a full read of the file finds.
TEST(HeldEvents, ARestartReadsOnlyWhatTheIndexDoesNotCover) {
  const std::vector<std::string> texts = texts_of(40000);
  const std::string written = lines_of(texts);
  ASSERT_GT(written.size(), 2u * 1024u * 1024u);  // indexed, and brought up to date on the way
  const std::string later = "not an event\n{\"late\":1}\n";
  std::string long_later;  // more than a restart reads without writing an index
  for (std::size_t i = 40000; long_later.size() < 1536 * 1024; ++i)
    long_later += event_text(i) + "\n";
  auto append = [](const std::string& folder, const std::string& lines) {
    std::ofstream(folder + "/node-events.jsonl", std::ios::app) << lines;
  };
  const std::uint64_t marks = (texts.size() + kMarkStride - 1) / kMarkStride;
  struct Case {
    const char* name;
    // After the index was written; `early` is the index as it was half-way through the run.
    std::function<void(const std::string& folder, const std::string& early)> change;
    // The first restart reads a megabyte or more, so it leaves an index of the whole file.
    bool reads_long = false;
  };
  const Case cases[] = {
      {"lines appended after the index",
       [&](const std::string& folder, const std::string&) { append(folder, later); }},
      {"an index left by a kill half-way, with later marks after it",
       [&](const std::string& folder, const std::string& early) {
         ASSERT_TRUE(write_file_atomic(folder + "/node-events.idx", early));
         append(folder, long_later + later);
       },
       true},
      {"many lines appended after the index",
       [&](const std::string& folder, const std::string&) { append(folder, long_later + later); },
       true},
      {"an index of another file",
       [&](const std::string& folder, const std::string&) {
         std::string other = written;
         other[other.size() - 5] = '7';
         ASSERT_TRUE(write_file_atomic(folder + "/node-events.jsonl", other + later));
       },
       true},
      {"a damaged index",
       [&](const std::string& folder, const std::string&) {
         overwrite(folder + "/node-events.idx", 20, 4, '\x5a');
         append(folder, later);
       },
       true},
      {"a cut index",
       [&](const std::string& folder, const std::string&) {
         cut_file(folder + "/node-events.idx", 60);
         append(folder, later);
       },
       true},
      {"a cut marks file",
       [&](const std::string& folder, const std::string&) {
         cut_file(folder + "/node-events.marks", 16 * (marks - 1));
         append(folder, later);
       },
       true},
      {"damaged mark records",
       [&](const std::string& folder, const std::string&) {
         // Around the marks of the middle of the run, which a read from there needs.
         overwrite(folder + "/node-events.marks", 16 * 60, 16 * 40, '\x33');
         append(folder, later);
       }},
      {"mark records out of place",
       [&](const std::string& folder, const std::string&) {
         // Each a sound record, but of the mark after it: its place is another event's.
         const std::string path = folder + "/node-events.marks";
         std::string data = *read_file(path);
         std::rotate(data.begin() + 16 * 60, data.begin() + 16 * 61, data.begin() + 16 * 100);
         ASSERT_TRUE(write_file_atomic(path, data));
         append(folder, later);
       }},
      {"mark records lost to zeros",
       [&](const std::string& folder, const std::string&) {
         overwrite(folder + "/node-events.marks", 0, 16 * marks, '\0');
         append(folder, later);
       }},
      {"the marks of another index",
       [&](const std::string& folder, const std::string&) {
         // Another run's marks, at other places: sound records, of another index.
         TempDir other;
         const int fd = ::open(other.file("node-events.jsonl").c_str(),
                               O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
         ASSERT_GE(fd, 0);
         HeldEvents live;
         live.start_recorder(fd, {}, other.path());
         for (std::size_t i = 0; i < texts.size(); ++i) live.append(event_text(i + 3));
         live.stop_recorder();
         ASSERT_TRUE(write_file_atomic(folder + "/node-events.marks",
                                       *read_file(other.file("node-events.marks"))));
         append(folder, later);
       }},
      {"marks past the file's end",
       [&](const std::string& folder, const std::string&) {
         // An index that fits the file, whose marks point past what it covers.
         const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
         const int fd = ::open((folder + "/node-events.jsonl").c_str(), O_RDONLY | O_CLOEXEC);
         EventIndex index;
         index.bytes = written.size();
         index.events = texts.size();
         index.salt = new_index_salt();
         const std::vector<std::uint64_t> past(marks, written.size() + 10);
         Status saved = save_event_index(dir, folder, fd, index, 0, past);
         ::close(fd);
         ::close(dir);
         ASSERT_TRUE(saved) << saved.error();
         append(folder, later);
       }},
      {"an index of the earlier format",
       [&](const std::string& folder, const std::string&) {
         // It fits the file by its own rules, but its marks are wrong: it must not be used.
         std::string marks_text;
         for (std::uint64_t k = 0; k < marks; ++k)
           marks_text += (k ? "," : "") + std::to_string(k + 1);
         const std::string check = hex_of(std::string_view(written).substr(written.size() - 64));
         ASSERT_TRUE(write_file_atomic(folder + "/node-events.idx",
                                       "{\"bytes\":" + std::to_string(written.size()) +
                                           ",\"check\":\"" + check +
                                           "\",\"events\":" + std::to_string(texts.size()) +
                                           ",\"marks\":[" + marks_text + "],\"skips\":[]}\n"));
         append(folder, later);
       },
       true},
      {"a file shorter than its index",
       [&](const std::string& folder, const std::string&) {
         ASSERT_TRUE(
             write_file_atomic(folder + "/node-events.jsonl", lines_of(texts_of(10)) + later));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("node-events.jsonl");
    std::string early;
    {
      const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      HeldEvents live;
      live.start_recorder(fd, {}, dir.path());
      // In groups, as a run's output arrives; each group is written when it ends.
      for (std::size_t i = 0; i < texts.size(); i += 500) {
        live.begin_group();
        for (std::size_t k = i; k < std::min(texts.size(), i + 500); ++k) live.append(texts[k]);
        live.end_group();
        if (i + 500 == texts.size() / 2)
          early = read_file(dir.file("node-events.idx")).value_or("");
      }
      live.stop_recorder();
    }
    ASSERT_FALSE(early.empty()) << "no index was written half-way";
    ASSERT_TRUE(read_file(dir.file("node-events.idx"))) << "no index was written";
    ASSERT_TRUE(read_file(dir.file("node-events.marks"))) << "no marks were written";
    c.change(dir.path(), early);
    if (::testing::Test::HasFatalFailure()) return;
    // What a full read of the file finds is what the restart must find.
    Result<std::string> file = read_file(path);
    ASSERT_TRUE(file);
    const std::vector<std::string> expected = read_event_lines(*file);
    for (const char* restart : {"first restart", "next restart"}) {
      SCOPED_TRACE(restart);
      HeldEvents events;
      Status taken = take_back_from(events, dir.path());
      ASSERT_TRUE(taken) << taken.error();
      expect_reads_match(events, expected);
      if (c.reads_long) {
        // A long read is not repeated by the next restart.
        const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        const std::optional<EventIndex> index = load_event_index(folder, fd);
        ::close(fd);
        ::close(folder);
        ASSERT_TRUE(index);
        EXPECT_EQ(index->bytes, file->size());
        EXPECT_EQ(index->events, expected.size());
      }
    }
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
  struct sigaction ignore {
  }, saved{};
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

// A write cut short (the file size limit) leaves part of a line at the file's end; once
// writes go through again, their lines start on a line of their own. The run itself still
// reads every event; a restart reads each line the file holds under its own number, and a
// note in place of each event that never reached the file.
TEST(HeldEvents, LinesAfterAWriteCutShortStartOnALineOfTheirOwn) {
  TempDir dir;
  const std::string path = dir.file("node-events.jsonl");
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  struct sigaction ignore {
  }, saved{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &saved), 0);
  rlimit small = before;
  small.rlim_cur = 3000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  HeldEvents events;
  events.start_recorder(fd, {});
  const std::vector<std::string> texts = texts_of(300);
  auto append = [&](std::size_t first, std::size_t end) {
    for (std::size_t i = first; i < end; ++i) {
      events.append(texts[i]);
      if (i % 10 == 9) events.flush();
    }
  };
  append(0, 100);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);  // room again
  append(100, 300);
  events.stop_recorder();
  ::sigaction(SIGXFSZ, &saved, nullptr);
  expect_reads_match(events, texts);

  // The file: whole lines, and the part the cut left on a line of its own.
  Result<std::string> file = read_file(path);
  ASSERT_TRUE(file);
  ASSERT_EQ(file->back(), '\n');
  std::vector<std::string> damaged;
  for (std::size_t at = 0; at < file->size();) {
    const std::size_t end = file->find('\n', at);
    const std::string line = file->substr(at, end - at);
    if (!is_event_line(line)) damaged.push_back(line);
    at = end + 1;
  }
  ASSERT_EQ(damaged.size(), 1u);
  EXPECT_EQ(file->find(damaged[0] + "\n"), 3000 - damaged[0].size());
  EXPECT_NE(file->find("\n" + texts[100] + "\n"), std::string::npos);

  HeldEvents again;
  ASSERT_TRUE(take_back_from(again, dir.path()));
  const std::vector<std::string> read = read_all(again, 0, 300);
  ASSERT_EQ(read.size(), 300u);
  std::size_t lost = 0;
  for (std::size_t i = 0; i < 300; ++i) {
    SCOPED_TRACE(i);
    if (read[i] == texts[i]) continue;
    EXPECT_LT(i, 100u);
    EXPECT_EQ(read[i], lost_text(i));
    ++lost;
  }
  EXPECT_GT(lost, 0u);
}

// Several runs write far more than their budget lets them keep in memory, in groups, while a
// sender reads each run's events as they become sendable, in batches capped in bytes. The
// texts kept in memory stay within the budget (beyond it by at most the text being
// appended), every event is read once and in order, and the budget is whole again once the
// runs are gone.
TEST(HeldEvents, TheTextsKeptInMemoryStayWithinTheBudget) {
  constexpr std::size_t kLimit = 64 * 1024;
  constexpr std::size_t kRuns = 3;
  constexpr std::size_t kEvents = 3000;  // about 1.5 MB a run
  TextBudget budget(kLimit);
  std::size_t largest = 0;
  std::vector<std::vector<std::string>> texts(kRuns);
  for (std::size_t r = 0; r < kRuns; ++r) {
    for (std::size_t i = 0; i < kEvents; ++i) {
      // Run r's event i, of 200 to 1,000 bytes.
      texts[r].push_back("{\"run\":" + std::to_string(r) + ",\"seq\":" + std::to_string(i) +
                         ",\"text\":\"" + std::string(200 + (i * 37 + r * 101) % 800, 'a' + r) +
                         "\"}");
      largest = std::max(largest, texts[r].back().size() + sizeof(std::string));
    }
  }
  std::vector<TempDir> dirs(kRuns);
  {
    std::mutex mutex;
    std::condition_variable recorded;
    std::vector<std::unique_ptr<HeldEvents>> runs;
    for (std::size_t r = 0; r < kRuns; ++r) {
      runs.push_back(std::make_unique<HeldEvents>(budget));
      const int fd = ::open(dirs[r].file("node-events.jsonl").c_str(),
                            O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      RecorderHooks hooks;
      hooks.recorded = [&] {
        std::lock_guard<std::mutex> hold(mutex);
        recorded.notify_all();
      };
      runs[r]->start_recorder(fd, hooks, dirs[r].path());
    }
    // The writer: the runs' events in turns, a group of up to 60 events at a time, so that
    // a group may hold more than the budget and a batch ends in the middle of a group.
    std::thread writer([&] {
      for (std::size_t i = 0; i < kEvents; i += 60) {
        for (std::size_t r = 0; r < kRuns; ++r) {
          runs[r]->begin_group();
          for (std::size_t k = i; k < std::min(kEvents, i + 60); ++k) runs[r]->append(texts[r][k]);
          runs[r]->end_group();
        }
      }
    });
    // The sender: each run's next batch of what is sendable, at most 200 events and 16 kB.
    std::vector<std::vector<std::string>> got(kRuns);
    auto sent_all = [&] {
      for (std::size_t r = 0; r < kRuns; ++r) {
        if (got[r].size() < kEvents) return false;
      }
      return true;
    };
    bool failed = false;
    while (!sent_all() && !failed) {
      bool any = false;
      for (std::size_t r = 0; r < kRuns && !failed; ++r) {
        const std::uint64_t first = got[r].size();
        const std::uint64_t end = std::min<std::uint64_t>(runs[r]->recorded(), first + 200);
        if (end <= first) continue;
        Result<std::vector<std::string>> batch = runs[r]->read(first, end, 16 * 1024);
        if (!batch || batch->empty() || batch->size() > end - first) {
          ADD_FAILURE() << "a batch of events " << first << ".." << end << " of run " << r << ": "
                        << (batch ? std::to_string(batch->size()) + " texts" : batch.error());
          failed = true;
          break;
        }
        got[r].insert(got[r].end(), batch->begin(), batch->end());
        any = true;
      }
      if (any || failed) continue;
      std::unique_lock<std::mutex> hold(mutex);
      recorded.wait(hold, [&] {
        for (std::size_t r = 0; r < kRuns; ++r) {
          if (runs[r]->recorded() > got[r].size()) return true;
        }
        return false;
      });
    }
    writer.join();
    ASSERT_FALSE(failed);
    for (std::size_t r = 0; r < kRuns; ++r) {
      SCOPED_TRACE("run " + std::to_string(r));
      EXPECT_EQ(got[r], texts[r]);
      // A resend from the start reads the file: every event again, in order.
      expect_reads_match(*runs[r], texts[r]);
      runs[r]->stop_recorder();
      EXPECT_EQ(*read_file(dirs[r].file("node-events.jsonl")), lines_of(texts[r]));
    }
    EXPECT_LE(budget.peak(), kLimit + largest);
  }
  EXPECT_EQ(budget.used(), 0u);
}

// Texts that reach no file are kept whatever the budget: they are nowhere else. They count
// against it, so that the runs that have a file keep less of theirs meanwhile.
TEST(HeldEvents, TextsWithoutAFileAreKeptBeyondTheBudget) {
  TextBudget budget(1024);
  {
    HeldEvents events(budget);
    const std::vector<std::string> texts = texts_of(100);
    for (const std::string& text : texts) events.push_back(text);
    expect_reads_match(events, texts);
    EXPECT_GT(budget.used(), 1024u);
  }
  EXPECT_EQ(budget.used(), 0u);
}

// Events that could not be written are held in memory only until the server confirms them,
// and a run holds at most its limit of them: beyond it (no disk, no confirmation) each later
// event goes out as a note in its place, numbered as the event was, until a confirmation
// makes room again. The memory never grows past the limit, and every number is read once.
TEST(HeldEvents, TextsHeldOnlyInMemoryAreLetGoWhenConfirmedAndStayWithinTheirLimit) {
  const std::vector<std::string> texts = texts_of(400);
  std::size_t cost_of_100 = 0;
  for (std::size_t i = 0; i < 100; ++i) cost_of_100 += texts[i].size() + sizeof(std::string);
  struct Case {
    const char* what;
    std::uint64_t confirmed_after_100;  // next_seq confirmed once 100 events are held
  } cases[] = {
      // Nothing confirmed: the first 100 fit, every later one is lost.
      {"no confirmation", 0},
      // The 100 confirmed: room again for as many as fit from event 100 on.
      {"the held ones confirmed", 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The first event that no longer fits: lost, with every later one.
    std::uint64_t lost_first = c.confirmed_after_100;
    for (std::size_t held = 0; lost_first < texts.size() &&
                               held + texts[lost_first].size() + sizeof(std::string) <= cost_of_100;
         ++lost_first)
      held += texts[lost_first].size() + sizeof(std::string);
    TempDir dir;
    const int fd = ::open(dir.file("node-events.jsonl").c_str(),
                          O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    TextBudget budget(1024 * 1024);
    {
      HeldEvents events(budget);
      events.limit_held_texts(cost_of_100);
      inject_write_fault([](std::string_view) { return true; });
      events.start_recorder(fd, {});
      for (std::size_t i = 0; i < texts.size(); ++i) {
        events.append(texts[i]);
        if (i == 99 && c.confirmed_after_100 > 0) events.confirm(c.confirmed_after_100);
        EXPECT_LE(budget.used(), cost_of_100);
      }
      inject_write_fault({});
      ASSERT_EQ(events.recorded(), texts.size());
      const std::vector<std::string> read = read_all(events, 0, texts.size());
      ASSERT_EQ(read.size(), texts.size());
      for (std::uint64_t seq = 0; seq < texts.size(); ++seq) {
        Json event = Json::parse(read[seq]);
        EXPECT_EQ(event["seq"], seq);
        if (seq < c.confirmed_after_100) {
          EXPECT_NE(read[seq].find("no longer held by the node"), std::string::npos) << seq;
        } else if (seq >= lost_first) {
          EXPECT_EQ(event["type"], "note") << seq;
          EXPECT_NE(read[seq].find("this event was lost"), std::string::npos) << seq;
        } else {
          EXPECT_EQ(read[seq], texts[seq]) << seq;
        }
      }
      // Everything confirmed: nothing is held any more.
      events.confirm(texts.size());
      EXPECT_EQ(budget.used(), 0u);
      EXPECT_EQ(events.recorded(), texts.size());
    }
    EXPECT_EQ(budget.used(), 0u);
  }
}

// Eight runs on a node whose disk refuses every write and whose server confirms nothing,
// each writing far more than the node may hold in memory, at once: the texts held only in
// memory stay within the node's one bound (each run's end, kept beyond it, aside), every run
// still ends with its own `done` after the lost events, and once the server confirms
// everything the node holds nothing of them any more.
TEST(HeldEvents, TheRunsOfANodeShareOneBoundAndEachStillEnds) {
  constexpr std::size_t kRuns = 8;
  constexpr std::size_t kEvents = 2000;
  constexpr std::size_t kBound = 256 * 1024;
  TextBudget budget(kHeldTextLimit);
  TextBudget held(kBound);
  std::vector<TempDir> dirs(kRuns);
  std::vector<std::unique_ptr<HeldEvents>> runs;
  std::vector<std::string> ends;
  std::size_t ends_cost = 0;
  for (std::size_t r = 0; r < kRuns; ++r) {
    runs.push_back(std::make_unique<HeldEvents>(budget, held));
    const int fd = ::open(dirs[r].file("node-events.jsonl").c_str(),
                          O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    runs[r]->start_recorder(fd, {});
    ends.push_back("{\"seq\":" + std::to_string(kEvents) + ",\"steps\":" + std::to_string(r) +
                   ",\"ts\":1,\"type\":\"done\"}");
    ends_cost += ends.back().size() + sizeof(std::string);
  }
  inject_write_fault([](std::string_view) { return true; });
  {
    std::vector<std::thread> writers;
    for (std::size_t r = 0; r < kRuns; ++r) {
      writers.emplace_back([&, r] {
        for (std::size_t i = 0; i < kEvents; i += 50) {
          runs[r]->begin_group();
          for (std::size_t k = i; k < i + 50; ++k)
            runs[r]->append("{\"seq\":" + std::to_string(k) + ",\"text\":\"" +
                            std::string(400, 'a' + r) + "\",\"type\":\"text\"}");
          runs[r]->end_group();
        }
        runs[r]->append(ends[r]);
      });
    }
    for (std::thread& writer : writers) writer.join();
  }
  inject_write_fault({});
  EXPECT_LE(held.peak(), kBound + ends_cost);
  for (std::size_t r = 0; r < kRuns; ++r) {
    SCOPED_TRACE("run " + std::to_string(r));
    ASSERT_EQ(runs[r]->recorded(), kEvents + 1);
    const std::vector<std::string> last = read_all(*runs[r], kEvents - 1, kEvents + 1);
    ASSERT_EQ(last.size(), 2u);
    EXPECT_NE(last[0].find("this event was lost"), std::string::npos) << last[0];
    EXPECT_EQ(last[1], ends[r]);
  }
  for (std::size_t r = 0; r < kRuns; ++r) runs[r]->confirm(kEvents + 1);
  EXPECT_EQ(held.used(), 0u);
  runs.clear();
  EXPECT_EQ(budget.used(), 0u);
}

// What a held run tells its recorder before texts that reached no file become sendable: how
// many events are numbered with them, and whether the run's end is among them. A restart
// keeps those numbers taken.
TEST(HeldEvents, TextsThatReachNoFileAreAnnouncedWithTheNumberingBeforeTheyCount) {
  TempDir dir;
  const int fd = ::open(dir.file("node-events.jsonl").c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  HeldEvents events;
  std::vector<std::tuple<std::uint64_t, bool, RunEnd>> told;
  std::vector<std::uint64_t> recorded_when_told;
  RecorderHooks hooks;
  hooks.held = [&](const NumberingMark& mark) {
    told.emplace_back(mark.numbered, mark.ended, mark.end);
    recorded_when_told.push_back(events.recorded());
  };
  events.start_recorder(fd, hooks);
  const std::vector<std::string> texts = texts_of(5);
  events.append(texts[0]);
  events.append(texts[1]);
  inject_write_fault([](std::string_view) { return true; });
  events.begin_group();
  events.append(texts[2]);
  events.append(texts[3]);
  events.end_group();
  events.append(R"({"message":"x","seq":4,"ts":1,"type":"error"})");
  inject_write_fault({});
  EXPECT_EQ(told, (std::vector<std::tuple<std::uint64_t, bool, RunEnd>>{{4, false, RunEnd::none},
                                                                        {5, true, RunEnd::error}}));
  EXPECT_EQ(recorded_when_told, (std::vector<std::uint64_t>{2, 4}));

  // Taken back with those numbers kept: two events in the file, three more numbered.
  events.stop_recorder();
  HeldEvents again;
  ASSERT_TRUE(take_back_from(again, dir.path()));
  again.skip_unheld(3);
  ASSERT_EQ(again.count(), 5u);
  const std::vector<std::string> read = read_all(again, 0, 5);
  ASSERT_EQ(read.size(), 5u);
  EXPECT_EQ(read[1], texts[1]);
  for (std::uint64_t seq = 2; seq < 5; ++seq) {
    EXPECT_EQ(Json::parse(read[seq])["seq"], seq);
    EXPECT_NE(read[seq].find("the node restarted before it could write it"), std::string::npos);
  }
}

}  // namespace
}  // namespace velmora::node
