// The error event, and the end of a run that the node closes itself outside the run's event
// log (a refusal, a run closed by a restart): one error line numbered by the caller, without
// "ts", and the error outcome that goes with it. Such lines are written from here only, so
// that the missing "ts" tells a restart that a run's last line is its end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"
#include "core/proto/outcome.h"

namespace velmora::node {

// {"type": "error", "message": m}
Json error_event(const std::string& message);

struct ClosingError {
  std::string line;  // the event's compact text, without its line end
  proto::Outcome outcome;
};
ClosingError closing_error(const std::string& message, std::uint64_t seq);
// The message of a line that closing_error wrote; nothing for any other line.
std::optional<std::string> closing_error_message(const std::string& line);

}  // namespace velmora::node
