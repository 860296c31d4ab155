/*
 * Builds the error line that ends a run the node closes itself, and recognises that line later:
 * closing_error sets the caller's seq but never ts.
 */
#include "node/record/closing.h"

namespace velmora::node {

Json error_event(const std::string& message) {
  return Json{{"type", "error"}, {"message", message}};
}

ClosingError closing_error(const std::string& message, std::uint64_t seq) {
  Json event = error_event(message);
  event["seq"] = seq;
  ClosingError closing;
  closing.line = to_json_text(event);
  closing.outcome.error = message;
  return closing;
}

std::optional<std::string> closing_error_message(const std::string& line) {
  std::optional<Json> event = parse_json(line);
  // A line carrying ts came from the run's own log, so it is refused even when it is an error
  // event.
  if (!event || !event->is_object() || event->contains("ts")) return std::nullopt;
  const Json& type = json_member(*event, "type");
  const Json& message = json_member(*event, "message");
  if (!type.is_string() || type.get<std::string>() != "error" || !message.is_string())
    return std::nullopt;
  return message.get<std::string>();
}

}  // namespace velmora::node
