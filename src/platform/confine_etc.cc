// /etc as any user may read it, for the children root confines: root reads /etc/shadow,
// the ssh host keys and the sudoers files by its rights alone, which the child must not.
// Where the kernel can, the child sees /etc through an idmapped mount on which root owns
// nothing, and the kernel's own permissions decide; else a walk of /etc finds what others
// may read, for the ruleset to grant entry by entry.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "platform/confine_mechanism.h"

namespace velmora::platform::confine_detail {
namespace {

// Others may read a file, and list and enter a folder.
bool world_readable(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return (st.st_mode & (S_IROTH | S_IXOTH)) == (S_IROTH | S_IXOTH);
  return (st.st_mode & S_IROTH) != 0;
}

// The kernel's directory entry as getdents64 returns it.
struct Dirent64 {
  std::uint64_t d_ino;
  std::int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

struct Entry {
  std::string name;
  struct stat st;
};

// A folder's entries but its links (a link's target is granted, or not, where it lies: most
// of /etc is links, which the listing's own type tells apart without a stat each). Reads
// the listing from `folder_fd` itself, whose offset it moves: each descriptor is listed once.
std::vector<Entry> entries_of(int folder_fd) {
  std::vector<Entry> out;
  alignas(8) char buffer[16384];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, folder_fd, buffer, sizeof buffer);
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const Dirent64*>(buffer + at);
      at += entry->d_reclen;
      const char* name = entry->d_name;
      if (entry->d_type == DT_LNK || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
        continue;
      Entry e{name, {}};
      if (::fstatat(folder_fd, name, &e.st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (!S_ISLNK(e.st.st_mode)) out.push_back(std::move(e));
    }
  }
  return out;
}

int open_folder(int parent_fd, const std::string& name) {
  return ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// What the walk found: the folders not wholly world-readable (few: /etc itself, /etc/ssh,
// ...), and those it did not look into, below kMaxEtcDepth folders.
struct EtcWalk {
  std::set<std::string> partial;
  std::set<std::string> too_deep;
};

// One walk of everything below the folder: whether all of it is world-readable, each
// folder found not to be noted in the walk's findings by path.
bool wholly_readable(int folder_fd, const std::string& path, int depth, EtcWalk& walk) {
  if (depth > kMaxEtcDepth) {
    walk.too_deep.insert(path);
    return false;
  }
  bool whole = true;
  for (const Entry& e : entries_of(folder_fd)) {
    if (!world_readable(e.st)) {
      whole = false;
      continue;
    }
    if (!S_ISDIR(e.st.st_mode)) continue;
    const int inner = open_folder(folder_fd, e.name);
    if (inner < 0) continue;
    whole = wholly_readable(inner, path + "/" + e.name, depth + 1, walk) && whole;
    ::close(inner);
  }
  if (!whole) walk.partial.insert(path);
  return whole;
}

void add_granted(EtcView& view, int parent_fd, const char* name, bool folder, bool whole) {
  const int fd = ::openat(parent_fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) view.granted.push_back({fd, folder, whole});
}

// The folder (world-readable, opened for reading) at `path`: granted whole when all below
// is readable, else listed, with each readable entry granted and each other one hidden; a
// folder the walk did not look into is hidden whole, never granted unread.
void grant_folder(EtcView& view, int folder_fd, const std::string& path, const EtcWalk& walk) {
  if (walk.too_deep.count(path) != 0) {
    view.hidden.push_back({path, true});
    return;
  }
  if (walk.partial.count(path) == 0) {
    add_granted(view, folder_fd, ".", true, true);
    return;
  }
  add_granted(view, folder_fd, ".", true, false);
  for (const Entry& e : entries_of(folder_fd)) {
    const std::string inner_path = path + "/" + e.name;
    const bool folder = S_ISDIR(e.st.st_mode);
    if (!world_readable(e.st)) {
      view.hidden.push_back({inner_path, folder});
    } else if (!folder) {
      add_granted(view, folder_fd, e.name.c_str(), false, true);
    } else if (const int inner = open_folder(folder_fd, e.name); inner >= 0) {
      grant_folder(view, inner, inner_path, walk);
      ::close(inner);
    }
  }
}

// Only tests set it: root's children get the walk's view, as where the kernel offers no
// idmapped mount.
std::atomic<bool> walk_forced{false};
// Set once a child could not mount /etc idmapped although the parent could: the walk's
// view holds from then on.
std::atomic<bool> idmap_refused{false};
// Only tests set it: a descriptor that names no user namespace, handed to children as though
// it did, so that their mount fails as where the kernel refuses it at the start itself.
std::atomic<int> broken_for_tests{-1};

// The id root's files show as owned by on the idmapped /etc: one no process holds (the
// same one no process is in that root's /proc names).
constexpr const char* kIdMap = "0 4294967294 1";

// The holder of the namespace until its descriptor is open: it waits for the pipe to close,
// its own copy of the write end closed first so that the maker's close (or end) ends it.
int hold_namespace(void* pipe_ends) {
  const int* ends = static_cast<const int*>(pipe_ends);
  ::close(ends[1]);
  char byte;
  ssize_t ignored = ::read(ends[0], &byte, 1);
  (void)ignored;
  return 0;
}

bool write_id_map(pid_t holder, const char* file) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/%s", static_cast<int>(holder), file);
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const std::size_t size = std::strlen(kIdMap);
  const bool written = ::write(fd, kIdMap, size) == static_cast<ssize_t>(size);
  ::close(fd);
  return written;
}

// A user namespace mapping root to the id no process holds; its descriptor or -1. A
// process sharing this one's memory makes it, on a small stack, and ends once it is open:
// cheaper than a fork, whose cost grows with this process's memory. Its exit is signalled
// to no one, so that no handler or wait of the program's meets it.
int make_idmap_namespace() {
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) return -1;
#ifdef VELMORA_CHILD_FORKS
  // The forked holder makes its namespace after the fork: its maps are written once it
  // says so (a byte), or not at all (the pipe's end).
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    ::close(wake[0]);
    ::close(wake[1]);
    return -1;
  }
  pid_t holder = ::fork();
  if (holder == 0) {
    ::close(ready[0]);
    if (::unshare(CLONE_NEWUSER) == 0 && ::write(ready[1], "", 1) == 1) {
      ::close(ready[1]);
      hold_namespace(wake);
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  char made;
  ssize_t said;
  do {
    said = ::read(ready[0], &made, 1);
  } while (said < 0 && errno == EINTR);
  ::close(ready[0]);
  if (holder > 0 && said != 1) {
    ::close(wake[1]);
    ::waitpid(holder, nullptr, 0);
    ::close(wake[0]);
    return -1;
  }
#else
  alignas(64) char stack[16 * 1024];
  sigset_t all, before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  const pid_t holder =
      ::clone(hold_namespace, stack + sizeof stack, CLONE_NEWUSER | CLONE_VM, wake);
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
#endif
  int ns = -1;
  if (holder > 0) {
    if (write_id_map(holder, "uid_map") && write_id_map(holder, "gid_map")) {
      char path[64];
      std::snprintf(path, sizeof path, "/proc/%d/ns/user", static_cast<int>(holder));
      ns = ::open(path, O_RDONLY | O_CLOEXEC);
    }
  }
  ::close(wake[1]);
  if (holder > 0) {
    while (::waitpid(holder, nullptr, __WALL) < 0 && errno == EINTR) {
    }
  }
  ::close(wake[0]);
  return ns;
}

// Whether /etc, and whatever is mounted below it, can be mounted idmapped: a detached copy
// of it is, and dropped.
bool etc_takes_idmap(int ns) {
  const int tree =
      ::open_tree(AT_FDCWD, "/etc", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE);
  if (tree < 0) return false;
  struct mount_attr attr {};
  attr.attr_set = MOUNT_ATTR_IDMAP;
  attr.userns_fd = static_cast<std::uint64_t>(ns);
  const bool idmapped =
      ::mount_setattr(tree, "", AT_EMPTY_PATH | AT_RECURSIVE, &attr, sizeof attr) == 0;
  ::close(tree);
  return idmapped;
}

}  // namespace

int etc_idmap_namespace() {
  if (walk_forced.load() || idmap_refused.load()) return -1;
  if (const int broken = broken_for_tests.load(); broken >= 0) return broken;
  static const int ns = [] {
    const int made = make_idmap_namespace();
    if (made >= 0 && !etc_takes_idmap(made)) {
      ::close(made);
      return -1;
    }
    return made;
  }();
  return ns;
}

const EtcView& etc_view_for_root() {
  static const EtcView* const view = [] {
    auto* made = new EtcView;
    const int etc = ::open("/etc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EtcWalk walk;
    if (etc >= 0) {
      // One walk finds the folders that hold something others may not read; only those are
      // listed again to grant their entries one by one.
      wholly_readable(etc, "/etc", 0, walk);
      ::close(etc);
    }
    // Listed again from a descriptor of its own: the walk above read the first to its end.
    if (const int again = ::open("/etc", O_RDONLY | O_DIRECTORY | O_CLOEXEC); again >= 0) {
      grant_folder(*made, again, "/etc", walk);
      ::close(again);
    }
    return made;
  }();
  return *view;
}

}  // namespace velmora::platform::confine_detail

namespace velmora::platform {

bool stop_idmapping_etc() {
  if (confine_detail::etc_idmap_namespace() < 0) return false;
  confine_detail::idmap_refused.store(true);
  return true;
}

namespace testing {

void force_etc_walk(bool walk) { confine_detail::walk_forced.store(walk); }

void break_etc_idmap() {
  if (confine_detail::broken_for_tests.load() < 0)
    confine_detail::broken_for_tests.store(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
}

bool etc_idmapped() {
  return confine_detail::running_as_root() && confine_detail::etc_idmap_namespace() >= 0;
}

}  // namespace testing
}  // namespace velmora::platform
