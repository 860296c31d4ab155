// The events of one held run. Their texts live in the run's node-events.jsonl, not in
// memory: what is kept is where every 256th event's line starts, so that a run of a
// million events costs a few kilobytes, and a read scans forward from the nearest mark. A
// run taken back through its index (event_index.h) leaves the marks the index holds on
// disk and reads one when it needs it.
// The texts of the last events written that were not read yet (up to a megabyte) are kept
// as well, so that the sender takes a live run's new events without reading the file, as
// far as the node's text budget (TextBudget) allows: whatever the backlog, the texts the
// runs keep in memory stay within it, and the rest is read back from the file when sent.
// Lines that could not be written (no file, a failed write) are held in memory instead,
// whatever the budget, so that the server still gets every event. They are the only copy:
// the server can have them again only while this process lives, and a restart of the node
// before the server has them loses them (the run taken back holds what its file holds).
// Such a text is let go once the server confirms its event, and the node's runs together
// hold at most kHeldOnlyLimit of them unconfirmed (node_held_budget): beyond that (no disk,
// and no server taking them) a run's later events are lost, and each goes out as a note
// that says so in its place, so that the memory stays bounded and the server still gets one
// event per number. A run's end (its `done` or closing `error`) is never lost: it is held
// whatever the bound, after the lost ones, so that every run still reaches its end.
//
// A line is written by the thread that appends it, before the append returns; lines
// appended inside a group (the lines of one read of the worker's output) wait for the end
// of the group and then go to the file in one write. An event becomes sendable only once
// its line is in the file.
// A write cut short (a full disk) can leave part of a line at the file's end. Later lines
// still go to the file, for a restart, and start on a line of their own: the part is ended
// first. A restart places each line by its own "seq", never by its place in the file, so
// that a part of a line, a damaged line or lines that never reached the file (held in memory
// meanwhile) shift no number: numbers no line holds are sent as notes that say the event was
// lost.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "node/record/event_index.h"
#include "node/record/numbering.h"

namespace velmora::node {

// What the held runs of one process may keep of their event texts in memory, all together:
// the texts of groups waiting for their end, those being written and the last ones
// written. A group is written early, and a text written is not kept, once the budget is
// spent. Texts that are nowhere else (not written) count too but are kept regardless.
class TextBudget {
 public:
  explicit TextBudget(std::size_t limit) : limit_(limit) {}
  TextBudget(const TextBudget&) = delete;
  TextBudget& operator=(const TextBudget&) = delete;

  // Counts `bytes` as held; false when the total is now over the limit.
  bool charge(std::size_t bytes);
  // Counts `bytes` only when the total stays within the limit.
  bool try_charge(std::size_t bytes);
  void release(std::size_t bytes);
  std::size_t used() const { return used_.load(std::memory_order_relaxed); }
  std::size_t limit() const { return limit_; }
  // The most that was held at once.
  std::size_t peak() const { return peak_.load(); }

 private:
  void note_peak(std::size_t used);

  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
  std::atomic<std::size_t> peak_{0};
};

// The daemon's budget: 16 MiB for the texts of all its runs. A chatty run through a long
// outage keeps its backlog in its event file, so the daemon's memory does not grow with it.
inline constexpr std::size_t kHeldTextLimit = 16 * 1024 * 1024;
TextBudget& node_text_budget();

// What the node's runs may hold in memory, all together, of the texts of events that are
// nowhere else (not written to their event files) and not yet confirmed by the server.
inline constexpr std::size_t kHeldOnlyLimit = 64 * 1024 * 1024;
TextBudget& node_held_budget();

// Whether an event text is a run's end: the `done` or `error` event the node numbers last
// (compact, keys sorted, so "type" is its last member).
bool is_terminal_text(std::string_view text);

// Tests only: from the call on, a write of event lines for which `fault` (given the lines
// of the write) says true fails as a full disk does; an empty function ends that.
void inject_write_fault(std::function<bool(std::string_view lines)> fault);

// What the recorder reports: a batch went to the file (or memory), or the first failed
// write with its system error number. Both are called on the writing thread.
struct RecorderHooks {
  std::function<void()> recorded;
  std::function<void(int error)> write_failed;
  // Texts that reached no file are about to become sendable: how many events are numbered
  // with them, and which end of the run is among them (write_mutex_ held).
  std::function<void(const NumberingMark& mark)> held;
};

class HeldEvents {
 public:
  // `budget` and `held` outlive the held events; `held` bounds the texts held only in
  // memory (they count against `budget` as well).
  explicit HeldEvents(TextBudget& budget = node_text_budget(),
                      TextBudget& held = node_held_budget())
      : budget_(&budget), held_budget_(&held) {}
  ~HeldEvents();
  HeldEvents(const HeldEvents&) = delete;
  HeldEvents& operator=(const HeldEvents&) = delete;

  // Takes the events of an event file left by an earlier process, found by one pass over
  // the file, or only over what its index (event_index.h) does not cover (its texts are not
  // kept); `folder` is the run folder, opened again for each read. An error when the file
  // is not UTF-8 text or cannot be read.
  Status take_back(int folder_fd, std::string folder);

  // Records later appends in the event file open as `write_fd` (which it then owns). An
  // event file that cannot be read back keeps its events in memory. With the run `folder`,
  // a long file's places are kept beside it (event_index.h) for a quick restart.
  void start_recorder(int write_fd, RecorderHooks hooks, std::string folder = {});
  // Writes what is waiting, then closes the file: later texts are held in memory.
  void stop_recorder();
  // Writes one event text to the file (without a file it is held in memory); inside a
  // group it waits for the group's end, or for a write once too much is waiting.
  void append(std::string text);
  // A group of appends that go to the file together; groups may nest.
  void begin_group();
  void end_group();
  // Writes what is waiting now, on the calling thread.
  void flush();

  // Every event, the queued ones included, without waiting.
  std::uint64_t count() const;
  // The events that may be sent: in the file (or held), none of them still queued.
  std::uint64_t recorded() const;
  bool has_queued() const;
  // The texts of the recorded events [first, end), or of only the first of them once they
  // hold `max_bytes` (always at least one); an error when the file cannot be read.
  Result<std::vector<std::string>> read(std::uint64_t first, std::uint64_t end,
                                        std::size_t max_bytes = SIZE_MAX) const;

  // Vector-like access for readers that want every event appended so far (they wait for
  // what is waiting): the count, one text, the last text, and a text held in memory.
  std::uint64_t size();
  std::string operator[](std::uint64_t seq);
  std::string back();
  void push_back(std::string text);

  // The server has every event before `next_seq`: the texts held only in memory before it
  // are let go. A later request of them gets a note in their place.
  void confirm(std::uint64_t next_seq);
  // A limit of this run's own on the texts held only in memory (none unless set; tests).
  void limit_held_texts(std::size_t bytes);
  // Counts `count` events that a restart knows were numbered (and may have reached the
  // server) but finds in no file, as confirmed ones: their numbers stay taken. Only before
  // the run is shared.
  void skip_unheld(std::uint64_t count);

 private:
  struct Cursor {
    std::uint64_t seq = 0;
    std::uint64_t offset = 0;
  };

  // An index of the file's first bytes and the marks to add to the marks file.
  struct IndexUpdate {
    EventIndex index;
    std::uint64_t first_mark = 0;
    std::vector<std::uint64_t> marks;
  };
  Status take_back_file(int folder_fd, int fd, std::string folder) VELMORA_EXCLUDES(mutex_);
  std::uint64_t adopt_index(int folder_fd, int fd) VELMORA_REQUIRES(mutex_);
  Status scan_lines(int fd, std::uint64_t from, std::string& carry, std::uint64_t& line_start)
      VELMORA_REQUIRES(mutex_);
  Status count_line(std::string_view line, std::uint64_t line_start, std::uint64_t next_start)
      VELMORA_REQUIRES(mutex_);
  std::optional<std::uint64_t> place_of(std::string_view line) const VELMORA_REQUIRES(mutex_);
  void reach(std::uint64_t seq, std::uint64_t offset) VELMORA_REQUIRES(mutex_);
  bool ends_torn_line() VELMORA_REQUIRES(write_mutex_);
  IndexUpdate index_update(std::uint64_t end) VELMORA_REQUIRES(mutex_);
  static bool save_index(int folder_fd, const std::string& folder, int fd,
                         const IndexUpdate& update);
  std::pair<std::uint64_t, std::uint64_t> find_stored_mark(std::uint64_t mark) const;
  void checkpoint(bool last) VELMORA_REQUIRES(write_mutex_) VELMORA_EXCLUDES(mutex_);
  void write_waiting() VELMORA_EXCLUDES(write_mutex_, mutex_);
  void record_batch(std::vector<std::string>& batch) VELMORA_REQUIRES(write_mutex_)
      VELMORA_EXCLUDES(mutex_);
  void index_lines(std::vector<std::string>& texts) VELMORA_REQUIRES(mutex_);
  void hold_lines(std::vector<std::string>& texts) VELMORA_REQUIRES(mutex_);
  void keep_held(std::string text) VELMORA_REQUIRES(mutex_);
  bool hold_one(std::string& text) VELMORA_REQUIRES(mutex_);
  void release_held_memory() VELMORA_REQUIRES(mutex_);
  bool holding() const VELMORA_REQUIRES(mutex_);
  std::uint64_t held_end() const VELMORA_REQUIRES(mutex_);
  std::string held_text(std::uint64_t seq) const VELMORA_REQUIRES(mutex_);
  void keep_recent(std::string text) VELMORA_REQUIRES(mutex_);
  std::string take_recent_front(std::size_t& freed) const VELMORA_REQUIRES(mutex_);
  void skip(std::uint64_t begin, std::uint64_t end) VELMORA_REQUIRES(mutex_);
  int open_for_read() const;
  Result<std::vector<std::string>> read_lines(std::uint64_t from_seq, std::uint64_t offset,
                                              std::uint64_t first, std::uint64_t end,
                                              std::size_t max_bytes) const
      VELMORA_REQUIRES(read_mutex_) VELMORA_EXCLUDES(mutex_);

  TextBudget* budget_;       // charged with queue_, the batch being written, recent_ and held_
  TextBudget* held_budget_;  // charged with held_ and tail_ only
  mutable Mutex mutex_;
  // In the file: events [0, file_count_). Mark k is where event k * kMarkStride starts:
  // marks [0, stored_marks_) are read from the marks file of the index take_back found
  // (stored_, which does not change after it) when a read needs one; marks_[i] is mark
  // stored_marks_ + i.
  std::uint64_t file_count_ VELMORA_GUARDED_BY(mutex_) = 0;
  std::uint64_t stored_marks_ VELMORA_GUARDED_BY(mutex_) = 0;
  EventIndex stored_;  // read without the lock: take_back sets it before the run is shared
  std::vector<std::uint64_t> marks_ VELMORA_GUARDED_BY(mutex_);
  // Byte ranges of the file that hold no event (damaged or empty lines, and lines whose
  // number an earlier line holds), in order; and the numbers [begin, end) below file_count_
  // that no line of the file holds, in order. Set by take_back only, before the run is
  // shared, so a read scans with them without the lock.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> skips_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> gaps_;
  // Held in memory: events [file_count_, held_end()); once one event is held, every later
  // one is too, so that the order stays. Of them, the first held_dropped_ were confirmed and
  // let go, then come the texts of held_, then lost_ events whose texts were not kept
  // (over the bound; once one is lost, every later one is too until the server confirms),
  // then tail_: a run's end that came after lost events, and anything after it.
  std::deque<std::string> held_ VELMORA_GUARDED_BY(mutex_);
  std::size_t held_bytes_ VELMORA_GUARDED_BY(mutex_) = 0;  // held_ and tail_
  std::uint64_t held_dropped_ VELMORA_GUARDED_BY(mutex_) = 0;
  std::uint64_t lost_ VELMORA_GUARDED_BY(mutex_) = 0;
  std::deque<std::string> tail_ VELMORA_GUARDED_BY(mutex_);
  // Of the confirmed ones, those after the file that a restart found numbered but nowhere.
  std::uint64_t unheld_ VELMORA_GUARDED_BY(mutex_) = 0;
  std::size_t held_limit_ VELMORA_GUARDED_BY(mutex_) = SIZE_MAX;
  // The texts of the last events in the file not read yet: events [recent_first_,
  // file_count_). A read takes them (a cache of the file, hence mutable).
  mutable std::deque<std::string> recent_ VELMORA_GUARDED_BY(mutex_);
  mutable std::uint64_t recent_first_ VELMORA_GUARDED_BY(mutex_) = 0;
  mutable std::size_t recent_bytes_ VELMORA_GUARDED_BY(mutex_) = 0;
  // Waiting for the end of a group.
  std::vector<std::string> queue_ VELMORA_GUARDED_BY(mutex_);
  std::size_t queued_bytes_ VELMORA_GUARDED_BY(mutex_) = 0;
  int group_depth_ VELMORA_GUARDED_BY(mutex_) = 0;
  // Texts taken for a write until they are in a list.
  std::size_t in_flight_ VELMORA_GUARDED_BY(mutex_) = 0;
  mutable Mutex read_mutex_ VELMORA_ACQUIRED_BEFORE(mutex_);
  // Where the last read ended, so the next one need not scan.
  mutable Cursor cursor_ VELMORA_GUARDED_BY(read_mutex_);

  // Set before the run is shared (folder_) or under both write_mutex_ and mutex_
  // (read_fd_), and read under either: no single lock guards them.
  std::string folder_;  // for a taken-back run: opened again for each read
  int read_fd_ = -1;
  // One writer at a time, in the order the texts were queued; taken before mutex_ and
  // held across the write, so that mutex_ never waits for the disk.
  Mutex write_mutex_ VELMORA_ACQUIRED_BEFORE(mutex_);
  int write_fd_ VELMORA_GUARDED_BY(write_mutex_) = -1;
  // The file's size: where the next line starts.
  std::uint64_t write_end_ VELMORA_GUARDED_BY(mutex_) = 0;
  bool write_end_known_ VELMORA_GUARDED_BY(mutex_) = false;
  bool write_failed_ VELMORA_GUARDED_BY(mutex_) = false;
  // A write failed since the last one that went through whole: the file may end in part of
  // a line, which the next write ends first.
  bool torn_ VELMORA_GUARDED_BY(write_mutex_) = false;
  bool recorder_started_ VELMORA_GUARDED_BY(write_mutex_) = false;
  bool recorder_live_ VELMORA_GUARDED_BY(mutex_) = false;  // appends go to the file
  RecorderHooks hooks_ VELMORA_GUARDED_BY(write_mutex_);
  // A live run's folder, for its index.
  std::string index_folder_ VELMORA_GUARDED_BY(write_mutex_);
  // What the last index written covers.
  std::uint64_t indexed_end_ VELMORA_GUARDED_BY(mutex_) = 0;
  // The salt of the index kept beside the file, once there is one, and how many of its
  // marks the marks file holds: the next update writes only the later ones.
  std::optional<std::uint64_t> index_salt_ VELMORA_GUARDED_BY(mutex_);
  std::uint64_t saved_marks_ VELMORA_GUARDED_BY(mutex_) = 0;
};

}  // namespace velmora::node
