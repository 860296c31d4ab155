#include "node/store/replay.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/file_io.h"
#include "base/json.h"
#include "node/store/files.h"

namespace velmora::node {

void ReplayGuard::attach(std::string path, std::uint64_t now) {
  std::lock_guard<std::mutex> hold(mutex_);
  path_ = std::move(path);
  if (Result<std::string> text = read_file(path_)) {
    for (const std::string& line : read_event_lines(*text)) {
      std::optional<Json> entry = parse_json(line);
      if (!entry || !entry->is_object()) continue;
      const Json& expires = json_member(*entry, "expires_at");
      const Json& id = json_member(*entry, "id");
      if (id.is_string() && expires.is_number_unsigned())
        seen_[id.get<std::string>()] = expires.get<std::uint64_t>();
    }
  }
  prune(now);
  // Written again without what expired; a failure leaves the old file, which still holds
  // every id that matters.
  std::string compact;
  for (const auto& [key, expires] : seen_) compact += entry_line(key, expires);
  (void)write_file_atomic_at(path_, compact);
}

void ReplayGuard::prune(std::uint64_t now) {
  std::erase_if(seen_, [now](const auto& entry) {
    return entry.second < now && now - entry.second > kKeepAfterExpiry;
  });
}

std::string ReplayGuard::entry_line(const std::string& key, std::uint64_t expires_at) {
  return to_json_text(Json{{"id", key}, {"expires_at", expires_at}}) + "\n";
}

// One line appended and flushed to disk: a single flush per accepted message.
Status ReplayGuard::append(const std::string& key, std::uint64_t expires_at) {
  if (path_.empty()) return {};
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(path_ + ": " + system_error_text(errno));
  bool ok = write_all(fd, entry_line(key, expires_at)) && ::fdatasync(fd) == 0;
  const int error = errno;
  ::close(fd);
  if (!ok) return fail(path_ + ": " + system_error_text(error));
  return {};
}

Result<bool> ReplayGuard::remember(const std::string& key, std::uint64_t expires_at,
                                   std::uint64_t now) {
  std::lock_guard<std::mutex> hold(mutex_);
  prune(now);
  if (seen_.count(key)) return false;
  if (Status saved = append(key, expires_at); !saved) return fail(saved.error());
  seen_.emplace(key, expires_at);
  return true;
}

bool ReplayGuard::seen(const std::string& key, std::uint64_t now) {
  std::lock_guard<std::mutex> hold(mutex_);
  prune(now);
  return seen_.count(key) > 0;
}

std::vector<std::string> read_event_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    line = without_cr(line);
    if (is_event_line(line)) lines.emplace_back(line);
  }
  return lines;
}

std::string_view without_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

bool is_event_line(std::string_view line) { return !line.empty() && Json::accept(line); }

}  // namespace velmora::node
