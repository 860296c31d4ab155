// The answer of a run whose worker said `done`, kept in the run folder before the `done`
// event is written: the outcome the run's end will write from it. A node stopped after the
// event and before the outcome finds, at its restart, the run's `done` among its last events
// (or in its receipt's mark) and takes this outcome, so that a finished run is reported
// finished, once. The answer is kept in its own file, or, when the disk has no room for one,
// in the room its receipt reserved, where it fits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "core/proto/outcome.h"

namespace velmora::node {

inline constexpr const char* kAnswerFile = "node-answer.json";

// What is reported for a run that finished but whose answer the node finds nowhere (a full
// disk kept it out of the run folder, and a restart or a failed job thread lost the copy in
// memory).
inline constexpr const char* kLostAnswerError =
    "the run finished, but its answer is lost: the node could not keep it on its disk";

// What is reported for a run that ended with an error which the node could keep neither in
// its event file nor in its receipt's room (a full disk, and a message longer than the room).
inline constexpr const char* kLostErrorEnd =
    "the run ended with an error, but its message is lost: the node could not keep it on its "
    "disk";

// Writes the outcome as the run's kept answer into its folder (a path), replacing any; in
// the receipt's room when its own file cannot be written and it fits there.
Status keep_answer(const std::string& folder, const proto::Outcome& outcome);

// The kept answer of a run whose `done` is known to have been written, to its event file or
// from memory; nothing when no successful answer is kept.
std::optional<proto::Outcome> kept_answer(int folder_fd);

// The outcome of a run that finished after `steps` steps: its kept answer, or, without one,
// a finished run that says its answer is lost.
proto::Outcome finished_outcome(int folder_fd, std::uint64_t steps);

// The failed outcome kept in the run's receipt room (by the run's end on a full disk);
// nothing when none is kept there.
std::optional<proto::Outcome> kept_failure(int folder_fd);

// The outcome of a run whose end was an error held in memory only: the failed outcome kept
// in its receipt's room, or, without one, a failed run that says its error is lost.
proto::Outcome failed_outcome(int folder_fd);

// The outcome a run's end event told, when `line` is one its log wrote (numbered and
// stamped): a `done` finished the run (its answer is not in the event, so the output is
// empty), an `error` ended it with that error. Nothing for any other line.
std::optional<proto::Outcome> outcome_of_end_event(const std::string& line);

}  // namespace velmora::node
