/*
 * Keeps ReplayGuard's in-memory map of ids, each with an expiry and a set of tags, in step with an
 * append-only file of JSON lines. attach loads the file, merges repeated ids, prunes and rewrites
 * it compactly. remember checks an id, appends and syncs its line, and only then records it in
 * memory. Every public method holds the mutex and prunes against the caller's now before
 * answering.
 */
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
  MutexLock hold(mutex_);
  path_ = std::move(path);
  // A missing or unreadable file adds no ids; the rewrite below then writes out what memory holds.
  if (Result<std::string> text = read_file(path_)) {
    for (const std::string& line : read_event_lines(*text)) {
      std::optional<Json> entry = parse_json(line);
      if (!entry || !entry->is_object()) continue;
      const Json& expires = json_member(*entry, "expires_at");
      const Json& id = json_member(*entry, "id");
      const Json& tag = json_member(*entry, "digest");
      // Lines without a string id or an unsigned expiry are dropped and disappear at the rewrite.
      // A missing or non-string digest counts as the empty tag, which matches every tag in known.
      if (!id.is_string() || !expires.is_number_unsigned()) continue;
      Entry& known = seen_[id.get<std::string>()];
      // Repeated lines for one id merge: the latest expiry is kept and the tags are united.
      known.expires_at = std::max(known.expires_at, expires.get<std::uint64_t>());
      known.tags.insert(tag.is_string() ? tag.get<std::string>() : std::string());
    }
  }
  prune(now);
  // Written again without what expired; a failure leaves the old file, which still holds
  // every id that matters.
  std::string compact;
  for (const auto& [key, entry] : seen_) {
    for (const std::string& tag : entry.tags) compact += entry_line(key, entry.expires_at, tag);
  }
  (void)write_file_atomic_at(path_, compact);
}

void ReplayGuard::prune(std::uint64_t now) {
  std::erase_if(seen_, [now](const auto& entry) {
    const std::uint64_t expires = entry.second.expires_at;
    // The expires < now test runs first so the subtraction cannot wrap. For example, expiry 1000
    // is removed at now 87401 (86401 > 86400) but kept at 87400.
    return expires < now && now - expires > kKeepAfterExpiry;
  });
}

// An earlier build reads "id" and "expires_at" and passes over "digest".
std::string ReplayGuard::entry_line(const std::string& key, std::uint64_t expires_at,
                                    const std::string& tag) {
  Json line = {{"id", key}, {"expires_at", expires_at}};
  // An empty tag writes no digest, which attach reads back as the empty tag.
  if (!tag.empty()) line["digest"] = tag;
  return to_json_text(line) + "\n";
}

bool ReplayGuard::known(const std::string& key, const std::string& tag) const {
  auto found = seen_.find(key);
  if (found == seen_.end()) return false;
  // A stored empty tag blocks every tag for the id, while a query with the empty tag matches only
  // a stored empty tag.
  return found->second.tags.count(tag) > 0 || found->second.tags.count(std::string()) > 0;
}

// One line appended and flushed to disk: a single flush per accepted message.
Status ReplayGuard::append(const std::string& key, std::uint64_t expires_at,
                           const std::string& tag) {
  // When not attached nothing is written, and remember still records the key in memory.
  if (path_.empty()) return {};
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(path_ + ": " + system_error_text(errno));
  // errno is captured before close so that close cannot replace the failure's code; fdatasync
  // makes the line durable before remember reports true.
  bool ok = write_all(fd, entry_line(key, expires_at, tag)) && ::fdatasync(fd) == 0;
  const int error = errno;
  ::close(fd);
  if (!ok) return fail(path_ + ": " + system_error_text(error));
  return {};
}

Result<bool> ReplayGuard::remember(const std::string& key, std::uint64_t expires_at,
                                   std::uint64_t now, const std::string& tag) {
  MutexLock hold(mutex_);
  prune(now);
  if (known(key, tag)) return false;
  // The line is written to disk before memory is updated: if the append fails the key is not
  // recorded, so memory never holds an id the file lacks.
  if (Status saved = append(key, expires_at, tag); !saved) return fail(saved.error());
  Entry& entry = seen_[key];
  entry.expires_at = std::max(entry.expires_at, expires_at);
  entry.tags.insert(tag);
  return true;
}

bool ReplayGuard::seen(const std::string& key, std::uint64_t now) {
  MutexLock hold(mutex_);
  prune(now);
  return seen_.count(key) > 0;
}

bool ReplayGuard::seen_with(const std::string& key, const std::string& tag, std::uint64_t now) {
  MutexLock hold(mutex_);
  prune(now);
  return known(key, tag);
}

// A last line without "\n" is still read; empty lines and lines that do not parse are dropped.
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
