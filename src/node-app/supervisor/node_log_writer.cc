/*
 * Appends the daemon's relayed output and the supervisor's timestamped lines to one log file
 * through a descriptor opened when first needed. Every write goes through write_lines, which first
 * checks the size and renames an oversized file, so the next open creates a fresh one. relay holds
 * bytes back until a line feed, so only whole lines reach the file between checks.
 */
#include "node-app/supervisor/node_log_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "base/file_io.h"

namespace velmora::app {
namespace {

// A daemon line without its end is held at most this long before it is written anyway.
constexpr std::size_t kMaxPartial = 65536;

}  // namespace

std::string app_log_line(int hours, int minutes, int seconds, std::string_view text) {
  char stamp[16];
  std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d", hours, minutes, seconds);
  return std::string(stamp) + "  APP    " + std::string(text) + "\n";
}

NodeLogWriter::NodeLogWriter(std::string path, std::uint64_t rotate_above)
    : path_(std::move(path)), rotate_above_(rotate_above) {}

NodeLogWriter::~NodeLogWriter() {
  if (fd_ >= 0) ::close(fd_);
}

bool NodeLogWriter::ensure_open() {
  if (fd_ >= 0) return true;
  // Append mode puts every write at the file's current end; O_NOFOLLOW makes the open fail when
  // the path is a symbolic link.
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) return false;
  ::fchmod(fd_, 0600);  // an older file may have been readable by others
  return true;
}

void NodeLogWriter::rotate_if_needed() {
  struct stat st;
  if (::stat(path_.c_str(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) <= rotate_above_) {
    return;
  }
  // rename replaces any earlier node.log.1; when it fails, the file keeps growing and the check
  // repeats on the next write.
  if (::rename(path_.c_str(), (path_ + ".1").c_str()) != 0) return;
  // The open descriptor still refers to the moved file, so it is closed and ensure_open creates a
  // new file at the path.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void NodeLogWriter::write_lines(std::string_view lines) {
  if (lines.empty()) return;
  rotate_if_needed();
  if (ensure_open()) (void)write_all(fd_, lines);
}

void NodeLogWriter::relay(std::string_view bytes) {
  partial_.append(bytes);
  std::size_t end = partial_.rfind('\n');
  if (end == std::string::npos) {
    // With no line feed the buffer grows up to 64 KiB and is then written as one line, so memory
    // stays bounded.
    if (partial_.size() >= kMaxPartial) flush_partial();
    return;
  }
  // Example: a held "ab" followed by "c\nde" writes "abc\n" and keeps "de" waiting.
  write_lines(std::string_view(partial_).substr(0, end + 1));
  partial_.erase(0, end + 1);
}

void NodeLogWriter::flush_partial() {
  if (partial_.empty()) return;
  partial_ += '\n';
  write_lines(partial_);
  partial_.clear();
}

void NodeLogWriter::app_line(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  write_lines(app_log_line(local.tm_hour, local.tm_min, local.tm_sec, text));
}

}  // namespace velmora::app
