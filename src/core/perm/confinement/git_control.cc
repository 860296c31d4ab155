#include "core/perm/confinement/git_control.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "base/file_io.h"
#include "core/perm/paths.h"

namespace velmora::perm {
namespace {

using Entry = GitControlSnapshot::Entry;

// The files and folders of a git folder that a later git command runs or obeys.
constexpr std::string_view kControlNames[] = {"config", "config.worktree", "commondir",
                                              "gitdir", "hooks",           "info"};
// Of a common git folder, also the git folders of its submodules and linked worktrees.
constexpr std::string_view kCommonControlNames[] = {"modules", "worktrees"};
// What a submodule's or linked worktree's git folder holds that no later command obeys:
// git's data, which the list leaves out (it may be large, and the binds keep it anyway).
constexpr std::string_view kDataFolders[] = {"objects", "refs", "logs", "lfs"};

// A copy is kept of files up to this size, up to this much in all; a larger one is compared
// by its identity alone and named, not restored, when it changed.
constexpr std::uint64_t kCopiedFileBytes = 1 << 20;
constexpr std::uint64_t kCopiedBytes = 8 << 20;
// A folder's walk stops this deep, and the list at this many entries.
constexpr int kDeepest = 12;
constexpr std::size_t kMostEntries = 20000;

std::int64_t nanoseconds(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Opens the folder at `path` (absolute, real) as O_PATH without following any link on the
// way: -1 where a component is a link or missing.
int open_folder_nofollow(const std::string& path) {
  struct open_how how {};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS;
  return static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how));
}

std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> names;
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return names;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return names;
  }
  while (dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

Entry::Kind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return Entry::Kind::kFile;
  if (S_ISDIR(mode)) return Entry::Kind::kFolder;
  if (S_ISLNK(mode)) return Entry::Kind::kLink;
  return Entry::Kind::kOther;
}

// The entry as the path is now, without its copy.
Entry look(const std::string& path) {
  Entry entry;
  entry.path = path;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return entry;
  entry.kind = kind_of(st.st_mode);
  entry.dev = st.st_dev;
  entry.ino = st.st_ino;
  entry.size = static_cast<std::uint64_t>(st.st_size);
  entry.mtime_ns = nanoseconds(st.st_mtim);
  entry.ctime_ns = nanoseconds(st.st_ctim);
  entry.mode = st.st_mode & 07777;
  return entry;
}

bool same_identity(const Entry& a, const Entry& b) {
  return a.kind == b.kind && a.dev == b.dev && a.ino == b.ino && a.size == b.size &&
         a.mtime_ns == b.mtime_ns && a.ctime_ns == b.ctime_ns && a.mode == b.mode;
}

class Taker {
 public:
  std::vector<Entry> entries;

  // Lists `path` and, for a folder, what lies below it (`data`: leave git's data folders
  // out).
  void add(const std::string& path, bool data, int depth = 0) {
    if (entries.size() >= kMostEntries) return;
    Entry entry = look(path);
    copy_into(entry);
    const bool folder = entry.kind == Entry::Kind::kFolder;
    if (folder) entry.names = names_in(path);
    const std::vector<std::string> names = entry.names;
    entries.push_back(std::move(entry));
    if (!folder || depth >= kDeepest) return;
    for (const std::string& name : names) {
      if (data && std::find(std::begin(kDataFolders), std::end(kDataFolders), name) !=
                      std::end(kDataFolders))
        continue;
      add(joined_path(path, name), data, depth + 1);
    }
  }

  void add_root(const GitControlRoot& root) {
    Entry self = look(root.git_dir);
    self.pinned = true;
    entries.push_back(std::move(self));
    for (std::string_view name : kControlNames) add(joined_path(root.git_dir, name), false);
    if (!root.common) return;
    for (std::string_view name : kCommonControlNames) add(joined_path(root.git_dir, name), true);
  }

 private:
  void copy_into(Entry& entry) {
    if (entry.kind == Entry::Kind::kLink) {
      char target[4096];
      const ssize_t n = ::readlink(entry.path.c_str(), target, sizeof target);
      if (n > 0 && static_cast<std::size_t>(n) < sizeof target) {
        entry.copy.assign(target, static_cast<std::size_t>(n));
        entry.has_copy = true;
      }
      return;
    }
    if (entry.kind != Entry::Kind::kFile || entry.size > kCopiedFileBytes ||
        copied_ + entry.size > kCopiedBytes)
      return;
    Result<std::string> bytes = read_file(entry.path);
    if (!bytes || bytes->size() != entry.size) return;
    copied_ += entry.size;
    entry.copy = std::move(bytes).value();
    entry.has_copy = true;
  }

  std::uint64_t copied_ = 0;
};

// What was done to put one path back.
enum class Done : std::uint8_t { kNothing, kRemoved, kRestored, kNotPutBack };

bool remove_all(const std::string& path) {
  std::error_code error;
  std::filesystem::remove_all(path, error);
  struct stat st;
  return ::lstat(path.c_str(), &st) != 0;
}

// Writes the file's copy back in place of whatever is at its path, with its mode.
bool restore_file(const Entry& before) {
  AtomicWriteOptions options;
  options.mode = static_cast<mode_t>(before.mode);
  options.create_parents = false;
  return static_cast<bool>(write_file_atomic(before.path, before.copy, options));
}

// Puts `before`'s path back; what the line made in a folder is added to `made_removed`, or
// to `left` where it would not go.
Done put_back_one(const Entry& before, std::vector<std::string>& made_removed,
                  std::vector<std::string>& left) {
  const Entry now = look(before.path);
  if (before.pinned) {
    // A git folder swapped for another: what lies below is compared by path all the same.
    return now.kind == before.kind && now.dev == before.dev && now.ino == before.ino
               ? Done::kNothing
               : Done::kNotPutBack;
  }
  // Nothing below a folder that changed into a link is touched through it.
  const int parent = open_folder_nofollow(std::string(parent_path(before.path)));
  if (parent < 0)
    return now.kind == Entry::Kind::kMissing && before.kind == Entry::Kind::kMissing
               ? Done::kNothing
               : Done::kNotPutBack;
  ::close(parent);
  switch (before.kind) {
    case Entry::Kind::kMissing:
      if (now.kind == Entry::Kind::kMissing) return Done::kNothing;
      return remove_all(before.path) ? Done::kRemoved : Done::kNotPutBack;
    case Entry::Kind::kFolder: {
      Done done = Done::kNothing;
      if (now.kind != Entry::Kind::kFolder) {
        if (now.kind != Entry::Kind::kMissing && !remove_all(before.path)) return Done::kNotPutBack;
        if (::mkdir(before.path.c_str(), static_cast<mode_t>(before.mode)) != 0)
          return Done::kNotPutBack;
        done = Done::kRestored;
      }
      if (now.kind == Entry::Kind::kFolder && now.mode != before.mode) done = Done::kRestored;
      if (::chmod(before.path.c_str(), static_cast<mode_t>(before.mode)) != 0)
        return Done::kNotPutBack;
      // What the line made in it goes (each named); what it removed comes back with its own
      // entry.
      for (const std::string& name : names_in(before.path)) {
        if (std::binary_search(before.names.begin(), before.names.end(), name)) continue;
        const std::string made = joined_path(before.path, name);
        (remove_all(made) ? made_removed : left).push_back(made);
      }
      return done;
    }
    case Entry::Kind::kFile:
      if (same_identity(before, now)) return Done::kNothing;
      if (!before.has_copy) return Done::kNotPutBack;
      if (now.kind == Entry::Kind::kFolder && !remove_all(before.path)) return Done::kNotPutBack;
      return restore_file(before) ? Done::kRestored : Done::kNotPutBack;
    case Entry::Kind::kLink:
      if (now.kind == Entry::Kind::kLink) {
        char target[4096];
        const ssize_t n = ::readlink(before.path.c_str(), target, sizeof target);
        if (n >= 0 && std::string_view(target, static_cast<std::size_t>(n)) == before.copy)
          return Done::kNothing;
      }
      if (!before.has_copy) return Done::kNotPutBack;
      if (now.kind != Entry::Kind::kMissing && !remove_all(before.path)) return Done::kNotPutBack;
      return ::symlink(before.copy.c_str(), before.path.c_str()) == 0 ? Done::kRestored
                                                                      : Done::kNotPutBack;
    case Entry::Kind::kOther:
      return same_identity(before, now) ? Done::kNothing : Done::kNotPutBack;
  }
  return Done::kNothing;
}

std::string shown_path(const std::string& path, const std::string& workspace) {
  if (!workspace.empty() && path.size() > workspace.size() && path.starts_with(workspace) &&
      path[workspace.size()] == '/')
    return path.substr(workspace.size() + 1);
  return path;
}

// "a", "a and b", "a, b and c", at most `most` named and the rest counted.
std::string listed(const std::vector<std::string>& items) {
  constexpr std::size_t kMost = 6;
  std::string out;
  const std::size_t shown = std::min(items.size(), kMost);
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) out += i + 1 == shown && items.size() <= kMost ? " and " : ", ";
    out += items[i];
  }
  if (items.size() > kMost) out += " and " + std::to_string(items.size() - kMost) + " more";
  return out;
}

}  // namespace

void keep_git_control(platform::Confinement& c, const GitControlRoot& root) {
  c.pinned.push_back(root.git_dir);
  for (std::string_view name : kControlNames)
    c.kept_read_only.push_back(joined_path(root.git_dir, name));
  if (!root.common) return;
  for (std::string_view name : kCommonControlNames)
    c.kept_read_only.push_back(joined_path(root.git_dir, name));
}

GitControlSnapshot GitControlSnapshot::take(const std::vector<GitControlRoot>& roots,
                                            const std::vector<std::string>& files) {
  Taker taker;
  for (const GitControlRoot& root : roots) taker.add_root(root);
  for (const std::string& file : files) taker.add(file, false);
  GitControlSnapshot snapshot;
  snapshot.entries_ = std::move(taker.entries);
  return snapshot;
}

std::optional<std::string> GitControlSnapshot::put_back(const std::string& workspace) const {
  std::vector<std::string> removed, restored, left;
  for (const Entry& entry : entries_) {
    const std::string shown = shown_path(entry.path, workspace);
    std::vector<std::string> made, stuck;
    const Done done = put_back_one(entry, made, stuck);
    for (const std::string& path : made) removed.push_back(shown_path(path, workspace));
    for (const std::string& path : stuck) left.push_back(shown_path(path, workspace));
    switch (done) {
      case Done::kNothing:
        break;
      case Done::kRemoved:
        removed.push_back(shown);
        break;
      case Done::kRestored:
        restored.push_back(shown);
        break;
      case Done::kNotPutBack:
        left.push_back(shown);
        break;
    }
  }
  if (removed.empty() && restored.empty() && left.empty()) return std::nullopt;
  std::vector<std::string> parts;
  if (!removed.empty()) parts.push_back("removed " + listed(removed));
  if (!restored.empty()) parts.push_back("restored " + listed(restored));
  std::string text =
      "[the line changed git's control state, which a later git command would run or obey";
  if (!parts.empty()) text += "; put back as the person left it: " + listed(parts);
  if (!left.empty())
    text += "; could not put back " + listed(left) + ", which the person should check";
  return text + "]";
}

}  // namespace velmora::perm
