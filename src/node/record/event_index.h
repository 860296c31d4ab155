// Where a long event file's events are, kept beside it so that a restart need not read the
// whole file again. Two files in the run folder:
//   node-events.idx    what the places cover (the file's first `bytes`, holding its first
//                      `events` events), a copy of the bytes just before `bytes` to tell a
//                      replaced file, the byte ranges that hold no event and the event
//                      numbers that no line holds; small, and replaced in one step.
//   node-events.marks  where every kMarkStride-th event's line starts, one fixed-width
//                      record each, only ever extended; a record is read when a read needs
//                      it, never at a restart.
// The event file only grows, so what the index says of its first bytes stays true. The
// index is a cache: anything that does not fit (another format, a cut or damaged file, a
// replaced event file) is passed over and the event file read whole; a damaged record is
// passed over for an earlier one, so that a read scans further but never finds wrong lines.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace velmora::node {

// Every kMarkStride-th event's place is kept; a read scans at most this many lines from one.
inline constexpr std::uint64_t kMarkStride = 256;

using ByteRanges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

struct EventIndex {
  std::uint64_t bytes = 0;   // the event file's first bytes it covers
  std::uint64_t events = 0;  // the events in them; their marks are in node-events.marks
  std::uint64_t salt = 0;    // tells this index's mark records from those of an earlier one
  ByteRanges skips;          // ranges that hold no event, in order, all below `bytes`
  ByteRanges gaps;           // numbers [begin, end) that no line holds, in order, below `events`
};

// The index of the event file open as `event_fd`, when one is there and fits that file. Its
// cost does not grow with the events it covers.
std::optional<EventIndex> load_event_index(int folder_fd, int event_fd);

// A salt for an index begun afresh.
std::uint64_t new_index_salt();

// Writes the records of marks [first_mark, first_mark + marks.size()), then the index
// itself in one step, so that a kill in between leaves the earlier index, which is still
// true. A failure only costs the next restart a longer read.
Status save_event_index(int folder_fd, const std::string& folder, int event_fd,
                        const EventIndex& index, std::uint64_t first_mark,
                        std::span<const std::uint64_t> marks);

// The place of mark `mark` (the event mark * kMarkStride) as {event, offset}; when its
// record cannot be read or is damaged, the nearest earlier sound one, or {0, 0}.
std::pair<std::uint64_t, std::uint64_t> find_mark(int folder_fd, const EventIndex& index,
                                                  std::uint64_t mark);

}  // namespace velmora::node
