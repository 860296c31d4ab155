/*
 * Builds the window's view of the node from files: settings, live state and the last lines of
 * node.log, with a status derived from those lines. read_tail_bytes reads at most a 64 KiB window
 * from the file's end, split_lines breaks it into lines, and read_log_tail trims the result.
 * classify_log then walks the lines newest first against a fixed phrase table, and line_message
 * strips the time and label from the matching line.
 */
#include "node-app/supervisor/snapshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "base/utf8.h"
#include "core/home.h"

namespace velmora::app {
namespace {

// At most this many bytes from the end of node.log are read, and at most kMaxLines lines are kept
// from them.
constexpr std::size_t kTailBytes = 65536;
constexpr std::size_t kMaxLines = 300;

struct Phrase {
  std::string_view text;
  NodeStatus status;
};

// Tested in this order: a line that says both "connected" and " ERROR " is online.
constexpr std::array<Phrase, 8> kPhrases{{
    {"connected to the server as", NodeStatus::Online},
    {" ERROR ", NodeStatus::Problem},
    {"cannot start", NodeStatus::Problem},
    {"connecting to ", NodeStatus::Connecting},
    {"reconnecting in", NodeStatus::Connecting},
    {"connection to the server ended", NodeStatus::Connecting},
    {"starting the node", NodeStatus::Connecting},
    {"starting it again", NodeStatus::Connecting},
}};

// Reads up to 64 KiB starting at size minus 64 KiB, or at 0 for a smaller file; size_out reports
// the whole file's size so the caller can tell whether the window began mid-file. A file that
// cannot be opened gives empty bytes and size 0.
std::string read_tail_bytes(const std::string& path, std::size_t* size_out) {
  *size_out = 0;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  struct stat st;
  // A failed fstat counts as size 0, so the read starts at the beginning and stops once the window
  // is full.
  std::size_t size = ::fstat(fd, &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
  *size_out = size;
  // For a 100000-byte file, reading starts at 100000 - 65536 = 34464.
  off_t from = size > kTailBytes ? static_cast<off_t>(size - kTailBytes) : 0;
  std::string bytes;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::pread(fd, buffer, sizeof buffer, from);
    // A read interrupted by a signal is retried at the same offset.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // a read error keeps what was read
    bytes.append(buffer, static_cast<std::size_t>(n));
    from += n;
    if (bytes.size() >= kTailBytes) break;  // the file grew meanwhile: keep the window
  }
  ::close(fd);
  // The last read can overshoot by less than one buffer, so the result is cut back to exactly 64
  // KiB.
  if (bytes.size() > kTailBytes) bytes.resize(kTailBytes);
  return bytes;
}

// Splits at each line feed; a final line feed yields no empty last line, and empty text yields no
// lines at all.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t from = 0;
  while (from < text.size()) {
    std::size_t end = text.find('\n', from);
    std::size_t stop = end == std::string::npos ? text.size() : end;
    std::size_t length = stop - from;
    // Only a CR directly before a line feed is removed; an unended last line keeps its CR.
    if (end != std::string::npos && length > 0 && text[stop - 1] == '\r') --length;
    lines.push_back(text.substr(from, length));
    if (end == std::string::npos) break;
    from = end + 1;
  }
  return lines;
}

}  // namespace

std::vector<std::string> read_log_tail(const std::string& path) {
  std::size_t size = 0;
  std::vector<std::string> lines = split_lines(utf8_lossy(read_tail_bytes(path, &size)));
  // Whenever the file is larger than the window, the first line is dropped, even when the cut
  // happened to fall on a line boundary.
  if (size > kTailBytes && !lines.empty()) lines.erase(lines.begin());
  // Keeps the newest 300: for example, 450 lines lose their first 150.
  if (lines.size() > kMaxLines) lines.erase(lines.begin(), lines.end() - kMaxLines);
  return lines;
}

std::string line_message(std::string_view line) {
  // For "12:00:01  APP    starting the node", the double blank follows the time, the capitals APP
  // are skipped, and trimming leaves "starting the node".
  std::size_t pair = line.find("  ");
  if (pair == std::string_view::npos) return std::string(line);
  std::string_view rest = line.substr(pair + 2);
  std::size_t skip = 0;
  while (skip < rest.size() && rest[skip] >= 'A' && rest[skip] <= 'Z') ++skip;
  return std::string(trim(rest.substr(skip)));
}

Classification classify_log(const std::vector<std::string>& lines) {
  // Lines are searched newest first and phrases in table order, so the newest matching line
  // decides, and within that line the earliest phrase in the table wins.
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    for (const Phrase& phrase : kPhrases) {
      if (line->find(phrase.text) != std::string::npos) {
        return {phrase.status, line_message(*line)};
      }
    }
  }
  return {};
}

void refresh_snapshot(NodeSnapshot& snapshot) {
  refresh_snapshot(snapshot, core::resolve_node_home());
}

void refresh_snapshot(NodeSnapshot& snapshot, const std::string& home) {
  // Every field is replaced, so nothing from the previous refresh carries over; refreshed_at is
  // set last, after all files were read.
  snapshot.settings = core::load_settings(home);
  snapshot.live_state = core::read_live_state(home);
  snapshot.lines = read_log_tail(core::log_path(home));
  Classification found = classify_log(snapshot.lines);
  snapshot.status = found.status;
  snapshot.status_message = std::move(found.message);
  snapshot.refreshed_at = std::chrono::steady_clock::now();
}

}  // namespace velmora::app
