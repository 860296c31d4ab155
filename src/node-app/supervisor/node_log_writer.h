// node.log as the supervisor writes it: the daemon's output, relayed whole lines at a
// time, and the supervisor's own APP lines. The file is owner-only (it carries task text)
// and is moved to node.log.1 once it grows past its limit, always between two lines, so
// that it stays bounded however long the daemon runs and no line is split or lost.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::app {

class NodeLogWriter {
 public:
  NodeLogWriter(std::string path, std::uint64_t rotate_above);
  ~NodeLogWriter();
  NodeLogWriter(const NodeLogWriter&) = delete;
  NodeLogWriter& operator=(const NodeLogWriter&) = delete;

  // Daemon output: complete lines are written now, a trailing partial line waits for its
  // end (or for flush_partial).
  void relay(std::string_view bytes);
  // Writes a waiting partial line, ended by a line feed.
  void flush_partial();
  // One supervisor line "HH:MM:SS  APP    text" in local time.
  void app_line(std::string_view text);
  // Moves the file to node.log.1 when it is larger than the limit.
  void rotate_if_needed();

 private:
  void write_lines(std::string_view lines);
  bool ensure_open();

  std::string path_;
  std::uint64_t rotate_above_;
  int fd_ = -1;
  std::string partial_;
};

// "HH:MM:SS  APP    {text}\n" for the given local time of day.
std::string app_log_line(int hours, int minutes, int seconds, std::string_view text);

}  // namespace velmora::app
