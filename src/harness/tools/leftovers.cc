/*
 * Records, for each atomic write in a workspace, the exact path of its temporary in a note file
 * under the per-user state folder, and later removes temporaries whose writers have exited. The
 * write wrappers hand the atomic writer a hook that writes the note when the temporary is
 * reported; the Note's destructor deletes the note once the write call has returned.
 * remove_workspace_leftovers lists the notes and keeps those naming another process that
 * process_gone reports gone. It reads each noted path back and unlinks the file only through
 * descriptors opened from the root without following links. Notes naming paths outside the root
 * are kept for their own workspace.
 */
#include "harness/tools/leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <vector>

#include "harness/tools/workspace.h"
#include "platform/env.h"

namespace velmora::harness {
namespace {

// Owns one descriptor and closes it on destruction; a negative value means none. Copying is
// deleted so a descriptor is never closed twice.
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

// A note's name: the writer's process id and a counter, "{pid}.{n}".
std::optional<pid_t> note_writer(std::string_view name) {
  const std::size_t dot = name.find('.');
  // A dot at 0 means no digits; at most 10 digits keeps the sum below 10^10, so it cannot overflow
  // long long.
  if (dot == 0 || dot == std::string_view::npos || dot > 10) return std::nullopt;
  long long pid = 0;
  for (char c : name.substr(0, dot)) {
    if (c < '0' || c > '9') return std::nullopt;
    pid = pid * 10 + (c - '0');
  }
  // Zero and values beyond the positive 32-bit range are refused, e.g. "0.3" or "99999999999.1"
  // give nothing while "123.4" gives 123.
  if (pid <= 0 || pid > 0x7fffffff) return std::nullopt;
  return static_cast<pid_t>(pid);
}

// The note of one write's temporary, removed when the write is over (the temporary is
// then renamed or removed).
class Note {
 public:
  Note() = default;
  Note(const Note&) = delete;
  Note& operator=(const Note&) = delete;
  // An empty path_ means no note was written, so there is nothing to unlink.
  ~Note() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  void take(const std::string& temporary) {
    const std::string folder = temporaries_folder();
    // Without a usable notes folder the write still goes ahead; only a temporary left by a killed
    // write would stay behind unnoticed.
    if (folder.empty() || !create_directories(folder, 0700)) return;
    // Shared by every Note in the process and combined with the pid, so concurrent writes get
    // distinct note names.
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 16; ++attempt) {
      const std::string path =
          folder + "/" + std::to_string(::getpid()) + "." + std::to_string(counter++);
      // O_EXCL never reuses a note left by an earlier process with the same pid, and O_NOFOLLOW
      // refuses a link planted at the name.
      Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!fd.valid()) {
        // A taken name moves on to the next counter value, at most 16 tries; any other error gives
        // up without a note.
        if (errno == EEXIST) continue;
        return;
      }
      // A note that could not be written whole is unlinked rather than left behind.
      if (write_all(fd.get(), temporary)) {
        path_ = path;
      } else {
        ::unlink(path.c_str());
      }
      return;
    }
  }

 private:
  std::string path_;
};

// The hook holds references to both arguments, so they must outlive the write call. The note is
// written before `then` hears of the temporary.
TemporaryHook noting(Note& note, const TemporaryHook& then) {
  return [&note, &then](const std::string& temporary) {
    note.take(temporary);
    if (then) then(temporary);
  };
}

// The folder at `relative` below the open root, each component opened without following a
// link; -1 when a component is missing, a link, or no plain name.
int open_below(int root_fd, std::string_view relative) {
  // Works on a duplicate so the caller's root_fd stays open; each step closes the folder before
  // it. An empty `relative` yields the root itself, while "a//b", "./a" or "a/../b" yield -1.
  int current = ::fcntl(root_fd, F_DUPFD_CLOEXEC, 0);
  std::size_t from = 0;
  while (current >= 0 && from < relative.size()) {
    std::size_t slash = relative.find('/', from);
    if (slash == std::string_view::npos) slash = relative.size();
    const std::string part(relative.substr(from, slash - from));
    from = slash + 1;
    int next = -1;
    if (!part.empty() && part != "." && part != "..") {
      next = ::openat(current, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    ::close(current);
    current = next;
  }
  return current;
}

// removed: the file was unlinked; gone: nothing left to remove, so the note can go; elsewhere:
// outside this root, so the note stays.
enum class Outcome { removed, gone, elsewhere };

// The noted temporary, when it lies below the root, is still a plain file and carries the
// name its writer gave it.
Outcome remove_noted(int root_fd, const std::string& root, const std::string& temporary,
                     pid_t writer) {
  // The length check rejects a note naming the root itself.
  if (!path_within(temporary, root) || temporary.size() <= root.size()) return Outcome::elsewhere;
  std::string_view relative = std::string_view(temporary).substr(root.size());
  while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
  const std::size_t slash = relative.rfind('/');
  const std::string_view folder = slash == std::string_view::npos ? "" : relative.substr(0, slash);
  const std::string name(slash == std::string_view::npos ? relative : relative.substr(slash + 1));
  pid_t named_writer = 0;
  // The file's name must read, through atomic_write_target, as a temporary of the very writer the
  // note belongs to; otherwise the file is left alone and the note is dropped.
  if (atomic_write_target(name, &named_writer).empty() || named_writer != writer) {
    return Outcome::gone;
  }
  Fd fd(open_below(root_fd, folder));
  if (!fd.valid()) return Outcome::gone;
  struct stat info {};
  // AT_SYMLINK_NOFOLLOW inspects the entry itself, so a link standing in place of the temporary is
  // never removed or followed.
  if (::fstatat(fd.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(info.st_mode)) {
    return Outcome::gone;
  }
  return ::unlinkat(fd.get(), name.c_str(), 0) == 0 ? Outcome::removed : Outcome::gone;
}

}  // namespace

std::string temporaries_folder() {
  std::optional<std::string> state = platform::env_text("XDG_STATE_HOME");
  // Relative values are ignored. For example, with XDG_STATE_HOME unset and HOME=/home/u, the
  // result is /home/u/.local/state/kelmharness/temporaries.
  if (!state || state->empty() || state->front() != '/') {
    std::optional<std::string> home = platform::env_text("HOME");
    if (!home || home->empty() || home->front() != '/') return "";
    state = *home + "/.local/state";
  }
  return *state + "/kelmharness/temporaries";
}

Status write_workspace_file(const std::string& path, std::string_view data,
                            const AtomicWriteOptions& options, const TemporaryHook& then) {
  // The note lives across the whole write and is unlinked when this function returns.
  Note note;
  return write_file_atomic(path, data, options, noting(note, then));
}

Result<int> write_workspace_file_keep_open(const std::string& path, std::string_view data,
                                           const AtomicWriteOptions& options,
                                           const TemporaryHook& then) {
  Note note;
  return write_file_atomic_keep_open(path, data, options, noting(note, then));
}

std::size_t remove_workspace_leftovers(const std::string& root) {
  const std::string notes = temporaries_folder();
  if (notes.empty()) return 0;
  Fd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  Fd notes_fd(::open(notes.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root_fd.valid() || !notes_fd.valid()) return 0;
  // Names are collected first and acted on afterwards, so unlinking notes does not disturb the
  // open directory listing.
  std::vector<std::pair<std::string, pid_t>> gone;
  {
    // fdopendir takes over the descriptor it is given and closedir closes it, so it gets a
    // duplicate and notes_fd stays usable.
    const int listing = ::fcntl(notes_fd.get(), F_DUPFD_CLOEXEC, 0);
    DIR* dir = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (dir == nullptr) {
      if (listing >= 0) ::close(listing);
      return 0;
    }
    while (struct dirent* entry = ::readdir(dir)) {
      std::optional<pid_t> writer = note_writer(entry->d_name);
      // A note of this process is a write at work, whatever the id was before.
      if (writer && *writer != ::getpid() && process_gone(*writer)) {
        gone.emplace_back(entry->d_name, *writer);
      }
    }
    ::closedir(dir);
  }
  std::size_t removed = 0;
  for (const auto& [name, writer] : gone) {
    Fd note(::openat(notes_fd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!note.valid()) continue;
    std::string temporary;
    char buffer[4096];
    // Reads to end of file, retrying after EINTR; any other error keeps what was read so far.
    for (ssize_t n; (n = ::read(note.get(), buffer, sizeof buffer)) != 0;) {
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      temporary.append(buffer, static_cast<std::size_t>(n));
    }
    // A note cut off before its path was whole names nothing.
    const Outcome outcome =
        temporary.empty() ? Outcome::gone : remove_noted(root_fd.get(), root, temporary, writer);
    if (outcome == Outcome::removed) ++removed;
    // Notes of removed or vanished temporaries are deleted; notes pointing outside this root
    // remain.
    if (outcome != Outcome::elsewhere) ::unlinkat(notes_fd.get(), name.c_str(), 0);
  }
  return removed;
}

}  // namespace velmora::harness
