/*
 * Keeps a run's outcome on disk and recovers it after a restart. A successful answer goes to its
 * own file, or to the receipt's room when that write fails. A failure is looked for only in the
 * receipt's room. Each lookup takes only outcomes whose ok flag matches what is sought; otherwise
 * the *_outcome functions return an outcome that reports the loss.
 */
#include "node/record/answer.h"

#include "base/file_io.h"
#include "base/json.h"
#include "node/record/numbering.h"
#include "node/record/run_folder.h"

namespace velmora::node {
namespace {

// An event as the run's log writes it (numbered and stamped) of the type `type`.
std::optional<Json> logged_event(const std::string& line, std::string_view type) {
  // A line that is not a JSON object, whose string type differs from `type`, or that lacks
  // unsigned seq and ts gives nothing, so closing lines written without ts are never taken as
  // logged events.
  std::optional<Json> event = parse_json(line);
  if (!event || !event->is_object()) return std::nullopt;
  const Json& kind = json_member(*event, "type");
  if (!kind.is_string() || kind.get<std::string>() != type ||
      !json_member(*event, "seq").is_number_unsigned() ||
      !json_member(*event, "ts").is_number_unsigned())
    return std::nullopt;
  return event;
}

}  // namespace

Status keep_answer(const std::string& folder, const proto::Outcome& outcome) {
  Result<FolderFd> opened = open_own_folder(parent_path(folder), file_name(folder), false);
  if (!opened) return fail(opened.error());
  const std::string text = proto::outcome_to_json(outcome);
  Status written = write_file_in_atomic(opened->get(), folder, kAnswerFile, text);
  // A full disk: the receipt's room needs no new space. An answer kept there before is
  // replaced, so that the two places never hold two answers of one run.
  if (!written && store_receipt_answer(opened->get(), text)) return {};
  return written;
}

std::optional<proto::Outcome> kept_answer(int folder_fd) {
  Result<std::string> kept = read_file_in(folder_fd, kAnswerFile);
  std::optional<std::string> text;
  if (kept) {
    text = std::move(*kept);
  } else {
    // Any failure to read the answer file, missing or unreadable, turns the lookup to the
    // receipt's room.
    text = read_receipt_answer(folder_fd);
  }
  if (!text) return std::nullopt;
  Result<proto::Outcome> outcome = proto::parse_outcome(*text);
  // An outcome kept with ok false is not a successful answer, so nothing is returned.
  if (!outcome || !outcome->ok) return std::nullopt;
  return std::move(*outcome);
}

proto::Outcome finished_outcome(int folder_fd, std::uint64_t steps) {
  if (std::optional<proto::Outcome> kept = kept_answer(folder_fd)) return std::move(*kept);
  proto::Outcome outcome;
  outcome.ok = true;
  outcome.steps = steps;
  // ok stays true, so the run is reported finished after `steps` steps, with the lost-answer text
  // as its error.
  outcome.error = kLostAnswerError;
  return outcome;
}

std::optional<proto::Outcome> kept_failure(int folder_fd) {
  std::optional<std::string> text = read_receipt_answer(folder_fd);
  if (!text) return std::nullopt;
  Result<proto::Outcome> outcome = proto::parse_outcome(*text);
  if (!outcome || outcome->ok) return std::nullopt;
  return std::move(*outcome);
}

proto::Outcome failed_outcome(int folder_fd) {
  if (std::optional<proto::Outcome> kept = kept_failure(folder_fd)) return std::move(*kept);
  proto::Outcome outcome;
  outcome.error = kLostErrorEnd;
  return outcome;
}

std::optional<proto::Outcome> outcome_of_end_event(const std::string& line) {
  proto::Outcome outcome;
  if (std::optional<Json> done = logged_event(line, "done")) {
    outcome.ok = true;
    const Json& steps = json_member(*done, "steps");
    if (steps.is_number_unsigned()) outcome.steps = steps.get<std::uint64_t>();
    return outcome;
  }
  if (std::optional<Json> error = logged_event(line, "error")) {
    const Json& message = json_member(*error, "message");
    // An error line without a string message yields nothing rather than an error outcome.
    if (!message.is_string()) return std::nullopt;
    outcome.error = message.get<std::string>();
    return outcome;
  }
  return std::nullopt;
}

}  // namespace velmora::node
