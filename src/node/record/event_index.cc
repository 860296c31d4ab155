#include "node/record/event_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>

#include "base/file_io.h"
#include "base/random.h"
#include "base/text.h"
#include "node/record/run_folder.h"

namespace velmora::node {
namespace {

constexpr const char* kIndexFile = "node-events.idx";
constexpr const char* kMarksFile = "node-events.marks";

// node-events.idx, all numbers 64-bit little-endian:
//   "VMEVIX02", bytes, events, salt, skip count, gap count, the (up to) 64 bytes before
//   `bytes` (zero-padded), the skips as [begin, end) pairs, the gaps as [begin, end) pairs,
//   and a hash of everything before it.
// An index of an earlier format does not start with this tag and is passed over: one that
// counted an event per line may have numbered the lines after a damaged one wrongly.
constexpr std::string_view kTag = "VMEVIX02";
constexpr std::size_t kCheckBytes = 64;
constexpr std::size_t kCheckAt = 8 + 5 * 8;
constexpr std::size_t kFixedSize = kCheckAt + kCheckBytes;  // before the skips
constexpr std::size_t kHashSize = 8;
// node-events.marks: per mark, its offset and a tag of (salt, mark, offset).
constexpr std::size_t kRecordSize = 16;
// Records read at once when looking for a sound one.
constexpr std::uint64_t kRecordsPerRead = 256;

std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

std::uint64_t hash_of(std::string_view data) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : data) h = (h ^ c) * 0x100000001b3ULL;
  return mix(h ^ data.size());
}

std::uint64_t record_tag(std::uint64_t salt, std::uint64_t mark, std::uint64_t offset) {
  return mix(salt ^ mix(mark ^ mix(offset)));
}

void put_u64(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

std::uint64_t get_u64(const char* at) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(at[i]);
  return value;
}

std::uint64_t marks_for(std::uint64_t events) { return (events + kMarkStride - 1) / kMarkStride; }

// Reads up to `size` bytes at `offset`; what was read (short at the file's end).
std::string read_at(int fd, std::uint64_t offset, std::size_t size) {
  std::string data(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::pread(fd, data.data() + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  data.resize(got);
  return data;
}

bool write_at(int fd, std::uint64_t offset, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

// The event file's bytes just before `end`, zero-padded to kCheckBytes; nothing when the
// file is shorter.
std::optional<std::string> check_of(int event_fd, std::uint64_t end) {
  const std::uint64_t begin = end > kCheckBytes ? end - kCheckBytes : 0;
  std::string bytes = read_at(event_fd, begin, static_cast<std::size_t>(end - begin));
  if (bytes.size() != end - begin) return std::nullopt;
  bytes.resize(kCheckBytes, '\0');
  return bytes;
}

// `count` [begin, end) pairs at `at`, each non-empty, in order and none past `limit`.
bool read_ranges(const char* at, std::uint64_t count, std::uint64_t limit, ByteRanges& ranges) {
  for (std::uint64_t i = 0, previous = 0; i < count; ++i, at += 16) {
    const std::uint64_t begin = get_u64(at);
    const std::uint64_t end = get_u64(at + 8);
    if (begin < previous || end <= begin || end > limit) return false;
    ranges.emplace_back(begin, previous = end);
  }
  return true;
}

}  // namespace

std::optional<EventIndex> load_event_index(int folder_fd, int event_fd) {
  Result<std::string> text = read_file_in(folder_fd, kIndexFile);
  if (!text || text->size() < kFixedSize + kHashSize) return std::nullopt;
  const std::string_view data = *text;
  const std::string_view body = data.substr(0, data.size() - kHashSize);
  if (!body.starts_with(kTag) || hash_of(body) != get_u64(data.data() + body.size()))
    return std::nullopt;
  EventIndex index;
  index.bytes = get_u64(body.data() + 8);
  index.events = get_u64(body.data() + 16);
  index.salt = get_u64(body.data() + 24);
  const std::uint64_t skip_count = get_u64(body.data() + 32);
  const std::uint64_t gap_count = get_u64(body.data() + 40);
  const std::uint64_t pairs = (body.size() - kFixedSize) / 16;
  if ((body.size() - kFixedSize) % 16 != 0 || skip_count > pairs || pairs - skip_count != gap_count)
    return std::nullopt;
  const char* ranges = body.data() + kFixedSize;
  if (!read_ranges(ranges, skip_count, index.bytes, index.skips) ||
      !read_ranges(ranges + 16 * skip_count, gap_count, index.events, index.gaps))
    return std::nullopt;
  // Every event the file holds takes a line of at least two bytes.
  std::uint64_t missing = 0;
  for (const auto& [begin, end] : index.gaps) missing += end - begin;
  if (index.events - missing > index.bytes / 2) return std::nullopt;
  struct stat st;
  if (::fstat(event_fd, &st) != 0 || static_cast<std::uint64_t>(st.st_size) < index.bytes)
    return std::nullopt;
  const std::optional<std::string> check = check_of(event_fd, index.bytes);
  if (!check || body.substr(kCheckAt, kCheckBytes) != *check) return std::nullopt;
  // A marks file cut short is no use: the file is read again instead.
  if (::fstatat(folder_fd, kMarksFile, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) < marks_for(index.events) * kRecordSize)
    return std::nullopt;
  return index;
}

std::uint64_t new_index_salt() {
  std::uint64_t salt = 0;
  std::uint8_t bytes[8];
  if (fill_random(bytes)) {
    for (std::uint8_t b : bytes) salt = (salt << 8) | b;
  } else {
    salt = mix(
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        static_cast<std::uint64_t>(::getpid()));
  }
  return salt;
}

Status save_event_index(int folder_fd, const std::string& folder, int event_fd,
                        const EventIndex& index, std::uint64_t first_mark,
                        std::span<const std::uint64_t> marks) {
  if (first_mark + marks.size() != marks_for(index.events))
    return fail("the event index's marks do not match its events");
  const std::optional<std::string> check = check_of(event_fd, index.bytes);
  if (!check) return fail("the event file is shorter than its index");
  const int fd = ::openat(folder_fd, kMarksFile, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(join_path(folder, kMarksFile) + ": " + system_error_text(errno));
  std::string records;
  records.reserve(marks.size() * kRecordSize);
  for (std::size_t i = 0; i < marks.size(); ++i) {
    put_u64(records, marks[i]);
    put_u64(records, record_tag(index.salt, first_mark + i, marks[i]));
  }
  // Records of an earlier index beyond these would only be passed over; an index begun
  // afresh drops them.
  const bool written = (first_mark > 0 || ::ftruncate(fd, 0) == 0) &&
                       write_at(fd, first_mark * kRecordSize, records);
  const int error = errno;
  ::close(fd);
  if (!written) return fail(join_path(folder, kMarksFile) + ": " + system_error_text(error));

  std::string text(kTag);
  put_u64(text, index.bytes);
  put_u64(text, index.events);
  put_u64(text, index.salt);
  put_u64(text, index.skips.size());
  put_u64(text, index.gaps.size());
  text += *check;
  for (const ByteRanges* ranges : {&index.skips, &index.gaps}) {
    for (const auto& [begin, end] : *ranges) {
      put_u64(text, begin);
      put_u64(text, end);
    }
  }
  put_u64(text, hash_of(text));
  return write_file_in_atomic(folder_fd, folder, kIndexFile, text, /*durable=*/false);
}

std::pair<std::uint64_t, std::uint64_t> find_mark(int folder_fd, const EventIndex& index,
                                                  std::uint64_t mark) {
  const std::uint64_t count = marks_for(index.events);
  if (count == 0) return {0, 0};
  mark = std::min(mark, count - 1);
  const int fd = ::openat(folder_fd, kMarksFile, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {0, 0};
  // From the wanted record backwards, a block at a time, to the first sound one.
  for (std::uint64_t end = mark + 1; end > 0;) {
    const std::uint64_t begin = end > kRecordsPerRead ? end - kRecordsPerRead : 0;
    const std::string records =
        read_at(fd, begin * kRecordSize, static_cast<std::size_t>((end - begin) * kRecordSize));
    for (std::uint64_t k = begin + records.size() / kRecordSize; k > begin; --k) {
      const char* at = records.data() + (k - 1 - begin) * kRecordSize;
      const std::uint64_t offset = get_u64(at);
      if (offset < index.bytes && get_u64(at + 8) == record_tag(index.salt, k - 1, offset)) {
        ::close(fd);
        return {(k - 1) * kMarkStride, offset};
      }
    }
    end = begin;
  }
  ::close(fd);
  return {0, 0};
}

}  // namespace velmora::node
