// /etc as any user may read it, for the children root confines: root reads /etc/shadow,
// the ssh host keys and the sudoers files by its rights alone, which the child must not.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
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

// One walk of everything below the folder: whether all of it is world-readable, each
// folder found not to be noted in `partial` by path (few: /etc itself, /etc/ssh, ...).
bool wholly_readable(int folder_fd, const std::string& path, int depth,
                     std::set<std::string>& partial) {
  bool whole = depth <= 32;
  if (whole) {
    for (const Entry& e : entries_of(folder_fd)) {
      if (!world_readable(e.st)) {
        whole = false;
        continue;
      }
      if (!S_ISDIR(e.st.st_mode)) continue;
      const int inner = open_folder(folder_fd, e.name);
      if (inner < 0) continue;
      whole = wholly_readable(inner, path + "/" + e.name, depth + 1, partial) && whole;
      ::close(inner);
    }
  }
  if (!whole) partial.insert(path);
  return whole;
}

void add_granted(EtcView& view, int parent_fd, const char* name, bool folder, bool whole) {
  const int fd = ::openat(parent_fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) view.granted.push_back({fd, folder, whole});
}

// The folder (world-readable, opened for reading) at `path`: granted whole when all below
// is readable, else listed, with each readable entry granted and each other one hidden.
void grant_folder(EtcView& view, int folder_fd, const std::string& path,
                  const std::set<std::string>& partial) {
  if (partial.count(path) == 0) {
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
      grant_folder(view, inner, inner_path, partial);
      ::close(inner);
    }
  }
}

}  // namespace

const EtcView& etc_view_for_root() {
  static const EtcView* const view = [] {
    auto* made = new EtcView;
    const int etc = ::open("/etc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::set<std::string> partial;
    if (etc >= 0) {
      // One walk finds the folders that hold something others may not read; only those are
      // listed again to grant their entries one by one.
      wholly_readable(etc, "/etc", 0, partial);
      ::close(etc);
    }
    // Listed again from a descriptor of its own: the walk above read the first to its end.
    if (const int again = ::open("/etc", O_RDONLY | O_DIRECTORY | O_CLOEXEC); again >= 0) {
      grant_folder(*made, again, "/etc", partial);
      ::close(again);
    }
    return made;
  }();
  return *view;
}

}  // namespace velmora::platform::confine_detail
