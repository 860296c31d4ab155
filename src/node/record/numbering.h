// Where a run's numbering stands when its events are held in memory only (a full disk): kept
// in place in the room the run's receipt reserved, which needs no new space, so that a
// restart after a kill never gives a number the server may hold to a new event. While every
// event reaches the event file the file itself says how far the numbering went, and nothing
// is written here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace velmora::node {

// The receipt of a job, written into its run folder before anything else of the run, with
// room reserved behind its record (kReceiptSize bytes in all) for a full disk.
inline constexpr const char* kReceiptFile = "node-receipt.json";
inline constexpr std::size_t kReceiptSize = 8192;

struct NumberingMark {
  std::uint64_t numbered = 0;  // events numbered so far
  bool ended = false;          // the run's end (`done` or its closing `error`) is among them
  bool closed = false;         // the last of them is the restart's closing error
};

// The receipt's first line, its record; the reserved room and the mark are not part of it.
std::string receipt_record(const std::string& receipt);

// The mark kept in the run folder's receipt; nothing without one.
std::optional<NumberingMark> read_numbering_mark(int folder_fd);

// Writes marks into one run folder's receipt, in place, through a descriptor opened at the
// first mark and kept.
class NumberingKeeper {
 public:
  explicit NumberingKeeper(std::string folder) : folder_(std::move(folder)) {}
  ~NumberingKeeper();
  NumberingKeeper(const NumberingKeeper&) = delete;
  NumberingKeeper& operator=(const NumberingKeeper&) = delete;

  // False when the run has no receipt with room for it, or the write failed.
  bool store(const NumberingMark& mark);

 private:
  std::string folder_;
  int fd_ = -1;
  bool tried_ = false;
};

// The same for a run folder that is open already (a restart).
bool store_numbering_mark(int folder_fd, const NumberingMark& mark);

}  // namespace velmora::node
