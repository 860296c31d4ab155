// The answer of a run whose worker said `done`, kept in the run folder before the `done`
// event is written: the outcome the run's end will write from it. A node stopped after the
// event and before the outcome finds, at its restart, the run's `done` among its last events
// and takes this outcome, so that a finished run is reported finished, once.
#pragma once

#include <optional>
#include <string>

#include "base/result.h"
#include "core/proto/outcome.h"

namespace velmora::node {

inline constexpr const char* kAnswerFile = "node-answer.json";

// Writes the outcome as the run's kept answer into its folder (a path), replacing any.
Status keep_answer(const std::string& folder, const proto::Outcome& outcome);

// The kept answer of a run whose `done` is known to have been written, to its event file or
// from memory; nothing when no successful answer is kept.
std::optional<proto::Outcome> kept_answer(int folder_fd);

// The outcome a run's end event told, when `line` is one its log wrote (numbered and
// stamped): a `done` finished the run (its answer is not in the event, so the output is
// empty), an `error` ended it with that error. Nothing for any other line.
std::optional<proto::Outcome> outcome_of_end_event(const std::string& line);

}  // namespace velmora::node
