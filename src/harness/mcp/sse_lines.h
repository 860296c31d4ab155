// Incremental reader of a server-sent-event body: lines split at "\n" (one "\r" before it
// removed), "event:" names, "data:" lines joined with "\n", an event handed out at each
// empty line that follows data. A line that is not valid UTF-8 is skipped. A line or an
// event's data longer than the limit stops the reader for good (`too_large`).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace velmora::harness {

class SseLineReader {
 public:
  // Returns false to stop reading.
  using Handler = std::function<bool(const std::string& event, const std::string& data)>;

  explicit SseLineReader(std::size_t limit);

  // Feeds the next piece of the body; false once the handler asked to stop or the limit
  // was passed.
  bool feed(std::string_view piece, const Handler& handler);

  bool too_large() const { return too_large_; }

 private:
  bool line(std::string_view text, const Handler& handler);

  std::size_t limit_;
  bool too_large_ = false;
  std::string pending_;
  std::string event_;
  std::string data_;
};

}  // namespace velmora::harness
