#include "node/record/answer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/file_io.h"
#include "base/json.h"
#include "node/record/run_folder.h"

namespace velmora::node {
namespace {

constexpr const char* kEventFile = "node-events.jsonl";
// Far more than a `done` event takes: a longer last line is some other event.
constexpr std::size_t kLastLineLimit = 4096;

// The event file's last line when it is whole (ended by "\n") and short, without its end.
std::optional<std::string> last_whole_line(int folder_fd) {
  const int fd = ::openat(folder_fd, kEventFile, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> line;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    const auto size = static_cast<std::size_t>(st.st_size);
    const std::size_t take = std::min(size, kLastLineLimit + 1);
    std::string tail(take, '\0');
    if (::pread(fd, tail.data(), take, static_cast<off_t>(size - take)) ==
            static_cast<ssize_t>(take) &&
        tail.back() == '\n') {
      tail.pop_back();
      const std::size_t start = tail.rfind('\n');
      if (start != std::string::npos) {
        line = tail.substr(start + 1);
      } else if (take == size) {
        line = std::move(tail);
      }
    }
  }
  ::close(fd);
  return line;
}

// An event as the run's log writes it (numbered and stamped) of the type `type`.
std::optional<Json> logged_event(const std::string& line, std::string_view type) {
  std::optional<Json> event = parse_json(line);
  if (!event || !event->is_object()) return std::nullopt;
  const Json& kind = json_member(*event, "type");
  if (!kind.is_string() || kind.get<std::string>() != type ||
      !json_member(*event, "seq").is_number_unsigned() ||
      !json_member(*event, "ts").is_number_unsigned())
    return std::nullopt;
  return event;
}

bool is_done_event(const std::string& line) { return logged_event(line, "done").has_value(); }

}  // namespace

Status keep_answer(const std::string& folder, const proto::Outcome& outcome) {
  Result<FolderFd> opened = open_own_folder(parent_path(folder), file_name(folder), false);
  if (!opened) return fail(opened.error());
  return write_file_in_atomic(opened->get(), folder, kAnswerFile, proto::outcome_to_json(outcome));
}

std::optional<proto::Outcome> answer_of_finished_run(int folder_fd) {
  std::optional<std::string> last = last_whole_line(folder_fd);
  if (!last || !is_done_event(*last)) return std::nullopt;
  return kept_answer(folder_fd);
}

std::optional<proto::Outcome> kept_answer(int folder_fd) {
  Result<std::string> kept = read_file_in(folder_fd, kAnswerFile);
  if (!kept) return std::nullopt;
  Result<proto::Outcome> outcome = proto::parse_outcome(*kept);
  if (!outcome || !outcome->ok) return std::nullopt;
  return std::move(*outcome);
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
    if (!message.is_string()) return std::nullopt;
    outcome.error = message.get<std::string>();
    return outcome;
  }
  return std::nullopt;
}

}  // namespace velmora::node
