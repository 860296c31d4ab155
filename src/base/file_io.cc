/*
 * Wraps POSIX calls for reading whole files, creating folder chains and replacing files
 * atomically, and for clearing temporaries left by killed writers. An atomic write opens a
 * uniquely named sibling built by atomic_temp_path, writes it, optionally flushes it, then renames
 * it over the target. is_atomic_write_temp and atomic_write_target parse that same name shape
 * back, so the two must change together. process_gone and remove_files_if let a caller delete
 * temporaries whose writer no longer runs. Errors carry the system's errno text from
 * system_error_text.
 */
#include "base/file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

namespace velmora {

std::string system_error_text(int error_number) {
  char buffer[256];
  // GNU strerror_r returns a pointer that may or may not be the buffer.
  return strerror_r(error_number, buffer, sizeof buffer);
}

Result<std::string> read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(system_error_text(errno));
  std::string data;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is copied first because close may overwrite it if it fails too.
      int saved = errno;
      ::close(fd);
      return fail(system_error_text(saved));
    }
    if (n == 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

Status create_directories(const std::string& path, mode_t mode) {
  // An empty path ends a relative chain ("a" has parent ""), so it counts as already made.
  if (path.empty()) return {};
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(system_error_text(ENOTDIR));
  }
  // Ancestors are made first by recursion: for "a/b/c" with none existing, mkdir runs for "a",
  // then "a/b", then "a/b/c". The parent != path check stops at "/", whose parent is itself.
  std::string parent = parent_path(path);
  if (!parent.empty() && parent != path) {
    Status made = create_directories(parent, mode);
    if (!made) return made;
  }
  // EEXIST is accepted because another process may create the same folder between the stat and the
  // mkdir.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return fail(system_error_text(errno));
  return {};
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A short write drops only the bytes already written, and the loop sends the rest.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

namespace {

constexpr std::string_view kTempSuffix = ".tmp";

// The name is unique per process by its id and per call by the counter, e.g. "notes.txt.12.0.tmp"
// for the first write of process 12.
std::string atomic_temp_path(const std::string& path, unsigned counter) {
  return path + "." + std::to_string(::getpid()) + "." + std::to_string(counter) +
         std::string(kTempSuffix);
}

// The decimal number that ends `text` (digits only, at most `max_digits`), which is then
// cut off with the dot before it; false when there is none.
bool take_number(std::string_view& text, std::size_t max_digits, unsigned long long& value) {
  const std::size_t dot = text.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view digits = text.substr(dot + 1);
  if (digits.empty() || digits.size() > max_digits) return false;
  value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned long long>(c - '0');
  }
  text = text.substr(0, dot);
  return true;
}

}  // namespace

bool is_atomic_write_temp(std::string_view file_name, pid_t* writer) {
  if (file_name.size() <= kTempSuffix.size() ||
      file_name.substr(file_name.size() - kTempSuffix.size()) != kTempSuffix)
    return false;
  // Numbers are taken from the end: "notes.txt.12.0.tmp" loses ".tmp", then counter 0, then pid
  // 12, leaving "notes.txt".
  std::string_view rest = file_name.substr(0, file_name.size() - kTempSuffix.size());
  unsigned long long counter = 0;
  unsigned long long pid = 0;
  if (!take_number(rest, 10, counter) || !take_number(rest, 10, pid)) return false;
  // The name needs a non-empty part before the id and an id from 1 to the largest positive 32-bit
  // value.
  if (rest.empty() || pid == 0 || pid > 0x7fffffffULL) return false;
  if (writer) *writer = static_cast<pid_t>(pid);
  return true;
}

std::string_view atomic_write_target(std::string_view file_name, pid_t* writer) {
  if (!is_atomic_write_temp(file_name, writer)) return {};
  std::string_view target = file_name.substr(0, file_name.size() - kTempSuffix.size());
  // Two cuts at the last dot remove the counter and the id, which is_atomic_write_temp has already
  // found. The result points into `file_name`, so it lives only as long as that text.
  for (int number = 0; number < 2; ++number) target = target.substr(0, target.rfind('.'));
  return target;
}

bool process_gone(pid_t pid) {
  // kill treats 0 and negative ids as groups or all processes, so they never count as gone.
  if (pid <= 0) return false;
  // Signal 0 only tests for the process; EPERM means it exists under another user, so only ESRCH
  // counts as gone.
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  // A process that was killed but not yet reaped by its parent still has its id; it holds
  // no file open and writes nothing more.
  Result<std::string> stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  // The state letter follows the ") " that closes the command name; rfind is used because the name
  // may itself contain ')'. Z is a zombie and X a dead process.
  const std::size_t name_end = stat->rfind(')');
  if (name_end == std::string::npos || name_end + 2 >= stat->size()) return false;
  const char state = (*stat)[name_end + 2];
  return state == 'Z' || state == 'X';
}

bool written_by_a_gone_writer(std::string_view file_name) {
  pid_t writer = 0;
  return is_atomic_write_temp(file_name, &writer) && process_gone(writer);
}

std::size_t remove_files_if(int folder_fd, const std::function<bool(std::string_view)>& pick) {
  // Listed through a duplicate, rewound: it shares its position with the caller's descriptor.
  const int listing = ::fcntl(folder_fd, F_DUPFD_CLOEXEC, 0);
  if (listing < 0) return 0;
  DIR* dir = ::fdopendir(listing);
  if (dir == nullptr) {
    ::close(listing);
    return 0;
  }
  ::rewinddir(dir);
  // Names are collected first and removed only after the listing is closed, so unlinking never
  // changes the folder while readdir walks it.
  std::vector<std::string> names;
  while (struct dirent* entry = ::readdir(dir)) {
    // DT_UNKNOWN entries are kept because some file systems do not fill d_type; the fstatat check
    // below decides for them.
    if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) continue;
    if (pick(entry->d_name)) names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  std::size_t removed = 0;
  for (const std::string& name : names) {
    struct stat st;
    // The type is checked again without following links, since an entry may have changed between
    // listing and removal.
    if (::fstatat(folder_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
      continue;
    if (::unlinkat(folder_fd, name.c_str(), 0) == 0) ++removed;
  }
  return removed;
}

Status write_file_atomic(const std::string& path, std::string_view data,
                         const AtomicWriteOptions& options) {
  return write_file_atomic(path, data, options, TemporaryHook());
}

Status write_file_atomic(const std::string& path, std::string_view data,
                         const AtomicWriteOptions& options, const TemporaryHook& on_temporary) {
  Result<int> fd = write_file_atomic_keep_open(path, data, options, on_temporary);
  if (!fd) return fail(std::move(fd).error());
  ::close(*fd);
  return {};
}

Result<int> write_file_atomic_keep_open(const std::string& path, std::string_view data,
                                        const AtomicWriteOptions& options) {
  return write_file_atomic_keep_open(path, data, options, TemporaryHook());
}

Result<int> write_file_atomic_keep_open(const std::string& path, std::string_view data,
                                        const AtomicWriteOptions& options,
                                        const TemporaryHook& on_temporary) {
  std::string folder = parent_path(path);
  if (options.create_parents && !folder.empty()) {
    Status made = create_directories(folder, options.folder_mode);
    if (!made) return fail(std::move(made).error());
  }
  static std::atomic<unsigned> counter{0};
  std::string temp;
  int fd = -1;
  // The static atomic counter gives threads of one process distinct names. A name that exists
  // (EEXIST) moves on to the next counter, up to 16 times; any other open error fails at once.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temp = atomic_temp_path(path, counter++);
    fd = ::open(temp.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                options.mode);
    if (fd < 0 && errno != EEXIST) return fail(system_error_text(errno));
  }
  if (fd < 0) return fail(system_error_text(EEXIST));
  // The hook runs before any byte is written, so the note exists even if the process dies
  // mid-write.
  if (on_temporary) on_temporary(temp);
  int error = 0;
  // fchmod sets the exact mode, since the mode given to open is reduced by the umask.
  if (::fchmod(fd, options.mode) != 0) error = errno;
  if (!error && !write_all(fd, data)) error = errno;
  // With `durable`, the data reaches disk before the rename, so the target name never shows
  // content that is not yet stored.
  if (!error && options.durable && ::fsync(fd) != 0) error = errno;
  if (!error && ::rename(temp.c_str(), path.c_str()) != 0) error = errno;
  // Any failure after creation closes and unlinks the temporary; until the rename succeeds the
  // target is unchanged.
  if (error) {
    ::close(fd);
    ::unlink(temp.c_str());
    return fail(system_error_text(error));
  }
  // Make the rename itself durable; a failure here leaves a correct file behind.
  int dir = options.durable
                ? ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                : -1;
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  // The descriptor still refers to the renamed file. write_file_atomic closes it; the keep-open
  // form hands it to its caller, who must close it.
  return fd;
}

std::string parent_path(std::string_view path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return "";
  // A file directly under the root has "/" as parent, and "a/" gives "a".
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string file_name(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string replace_extension(std::string_view path, std::string_view extension) {
  std::size_t slash = path.rfind('/');
  std::size_t name_start = slash == std::string_view::npos ? 0 : slash + 1;
  // "dir/.profile" with "bak" gives "dir/.profile.bak", and "a.b/c" gives "a.b/c.bak", because a
  // dot in a folder name lies before name_start.
  std::size_t dot = path.rfind('.');
  // A leading dot names a hidden file, not an extension.
  std::string_view stem =
      (dot == std::string_view::npos || dot <= name_start) ? path : path.substr(0, dot);
  std::string out(stem);
  out += '.';
  out += extension;
  return out;
}

}  // namespace velmora
