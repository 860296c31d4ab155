#include "node/record/numbering.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file_io.h"
#include "base/json.h"
#include "base/utf8.h"
#include "core/proto/outcome.h"
#include "node/record/run_folder.h"

namespace velmora::node {
namespace {

// The mark's place: past the receipt's record, in its own block of the reserved room, as a
// JSON object padded with blanks to a fixed width, so that each write replaces the last. An
// older node wrote it 96 bytes wide; the blanks of the reserved room followed it.
constexpr off_t kMarkOffset = 4096;
constexpr std::size_t kMarkWidth = 256;
// The kept answer's place: the rest of the reserved room, padded with blanks.
constexpr off_t kAnswerOffset = kMarkOffset + static_cast<off_t>(kMarkWidth);
constexpr std::size_t kAnswerWidth = kReceiptSize - static_cast<std::size_t>(kAnswerOffset);

const char* end_name(RunEnd end) {
  switch (end) {
    case RunEnd::done:
      return "done";
    case RunEnd::error:
      return "error";
    case RunEnd::none:
      break;
  }
  return "";
}

std::string mark_text(const NumberingMark& mark) {
  Json value = {{"numbered", mark.numbered}};
  if (mark.ended) value["ended"] = true;
  if (mark.closed) value["closed"] = true;
  if (mark.end != RunEnd::none) value["end"] = end_name(mark.end);
  if (mark.end == RunEnd::done) value["steps"] = mark.steps;
  std::string text = to_json_text(value);
  text.resize(kMarkWidth, ' ');
  return text;
}

// A receipt with room for the mark and the answer: a plain file of its full size.
bool has_room(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
         st.st_size >= static_cast<off_t>(kReceiptSize);
}

bool write_in_place(int fd, std::string_view text, off_t offset) {
  ssize_t n;
  do {
    n = ::pwrite(fd, text.data(), text.size(), offset);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(text.size());
}

bool write_mark(int fd, const NumberingMark& mark) {
  return write_in_place(fd, mark_text(mark), kMarkOffset);
}

// The receipt's room for a kept answer, through a receipt opened for writing.
bool write_answer(int fd, std::string_view text) {
  if (text.size() > kAnswerWidth || !has_room(fd)) return false;
  std::string padded(text);
  padded.resize(kAnswerWidth, ' ');
  return write_in_place(fd, padded, kAnswerOffset);
}

// The failed outcome an `error` end tells, as the receipt's room keeps it.
std::string error_end_text(const NumberingMark& mark) {
  proto::Outcome outcome;
  outcome.error = mark.error;
  return proto::outcome_to_json(outcome);
}

int open_receipt(int folder_fd, int mode) {
  return ::openat(folder_fd, kReceiptFile, mode | O_NOFOLLOW | O_CLOEXEC);
}

// The receipt's bytes [offset, offset + width) without the blanks around them; nothing
// when the receipt has no such room.
std::optional<std::string> read_room(int folder_fd, off_t offset, std::size_t width) {
  const int fd = open_receipt(folder_fd, O_RDONLY);
  if (fd < 0) return std::nullopt;
  std::string text(width, '\0');
  const ssize_t n = has_room(fd) ? ::pread(fd, text.data(), text.size(), offset) : -1;
  ::close(fd);
  if (n != static_cast<ssize_t>(width)) return std::nullopt;
  return std::string(trim(text));
}

bool flag(const Json& value, const char* name) {
  const Json& member = json_member(value, name);
  return member.is_boolean() && member.get<bool>();
}

}  // namespace

NumberingMark mark_after(std::uint64_t numbered, std::string_view end_text) {
  NumberingMark mark;
  mark.numbered = numbered;
  if (end_text.empty()) return mark;
  mark.ended = true;
  std::optional<Json> event = parse_json(end_text);
  if (!event || !event->is_object()) return mark;
  const Json& type = json_member(*event, "type");
  if (type == "done") {
    mark.end = RunEnd::done;
    const Json& steps = json_member(*event, "steps");
    if (steps.is_number_unsigned()) mark.steps = steps.get<std::uint64_t>();
  } else if (type == "error") {
    mark.end = RunEnd::error;
    const Json& message = json_member(*event, "message");
    if (message.is_string()) mark.error = message.get<std::string>();
  }
  return mark;
}

std::string receipt_record(const std::string& receipt) {
  return receipt.substr(0, receipt.find('\n'));
}

std::optional<NumberingMark> read_numbering_mark(int folder_fd) {
  std::optional<std::string> text = read_room(folder_fd, kMarkOffset, kMarkWidth);
  if (!text) return std::nullopt;
  std::optional<Json> value = parse_json(*text);
  if (!value || !value->is_object()) return std::nullopt;
  const Json& numbered = json_member(*value, "numbered");
  if (!numbered.is_number_unsigned()) return std::nullopt;
  NumberingMark mark;
  mark.numbered = numbered.get<std::uint64_t>();
  mark.ended = flag(*value, "ended");
  mark.closed = flag(*value, "closed");
  const Json& end = json_member(*value, "end");
  if (mark.ended && end == "done") mark.end = RunEnd::done;
  if (mark.ended && end == "error") mark.end = RunEnd::error;
  const Json& steps = json_member(*value, "steps");
  if (mark.end == RunEnd::done && steps.is_number_unsigned())
    mark.steps = steps.get<std::uint64_t>();
  return mark;
}

NumberingKeeper::~NumberingKeeper() {
  if (fd_ >= 0) ::close(fd_);
}

bool NumberingKeeper::store(const NumberingMark& mark) {
  if (!tried_) {
    tried_ = true;
    Result<FolderFd> folder = open_own_folder(parent_path(folder_), file_name(folder_), false);
    if (folder) {
      fd_ = open_receipt(folder->get(), O_WRONLY);
      if (fd_ >= 0 && !has_room(fd_)) {
        ::close(fd_);
        fd_ = -1;
      }
    }
  }
  if (fd_ < 0) return false;
  // The error before the mark that names it: a mark of an error end always finds it kept,
  // unless it is longer than the room.
  if (mark.end == RunEnd::error && !mark.error.empty()) {
    // One too long for the room leaves it empty: an answer kept there is no answer of
    // this run any more.
    const std::string text = error_end_text(mark);
    (void)write_answer(fd_, text.size() <= kAnswerWidth ? std::string_view(text) : "");
  }
  return write_mark(fd_, mark);
}

bool store_numbering_mark(int folder_fd, const NumberingMark& mark) {
  const int fd = open_receipt(folder_fd, O_WRONLY);
  if (fd < 0) return false;
  const bool stored = has_room(fd) && write_mark(fd, mark);
  ::close(fd);
  return stored;
}

std::size_t receipt_answer_room() { return kAnswerWidth; }

bool store_receipt_answer(int folder_fd, std::string_view text) {
  if (text.size() > kAnswerWidth) return false;
  const int fd = open_receipt(folder_fd, O_WRONLY);
  if (fd < 0) return false;
  const bool stored = write_answer(fd, text);
  ::close(fd);
  return stored;
}

std::optional<std::string> read_receipt_answer(int folder_fd) {
  std::optional<std::string> text = read_room(folder_fd, kAnswerOffset, kAnswerWidth);
  if (!text || text->empty()) return std::nullopt;
  return text;
}

}  // namespace velmora::node
