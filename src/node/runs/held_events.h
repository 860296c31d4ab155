// The events of one held run. Their texts live in the run's node-events.jsonl, not in
// memory: what is kept is where every 256th event's line starts, so that a run of a
// million events costs a few kilobytes, and a read scans forward from the nearest mark.
// Lines that could not be written (no file, a failed write) are held in memory instead,
// so that the server still gets every event.
//
// While a run's worker writes, lines queue here and one recorder thread appends each batch
// that is waiting with one write, then marks the batch as sendable: an event is sent only
// once it is in the file.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/result.h"

namespace velmora::node {

// What the recorder reports: the first line of a new batch is waiting, a batch went to
// the file (or memory), or the first failed write with its system error number.
struct RecorderHooks {
  std::function<void()> queued;
  std::function<void()> recorded;
  std::function<void(int error)> write_failed;
};

class HeldEvents {
 public:
  HeldEvents() = default;
  ~HeldEvents();
  HeldEvents(const HeldEvents&) = delete;
  HeldEvents& operator=(const HeldEvents&) = delete;

  // Takes the events of an event file left by an earlier process, found by one pass over
  // the file (its texts are not kept); `folder` is the run folder, opened again for each
  // read. An error when the file is not UTF-8 text or cannot be read.
  Status take_back(int folder_fd, std::string folder);

  // Starts the recorder on the event file open as `write_fd` (which it then owns). An
  // event file that cannot be read back keeps its events in memory.
  void start_recorder(int write_fd, RecorderHooks hooks);
  // Writes what is waiting, then ends the recorder and closes its descriptor.
  void stop_recorder();
  // Queues one event text for the recorder; without a recorder it is held in memory.
  // Waits while too much is queued, so that a slow disk slows the worker, not memory.
  void append(std::string text);
  // Waits until every queued text has been recorded.
  void flush() const;

  // Every event, the queued ones included, without waiting.
  std::uint64_t count() const;
  // The events that may be sent: in the file (or held), none of them still queued.
  std::uint64_t recorded() const;
  bool has_queued() const;
  // The texts of the recorded events [first, end); an error when the file cannot be read.
  Result<std::vector<std::string>> read(std::uint64_t first, std::uint64_t end) const;

  // Vector-like access for readers that want every event appended so far (they wait for
  // the queue): the count, one text, the last text, and a text held in memory.
  std::uint64_t size() const;
  std::string operator[](std::uint64_t seq) const;
  std::string back() const;
  void push_back(std::string text);

 private:
  struct Cursor {
    std::uint64_t seq = 0;
    std::uint64_t offset = 0;
  };

  void record_loop();
  void abandon_queue();
  void record_batch(std::vector<std::string>& batch);
  void index_lines(const std::vector<std::string>& texts, std::uint64_t end_offset);
  void hold_lines(std::vector<std::string>& texts);
  void skip(std::uint64_t begin, std::uint64_t end);
  int open_for_read() const;
  Result<std::vector<std::string>> read_lines(std::uint64_t from_seq, std::uint64_t offset,
                                              std::uint64_t first, std::uint64_t end) const;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  // In the file: events [0, file_count_); marks_[k] is where event k * kMarkStride starts.
  std::uint64_t file_count_ = 0;
  std::vector<std::uint64_t> marks_;
  // Byte ranges of the file that hold no event (damaged or empty lines), in order.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> skips_;
  // Held in memory: events [file_count_, file_count_ + held_.size()); once one event is
  // held, every later one is too, so that the order stays.
  std::deque<std::string> held_;
  // Waiting for the recorder.
  std::vector<std::string> queue_;
  std::size_t queued_bytes_ = 0;
  bool recording_ = false;  // the recorder has taken a batch it has not recorded yet
  std::size_t in_flight_ = 0;  // the texts of that batch until they are in a list
  mutable std::size_t flushers_ = 0;  // callers waiting in flush()
  mutable std::mutex read_mutex_;     // taken before mutex_; guards cursor_
  mutable Cursor cursor_;  // where the last read ended, so the next one need not scan

  std::string folder_;  // for a taken-back run: opened again for each read
  int read_fd_ = -1;
  int write_fd_ = -1;
  bool write_failed_ = false;
  bool stopping_ = false;
  bool recorder_live_ = false;  // the recorder takes what is queued
  RecorderHooks hooks_;
  std::thread recorder_;
};

}  // namespace velmora::node
