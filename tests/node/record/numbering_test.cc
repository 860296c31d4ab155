// The room a run's receipt reserves: the numbering mark, which says which end the run
// reached, and the answer a `done` keeps there when the disk has no room for its own file.
#include "node/record/numbering.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/file_io.h"
#include "base/json.h"
#include "core/proto/outcome.h"
#include "node/record/answer.h"
#include "node/record/run_folder.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"

namespace velmora::node {
namespace {

using testing::TempDir;

const std::string kRecord = "{\"run_id\":\"run-n\"}";

// A receipt as job intake writes it: its record, then blanks to its full size.
void put_receipt(const std::string& folder) {
  std::string text = kRecord + "\n";
  text.resize(kReceiptSize, ' ');
  ASSERT_TRUE(write_file_atomic(folder + "/" + kReceiptFile, text));
}

FolderFd open_folder(const std::string& path) {
  return FolderFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

bool same(const NumberingMark& a, const NumberingMark& b) {
  return a.numbered == b.numbered && a.ended == b.ended && a.closed == b.closed && a.end == b.end &&
         a.steps == b.steps;
}

NumberingMark mark(std::uint64_t numbered, bool ended, bool closed, RunEnd end,
                   std::uint64_t steps) {
  NumberingMark m;
  m.numbered = numbered;
  m.ended = ended;
  m.closed = closed;
  m.end = end;
  m.steps = steps;
  return m;
}

// Each mark reads back as written, the widest one included, and the receipt's record stays
// as it was; a mark of an older node, which did not say which end, reads as one.
TEST(NumberingMark, ReadsBackWhatWasWrittenAndTheMarksOfOlderNodes) {
  const std::uint64_t most = UINT64_MAX;
  const NumberingMark marks[] = {
      mark(7, false, false, RunEnd::none, 0),      mark(8, true, false, RunEnd::done, 3),
      mark(most, true, false, RunEnd::done, most), mark(9, true, false, RunEnd::error, 0),
      mark(10, true, true, RunEnd::none, 0),
  };
  for (const NumberingMark& written : marks) {
    SCOPED_TRACE(written.numbered);
    TempDir dir;
    put_receipt(dir.path());
    FolderFd folder = open_folder(dir.path());
    ASSERT_TRUE(store_numbering_mark(folder.get(), written));
    std::optional<NumberingMark> read = read_numbering_mark(folder.get());
    ASSERT_TRUE(read);
    EXPECT_TRUE(same(*read, written)) << read->numbered << " " << read->steps;
    Result<std::string> receipt = read_file(dir.file(kReceiptFile));
    ASSERT_TRUE(receipt);
    EXPECT_EQ(receipt->size(), kReceiptSize);
    EXPECT_EQ(receipt_record(*receipt), kRecord);
  }

  TempDir dir;
  put_receipt(dir.path());
  {
    // An older node's mark: 96 bytes wide, in the same place, blanks after it.
    const int fd = ::open(dir.file(kReceiptFile).c_str(), O_WRONLY | O_CLOEXEC);
    std::string old = "{\"ended\":true,\"numbered\":40}";
    old.resize(96, ' ');
    ASSERT_EQ(::pwrite(fd, old.data(), old.size(), 4096), 96);
    ::close(fd);
  }
  FolderFd folder = open_folder(dir.path());
  std::optional<NumberingMark> read = read_numbering_mark(folder.get());
  ASSERT_TRUE(read);
  EXPECT_TRUE(same(*read, mark(40, true, false, RunEnd::none, 0)));
}

// The mark of what a batch held: which end is among its texts, with a `done`'s steps.
TEST(NumberingMark, SaysWhichEndTheRunReached) {
  struct Case {
    const char* end_text;
    NumberingMark expected;
  } cases[] = {
      {"", mark(5, false, false, RunEnd::none, 0)},
      {R"({"seq":4,"steps":12,"ts":1,"type":"done"})", mark(5, true, false, RunEnd::done, 12)},
      {R"({"message":"boom","seq":4,"ts":1,"type":"error"})",
       mark(5, true, false, RunEnd::error, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.end_text);
    EXPECT_TRUE(same(mark_after(5, c.end_text), c.expected));
  }
}

// A keeper that marks an `error` end keeps the error in the receipt's room before the mark,
// where a restart reads it as the run's failed outcome (a done's answer kept there before is
// replaced); an error longer than the room is not kept, and the restart says it is lost.
TEST(NumberingKeeper, KeepsTheErrorThatEndedTheRunBesideItsMark) {
  struct Case {
    const char* what;
    std::string message;
    bool kept;
  } cases[] = {
      {"an error that fits the room", "the model server answered 500", true},
      {"an error longer than the room", std::string(receipt_answer_room(), 'e'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    put_receipt(dir.path());
    FolderFd folder = open_folder(dir.path());
    proto::Outcome answer;
    answer.ok = true;
    answer.output = "an answer of an earlier done";
    ASSERT_TRUE(store_receipt_answer(folder.get(), proto::outcome_to_json(answer)));
    const std::string end =
        to_json_text(Json{{"message", c.message}, {"seq", 6}, {"ts", 1}, {"type", "error"}});
    NumberingKeeper keeper(dir.path());
    ASSERT_TRUE(keeper.store(mark_after(7, end)));
    std::optional<NumberingMark> read = read_numbering_mark(folder.get());
    ASSERT_TRUE(read);
    EXPECT_TRUE(same(*read, mark(7, true, false, RunEnd::error, 0)));
    EXPECT_FALSE(kept_answer(folder.get())) << "a failed run has no answer";
    const proto::Outcome outcome = failed_outcome(folder.get());
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.error, c.kept ? c.message : std::string(kLostErrorEnd));
    EXPECT_EQ(receipt_record(*read_file(dir.file(kReceiptFile))), kRecord);
  }
}

// The answer kept in the receipt's room reads back, leaves the mark and the record alone,
// and is what a restart takes when no answer file is there; an answer the room cannot take,
// or a receipt without the room, keeps nothing.
TEST(ReceiptAnswer, KeepsAnAnswerBesideTheMark) {
  proto::Outcome answer;
  answer.ok = true;
  answer.output = "forty-two";
  answer.steps = 4;
  const std::string text = proto::outcome_to_json(answer);

  TempDir dir;
  put_receipt(dir.path());
  FolderFd folder = open_folder(dir.path());
  EXPECT_FALSE(read_receipt_answer(folder.get()));
  EXPECT_FALSE(kept_answer(folder.get()));
  const NumberingMark marked = mark(3, true, false, RunEnd::done, 4);
  ASSERT_TRUE(store_numbering_mark(folder.get(), marked));
  ASSERT_TRUE(store_receipt_answer(folder.get(), text));
  EXPECT_EQ(read_receipt_answer(folder.get()), text);
  std::optional<NumberingMark> read = read_numbering_mark(folder.get());
  ASSERT_TRUE(read);
  EXPECT_TRUE(same(*read, marked));
  EXPECT_EQ(receipt_record(*read_file(dir.file(kReceiptFile))), kRecord);
  std::optional<proto::Outcome> kept = kept_answer(folder.get());
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, answer);
  // The answer file, where there is one, is the answer.
  proto::Outcome filed = answer;
  filed.output = "from the file";
  ASSERT_TRUE(write_file_atomic(dir.file(kAnswerFile), proto::outcome_to_json(filed)));
  EXPECT_EQ(kept_answer(folder.get()), filed);

  EXPECT_FALSE(store_receipt_answer(folder.get(), std::string(receipt_answer_room() + 1, 'x')));
  EXPECT_EQ(read_receipt_answer(folder.get()), text);

  TempDir bare;
  ASSERT_TRUE(write_file_atomic(bare.file(kReceiptFile), kRecord + "\n"));
  FolderFd short_receipt = open_folder(bare.path());
  EXPECT_FALSE(store_receipt_answer(short_receipt.get(), text));
  EXPECT_FALSE(read_receipt_answer(short_receipt.get()));
}

// On a disk with no room left the answer of a `done` goes to the receipt's room when it
// fits there; a longer one is kept nowhere, and the failure says why. A finished run then
// reads as finished either way: with its answer, or saying that the answer is lost.
TEST(ReceiptAnswer, AFullDiskKeepsAnAnswerThatFitsInTheReceipt) {
  struct Case {
    const char* what;
    std::size_t bytes;
    bool kept;
  } cases[] = {
      {"an answer that fits the receipt's room", 1000, true},
      {"an answer longer than the room", 16 * 1024, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir outer;
    const std::string disk_at = outer.file("disk");
    ASSERT_EQ(::mkdir(disk_at.c_str(), 0700), 0);
    testing::SmallDisk disk(disk_at, "1m");
    if (!disk.why_not().empty()) GTEST_SKIP() << disk.why_not();
    const std::string folder_path = disk_at + "/run-n";
    ASSERT_EQ(::mkdir(folder_path.c_str(), 0700), 0);
    put_receipt(folder_path);
    ASSERT_TRUE(testing::fill_disk(disk_at));
    proto::Outcome answer;
    answer.ok = true;
    answer.output = std::string(c.bytes, 'y');
    answer.steps = 2;
    Status kept = keep_answer(folder_path, answer);
    EXPECT_EQ(static_cast<bool>(kept), c.kept) << (kept ? "" : kept.error());
    FolderFd folder = open_folder(folder_path);
    const proto::Outcome restarted = finished_outcome(folder.get(), 2);
    EXPECT_TRUE(restarted.ok);
    EXPECT_EQ(restarted.steps, 2u);
    if (c.kept) {
      EXPECT_EQ(restarted, answer);
    } else {
      EXPECT_EQ(restarted.output, "");
      EXPECT_EQ(restarted.error, kLostAnswerError);
    }
  }
}

}  // namespace
}  // namespace velmora::node
