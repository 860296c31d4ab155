#include "harness/tools/leftovers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "base/file_io.h"
#include "base/json.h"
#include "harness/tools/workspace.h"

namespace velmora::harness {
namespace {

constexpr const char* kStateFolder = ".kelmharness";
constexpr const char* kRecordName = "written-folders.jsonl";

// The folders each workspace root has recorded in this process (or found recorded).
std::mutex noted_mutex;
std::map<std::string, std::set<std::string>> noted_folders;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

int open_folder_at(int parent, const char* name) {
  return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The folders swept whatever the record says, below the root ("" is the root itself).
bool always_swept(const std::string& relative) {
  return relative.empty() || relative == kStateFolder ||
         relative == std::string(kStateFolder) + "/sessions";
}

// The folder at `relative` below the open root, each component opened without following a
// link; -1 when a component is missing, a link, or no plain name.
int open_below(int root_fd, const std::string& relative) {
  int current = ::fcntl(root_fd, F_DUPFD_CLOEXEC, 0);
  std::size_t from = 0;
  while (current >= 0 && from < relative.size()) {
    std::size_t slash = relative.find('/', from);
    if (slash == std::string::npos) slash = relative.size();
    const std::string part = relative.substr(from, slash - from);
    from = slash + 1;
    int next = -1;
    if (!part.empty() && part != "." && part != "..") next = open_folder_at(current, part.c_str());
    ::close(current);
    current = next;
  }
  return current;
}

// The record's folders, each once; lines that are no JSON string are skipped.
std::vector<std::string> read_record(int state_fd) {
  std::vector<std::string> folders;
  Fd fd(::openat(state_fd, kRecordName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return folders;
  std::string text;
  char buffer[65536];
  for (ssize_t n; (n = ::read(fd.get(), buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  std::set<std::string> seen;
  for (std::size_t from = 0; from < text.size();) {
    std::size_t end = text.find('\n', from);
    if (end == std::string::npos) end = text.size();
    std::optional<Json> line = parse_json(std::string_view(text).substr(from, end - from));
    from = end + 1;
    if (line && line->is_string() && seen.insert(line->get<std::string>()).second)
      folders.push_back(line->get<std::string>());
  }
  return folders;
}

}  // namespace

void note_written_folder(const std::string& root, const std::string& target) {
  const std::string folder = parent_path(target);
  if (!path_within(folder, root)) return;
  std::string relative = folder.size() > root.size() ? folder.substr(root.size()) : std::string();
  while (!relative.empty() && relative.front() == '/') relative.erase(0, 1);
  if (always_swept(relative)) return;
  std::lock_guard<std::mutex> hold(noted_mutex);
  std::set<std::string>& noted = noted_folders[root];
  if (noted.count(relative)) return;
  Fd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd.valid()) return;
  if (::mkdirat(root_fd.get(), kStateFolder, 0700) != 0 && errno != EEXIST) return;
  Fd state(open_folder_at(root_fd.get(), kStateFolder));
  if (!state.valid()) return;
  Fd record(::openat(state.get(), kRecordName,
                     O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  // One write a line: lines that other workers append at the same time stay whole.
  if (record.valid() && write_all(record.get(), to_json_text(Json(relative)) + "\n"))
    noted.insert(relative);
}

std::size_t remove_workspace_leftovers(const std::string& root) {
  Fd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd.valid()) return 0;
  std::vector<std::string> folders = {"", kStateFolder, std::string(kStateFolder) + "/sessions"};
  {
    Fd state(open_folder_at(root_fd.get(), kStateFolder));
    if (state.valid()) {
      std::vector<std::string> recorded = read_record(state.get());
      std::lock_guard<std::mutex> hold(noted_mutex);
      noted_folders[root].insert(recorded.begin(), recorded.end());
      for (std::string& folder : recorded) {
        if (!always_swept(folder)) folders.push_back(std::move(folder));
      }
    }
  }
  std::size_t removed = 0;
  for (const std::string& folder : folders) {
    Fd fd(open_below(root_fd.get(), folder));
    if (fd.valid()) removed += remove_atomic_write_leftovers(fd.get());
  }
  return removed;
}

}  // namespace velmora::harness
