#include "node/record/numbering.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file_io.h"
#include "base/json.h"
#include "base/utf8.h"
#include "node/record/run_folder.h"

namespace velmora::node {
namespace {

// The mark's place: past the receipt's record, in its own block of the reserved room, as a
// JSON object padded with blanks to a fixed width, so that each write replaces the last.
constexpr off_t kMarkOffset = 4096;
constexpr std::size_t kMarkWidth = 96;

std::string mark_text(const NumberingMark& mark) {
  Json value = {{"numbered", mark.numbered}};
  if (mark.ended) value["ended"] = true;
  if (mark.closed) value["closed"] = true;
  std::string text = to_json_text(value);
  text.resize(kMarkWidth, ' ');
  return text;
}

// A receipt with room for the mark: a plain file of its full size.
bool has_room(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
         st.st_size >= static_cast<off_t>(kMarkOffset + kMarkWidth);
}

bool write_mark(int fd, const NumberingMark& mark) {
  const std::string text = mark_text(mark);
  ssize_t n;
  do {
    n = ::pwrite(fd, text.data(), text.size(), kMarkOffset);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(text.size());
}

int open_receipt(int folder_fd, int mode) {
  return ::openat(folder_fd, kReceiptFile, mode | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

std::string receipt_record(const std::string& receipt) {
  return receipt.substr(0, receipt.find('\n'));
}

std::optional<NumberingMark> read_numbering_mark(int folder_fd) {
  const int fd = open_receipt(folder_fd, O_RDONLY);
  if (fd < 0) return std::nullopt;
  std::string text(kMarkWidth, '\0');
  const ssize_t n = has_room(fd) ? ::pread(fd, text.data(), text.size(), kMarkOffset) : -1;
  ::close(fd);
  if (n != static_cast<ssize_t>(kMarkWidth)) return std::nullopt;
  std::optional<Json> value = parse_json(std::string(trim(text)));
  if (!value || !value->is_object()) return std::nullopt;
  const Json& numbered = json_member(*value, "numbered");
  if (!numbered.is_number_unsigned()) return std::nullopt;
  NumberingMark mark;
  mark.numbered = numbered.get<std::uint64_t>();
  mark.ended =
      json_member(*value, "ended").is_boolean() && json_member(*value, "ended").get<bool>();
  mark.closed =
      json_member(*value, "closed").is_boolean() && json_member(*value, "closed").get<bool>();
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
  return fd_ >= 0 && write_mark(fd_, mark);
}

bool store_numbering_mark(int folder_fd, const NumberingMark& mark) {
  const int fd = open_receipt(folder_fd, O_WRONLY);
  if (fd < 0) return false;
  const bool stored = has_room(fd) && write_mark(fd, mark);
  ::close(fd);
  return stored;
}

}  // namespace velmora::node
