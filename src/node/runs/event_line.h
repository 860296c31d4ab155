// A worker's output line that is already written the way this node writes an event: one
// JSON object in compact form, the members of every object in ascending byte order of
// their keys (each key at most once, none escaped), strings escaped only where JSON
// requires it (the short escapes, \u00XX in lower case for the other control characters),
// whole numbers of at most 18 digits, nothing nested too deep. The worker writes its
// events so. Such a line is numbered by splicing "seq" and "ts" into its bytes, which
// gives exactly the text that reading it into a value, setting both members and writing
// it out again gives; any other line takes that slower way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::node {

struct EventLine {
  // The top-level members, each as written ("key":value), in order.
  std::vector<std::string_view> members;
  // The top-level "type" when it is a string (written without escapes), else empty.
  std::string_view type;
  // The top-level members whose keys sort before "seq" and before "ts".
  std::size_t before_seq = 0;
  std::size_t before_ts = 0;
};

// The line's members when it is written in that form and has no top-level "seq" or "ts"
// of its own; nothing otherwise. `line` must be valid UTF-8.
std::optional<EventLine> read_event_line(std::string_view line);

// The line's text with "seq" and "ts" set.
std::string numbered_event_text(const EventLine& line, std::uint64_t seq, std::uint64_t ts);

}  // namespace velmora::node
