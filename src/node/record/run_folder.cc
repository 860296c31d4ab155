/*
 * Creates, writes, reads and removes files in a node's run folders through open folder
 * descriptors. open_folder_at checks each folder it opens by descriptor: it must not be a link, it
 * must belong to this user, and its mode is set to 0700. Files are then created relative to that
 * descriptor with O_NOFOLLOW. Atomic writes go to a dotted temporary that is renamed over the
 * name, and remove_leftover_temps recognises those temporaries later. Recursive removal unlinks
 * links as they are and stops at kMaxRemoveDepth levels.
 */
#include "node/record/run_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <vector>

#include "base/clock.h"
#include "base/file_io.h"
#include "base/text.h"
#include "core/settings.h"

namespace velmora::node {

// Example: prefix "req", unix_now() 1000, v 0x1a2b and n 5 give "req-1000-1a2b05". The tail is
// always six lowercase hex digits, which is the shape is_temp_name checks.
std::string new_unique_id(std::string_view prefix) {
  static std::atomic<std::uint64_t> counter{0};
  // Masked to 8 bits so it fits the two hex digits, so the counter wraps after 256 calls.
  const std::uint64_t n = counter.fetch_add(1, std::memory_order_relaxed) & 0xFF;
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() % 1000000000);
  // The pid is shifted left by 8 and the result is masked to 16 bits, so only the pid's low 8 bits
  // reach the high byte of v. They are XORed with the low 16 bits of the nanoseconds.
  const std::uint64_t v =
      (nanos ^ (static_cast<std::uint64_t>(static_cast<std::uint32_t>(getpid())) << 8)) & 0xFFFF;
  std::array<char, 16> tail{};
  std::snprintf(tail.data(), tail.size(), "%04x%02x", static_cast<unsigned>(v),
                static_cast<unsigned>(n));
  std::string out(prefix);
  out += '-';
  out += std::to_string(unix_now());
  out += '-';
  out += tail.data();
  return out;
}

bool is_valid_run_id(std::string_view id) { return core::is_valid_node_id(id); }

namespace {

// Deep enough for anything a worker makes in its own folders; a deeper tree is left.
constexpr int kMaxRemoveDepth = 64;

Status errno_status(const std::string& path, int error) {
  return fail(path + ": " + system_error_text(error));
}

Result<FolderFd> open_folder_at(int parent_fd, const std::string& path, const std::string& name,
                                bool create) {
  // EEXIST is accepted so an existing entry is reused; the open and the checks below decide
  // whether it qualifies.
  if (create && ::mkdirat(parent_fd, name.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(path + ": " + system_error_text(errno));
  FolderFd folder(
      ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.valid()) {
    if (errno == ELOOP || errno == ENOTDIR)
      return fail(path + " exists but is not a folder of this node (a link or a file)");
    return fail(path + ": " + system_error_text(errno));
  }
  struct stat st;
  // Owner and mode are read through the descriptor, so they describe the very folder opened, not
  // whatever the path names now.
  if (::fstat(folder.get(), &st) != 0) return fail(path + ": " + system_error_text(errno));
  if (st.st_uid != ::geteuid()) return fail(path + " exists but belongs to another user");
  // The mask keeps the setuid, setgid and sticky bits, so any of those also triggers the fchmod
  // back to 0700.
  if ((st.st_mode & 07777) != 0700 && ::fchmod(folder.get(), 0700) != 0)
    return fail(path + ": " + system_error_text(errno));
  return folder;
}

std::string temp_name(const std::string& name) { return "." + new_unique_id(name) + ".tmp"; }

bool all_of(std::string_view text, bool (*accepts)(char)) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!accepts(c)) return false;
  }
  return true;
}

// A name temp_name made: "." + "{name}-{seconds}-{6 hex digits}" + ".tmp".
bool is_temp_name(std::string_view name) {
  constexpr std::string_view kSuffix = ".tmp";
  // The shortest accepted shape is "." plus ".tmp", five characters; anything shorter is rejected
  // first.
  if (name.size() < 1 + kSuffix.size() || name.front() != '.' ||
      name.substr(name.size() - kSuffix.size()) != kSuffix)
    return false;
  // Example: ".report-1700-1a2b05.tmp" gives id "report-1700-1a2b05", tail "1a2b05" and seconds
  // "1700". The last two dashes are used, so the name part may itself contain dashes.
  std::string_view id = name.substr(1, name.size() - 1 - kSuffix.size());
  const std::size_t tail_dash = id.rfind('-');
  if (tail_dash == std::string_view::npos || tail_dash == 0) return false;
  const std::string_view tail = id.substr(tail_dash + 1);
  // tail_dash is nonzero here, so tail_dash - 1 cannot wrap. A time_dash of 0 would mean an empty
  // name part and is rejected.
  const std::size_t time_dash = id.rfind('-', tail_dash - 1);
  if (time_dash == std::string_view::npos || time_dash == 0) return false;
  const std::string_view seconds = id.substr(time_dash + 1, tail_dash - time_dash - 1);
  return tail.size() == 6 &&
         all_of(tail, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }) &&
         all_of(seconds, [](char c) { return c >= '0' && c <= '9'; });
}

// Whether a write_file_atomic temporary is a leftover: its writer no longer runs, or is this
// process, which sweeps a folder before it writes there.
bool left_by_a_gone_writer(std::string_view name) {
  pid_t writer = 0;
  if (is_atomic_write_temp(name, &writer) && writer == ::getpid()) return true;
  return written_by_a_gone_writer(name);
}

int create_fresh(int folder_fd, const std::string& name) {
  if (::unlinkat(folder_fd, name.c_str(), 0) != 0 && errno != ENOENT) {
    // A folder under that name: leave it and let the create below fail.
  }
  // O_EXCL together with O_NOFOLLOW fails if anything reappears at the name after the unlink,
  // rather than writing through it.
  return ::openat(folder_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  0600);
}

// Keeps the first error seen. The descriptor is always closed, even after a failed write, and a
// close error counts only when nothing failed before it. A zero errno is reported as EIO so the
// status always has a cause.
Status write_and_close(int fd, const std::string& path, std::string_view data, bool flush) {
  bool ok = write_all(fd, data);
  int error = ok ? 0 : errno;
  if (ok && flush && ::fsync(fd) != 0) {
    ok = false;
    error = errno;
  }
  if (::close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (!ok) return errno_status(path, error == 0 ? EIO : error);
  return {};
}

Status remove_entries(int folder_fd, int depth);

Status remove_entry(int parent_fd, const std::string& name, int depth) {
  // unlinkat without AT_REMOVEDIR removes a file or a link itself. A folder gives EISDIR, or EPERM
  // on some systems, and is then emptied and removed.
  if (::unlinkat(parent_fd, name.c_str(), 0) == 0 || errno == ENOENT) return {};
  if (errno != EISDIR && errno != EPERM) return fail(name + ": " + system_error_text(errno));
  if (depth >= kMaxRemoveDepth) return fail(name + ": nested too deep to remove");
  int fd = ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(name + ": " + system_error_text(errno));
  Status inner = remove_entries(fd, depth + 1);  // takes the descriptor
  if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
    return inner ? fail(name + ": " + system_error_text(errno)) : inner;
  return inner;
}

// fdopendir takes ownership of folder_fd: closedir closes it, and the failure path closes it
// itself, so callers must never close it.
Status remove_entries(int folder_fd, int depth) {
  DIR* dir = ::fdopendir(folder_fd);
  if (dir == nullptr) {
    ::close(folder_fd);
    return fail(system_error_text(errno));
  }
  // Names are collected before any removal so that deleting entries does not disturb the readdir
  // walk.
  std::vector<std::string> names;
  while (struct dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  Status result;
  for (const std::string& name : names) {
    Status removed = remove_entry(::dirfd(dir), name, depth);
    // Only the first failure is kept, but every remaining entry is still attempted.
    if (!removed && result) result = removed;
  }
  ::closedir(dir);
  return result;
}

}  // namespace

FolderFd& FolderFd::operator=(FolderFd&& other) noexcept {
  if (this != &other) {
    // The held descriptor is closed before taking the other one; the self check keeps it from
    // closing its own.
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

FolderFd::~FolderFd() {
  if (fd_ >= 0) ::close(fd_);
}

int FolderFd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

Result<FolderFd> open_own_folder(const std::string& parent, const std::string& name, bool create) {
  if (create) {
    if (Status made = create_directories(parent, 0700); !made)
      return fail(parent + ": " + made.error());
  }
  // The parent path itself is opened normally; only the final component goes through the checks in
  // open_folder_at.
  FolderFd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent_fd.valid()) return fail(parent + ": " + system_error_text(errno));
  return open_folder_at(parent_fd.get(), join_path(parent, name), name, create);
}

Result<FolderFd> open_own_subfolder(int parent_fd, const std::string& parent_path,
                                    const std::string& name, bool create) {
  return open_folder_at(parent_fd, join_path(parent_path, name), name, create);
}

Status write_file_in(int folder_fd, const std::string& folder, const std::string& name,
                     std::string_view data) {
  const std::string path = join_path(folder, name);
  int fd = create_fresh(folder_fd, name);
  if (fd < 0) return errno_status(path, errno);
  return write_and_close(fd, path, data, /*flush=*/false);
}

Status write_file_in_atomic(int folder_fd, const std::string& folder, const std::string& name,
                            std::string_view data, bool durable) {
  const std::string path = join_path(folder, name);
  const std::string temp = temp_name(name);
  int fd =
      ::openat(folder_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno_status(path, errno);
  if (Status written = write_and_close(fd, path, data, durable); !written) {
    ::unlinkat(folder_fd, temp.c_str(), 0);
    return written;
  }
  // The rename replaces whatever is at the name, a link included, never its target.
  if (::renameat(folder_fd, temp.c_str(), folder_fd, name.c_str()) != 0) {
    int error = errno;
    ::unlinkat(folder_fd, temp.c_str(), 0);
    return errno_status(path, error);
  }
  // Flushing the folder makes the rename itself durable; a failure here is ignored because the
  // data is already in place.
  if (durable) (void)::fsync(folder_fd);
  return {};
}

int open_append_in(int folder_fd, const std::string& name) {
  // Without O_TRUNC, existing content is kept and writes go after it.
  return ::openat(folder_fd, name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                  0600);
}

Result<std::string> read_file_in(int folder_fd, const std::string& name) {
  int fd = ::openat(folder_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(system_error_text(errno));
  // Read through the descriptor's own name, which reaches the very file opened above.
  Result<std::string> data = read_file("/proc/self/fd/" + std::to_string(fd));
  ::close(fd);
  return data;
}

std::size_t remove_leftover_temps(int folder_fd) {
  return remove_files_if(folder_fd, [](std::string_view name) {
    return is_temp_name(name) || left_by_a_gone_writer(name);
  });
}

Status remove_tree(const std::string& parent, const std::string& name) {
  FolderFd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent_fd.valid()) {
    // A missing parent means nothing to remove, so it counts as success.
    if (errno == ENOENT) return {};
    return fail(parent + ": " + system_error_text(errno));
  }
  if (Status removed = remove_entry(parent_fd.get(), name, 0); !removed)
    return fail(join_path(parent, name) + ": " + removed.error());
  return {};
}

}  // namespace velmora::node
