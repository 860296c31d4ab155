// What a run keeps in the room its receipt reserved, which needs no new space and so is
// written even on a full disk: where the run's numbering stands when its events are held in
// memory only, and which end the run reached, so that a restart after a kill never gives a
// number the server may hold to a new event and reports the end the server was told; and
// the answer a `done` keeps when its own file cannot be written. While every event reaches
// the event file the file itself says how far the numbering went, and no mark is written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::node {

// The receipt of a job, written into its run folder before anything else of the run, with
// room reserved behind its record (kReceiptSize bytes in all) for a full disk.
inline constexpr const char* kReceiptFile = "node-receipt.json";
inline constexpr std::size_t kReceiptSize = 8192;

// The end a run's numbered events reached.
enum class RunEnd {
  none,   // no end among them, or a mark of an older node that did not say which
  done,   // the worker's `done`: the run finished
  error,  // an error event that ended the run
};

struct NumberingMark {
  std::uint64_t numbered = 0;  // events numbered so far
  bool ended = false;          // the run's end (`done` or its closing `error`) is among them
  bool closed = false;         // the last of them is the restart's closing error
  RunEnd end = RunEnd::none;   // which end, when the node that wrote the mark knew it
  std::uint64_t steps = 0;     // the steps a `done` reported
  // The message of an `error` end. It is no part of the mark's own text: a keeper keeps it
  // in the receipt's room beside the mark, as the run's failed outcome, when it fits there.
  std::string error;
};

// The mark for `numbered` events, among which `end_text` (the event's compact text) is the
// run's end when it is not empty.
NumberingMark mark_after(std::uint64_t numbered, std::string_view end_text);

// The receipt's first line, its record; the reserved room and the mark are not part of it.
std::string receipt_record(const std::string& receipt);

// The mark kept in the run folder's receipt; nothing without one.
std::optional<NumberingMark> read_numbering_mark(int folder_fd);

// Writes marks into one run folder's receipt, in place, through a descriptor opened at the
// first mark and kept. The error of a mark whose end is an `error` goes into the receipt's
// room first, as the run's failed outcome (replacing any answer kept there), so that a
// restart that finds the mark can report the error the run ended with.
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

// The most of a kept answer's text that the receipt's room takes.
std::size_t receipt_answer_room();

// Keeps `text` (a kept answer or outcome, at most receipt_answer_room() bytes) in the
// receipt's room, in place, replacing any kept there; false when the run has no receipt with
// room for it or the write failed.
bool store_receipt_answer(int folder_fd, std::string_view text);
// The text kept by store_receipt_answer; nothing when none is kept.
std::optional<std::string> read_receipt_answer(int folder_fd);

}  // namespace velmora::node
