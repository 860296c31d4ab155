// The record of signed work already accepted, kept in the node home so that a replay is
// refused also after a restart.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"

namespace velmora::node {

// Signed work already accepted, by run id or call id, until its expiry: a captured
// signed message replayed within its lifetime must not run twice, also after a restart.
// The ids live in a small file of the node home, one JSON line each, appended and flushed
// to disk before the work they name may start, and written again without the expired ones
// when the node is opened. An id is kept a day past its expiry, so that a late replay
// of an expired message is still recognised as one and not answered as new work.
//
// A run id may come with a tag (the digest of the message that carried it): a message with
// the same id and another payload is a new attempt the server made, not a replay. A line
// written without a tag (by an earlier build) stands for every message of its id.
class ReplayGuard {
 public:
  static constexpr std::uint64_t kKeepAfterExpiry = 24 * 3600;

  // Keeps the ids in `path` from now on and takes back those it holds.
  void attach(std::string path, std::uint64_t now);
  // True the first time a key is seen: it is then remembered (on disk when attached) before
  // this returns. The error names the file that could not be written; the key is then not
  // remembered.
  // With a tag, "first" means the first time this id came with this tag.
  Result<bool> remember(const std::string& key, std::uint64_t expires_at, std::uint64_t now,
                        const std::string& tag = "");
  // Whether the id was seen at all, with any tag.
  bool seen(const std::string& key, std::uint64_t now);
  // Whether the id was seen with this tag (or without any, which covers every tag).
  bool seen_with(const std::string& key, const std::string& tag, std::uint64_t now);

 private:
  struct Entry {
    std::uint64_t expires_at = 0;
    std::set<std::string> tags;  // "" stands for every tag
  };
  static std::string entry_line(const std::string& key, std::uint64_t expires_at,
                                const std::string& tag);
  void prune(std::uint64_t now) VELMORA_REQUIRES(mutex_);
  Status append(const std::string& key, std::uint64_t expires_at, const std::string& tag)
      VELMORA_REQUIRES(mutex_);
  bool known(const std::string& key, const std::string& tag) const VELMORA_REQUIRES(mutex_);

  Mutex mutex_;
  std::string path_ VELMORA_GUARDED_BY(mutex_);
  std::unordered_map<std::string, Entry> seen_ VELMORA_GUARDED_BY(mutex_);
};

// The lines of an event file that parse as JSON, each as its text.
std::vector<std::string> read_event_lines(std::string_view text);

// The rule read_event_lines applies to each line (given without its "\n"): a trailing
// "\r" is dropped, and what is left is an event when it is not empty and a JSON text.
std::string_view without_cr(std::string_view line);
bool is_event_line(std::string_view line);

}  // namespace velmora::node
