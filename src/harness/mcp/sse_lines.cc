/*
 * SseLineReader splits body pieces into lines, carrying a partial line in pending_ across feed
 * calls. line() sets event_ or appends to data_, and an empty line hands out the event and resets
 * both. Once too_large_ is set, every later feed returns false at once.
 */
#include "harness/mcp/sse_lines.h"

#include <algorithm>

#include "base/utf8.h"

namespace velmora::harness {

SseLineReader::SseLineReader(std::size_t limit) : limit_(limit) {}

bool SseLineReader::feed(std::string_view piece, const Handler& handler) {
  if (too_large_) return false;
  while (!piece.empty()) {
    std::size_t nl = piece.find('\n');
    std::size_t taken = nl == std::string_view::npos ? piece.size() : nl;
    // The room left is clamped at zero, so an over-full pending_ cannot make the unsigned
    // subtraction wrap.
    if (taken > limit_ - std::min(pending_.size(), limit_)) {
      too_large_ = true;
      return false;
    }
    if (nl == std::string_view::npos) {
      pending_.append(piece);
      return true;
    }
    pending_.append(piece.substr(0, nl));
    piece.remove_prefix(nl + 1);
    std::string text = std::move(pending_);
    pending_.clear();
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (!is_valid_utf8(text)) continue;
    if (!line(text, handler)) return false;
  }
  return true;
}

bool SseLineReader::line(std::string_view text, const Handler& handler) {
  if (text.size() > 5 && text.substr(0, 6) == "event:") {
    event_ = std::string(trim(text.substr(6)));
    return true;
  }
  if (text.substr(0, 5) == "data:") {
    std::string_view rest = text.substr(5);
    if (!rest.empty() && rest[0] == ' ') rest.remove_prefix(1);
    // The +1 counts the "\n" that joins this line to earlier data.
    if (data_.size() + rest.size() + 1 > limit_) {
      too_large_ = true;
      return false;
    }
    if (!data_.empty()) data_ += "\n";
    data_.append(rest);
    return true;
  }
  if (!text.empty()) return true;  // comments, id and retry fields
  bool go_on = true;
  // The event name is reset even when there was no data, so a name never carries over to a later
  // event.
  if (!data_.empty()) go_on = handler(event_, data_);
  event_.clear();
  data_.clear();
  return go_on;
}

}  // namespace velmora::harness
