// /etc as any user may read it, for the children root confines: root reads /etc/shadow,
// the ssh host keys and the sudoers files by its rights alone, which the child must not.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "platform/confine_mechanism.h"

namespace velmora::platform::confine_detail {
namespace {

// Others may read a file, and list and enter a folder.
bool world_readable(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return (st.st_mode & (S_IROTH | S_IXOTH)) == (S_IROTH | S_IXOTH);
  return (st.st_mode & S_IROTH) != 0;
}

// Whether everything below the folder (opened for reading) is world-readable; the walk
// stops at the first that is not.
bool wholly_readable(int folder_fd, int depth) {
  if (depth > 32) return false;
  const int listing = ::dup(folder_fd);
  DIR* dir = listing < 0 ? nullptr : ::fdopendir(listing);
  if (dir == nullptr) {
    if (listing >= 0) ::close(listing);
    return false;
  }
  ::rewinddir(dir);  // the copy shares the folder's offset, which an earlier walk moved
  bool whole = true;
  while (dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    struct stat st;
    if (::fstatat(folder_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISLNK(st.st_mode)) continue;  // its target is granted, or not, where it lies
    if (!world_readable(st)) {
      whole = false;
      break;
    }
    if (!S_ISDIR(st.st_mode)) continue;
    const int inner =
        ::openat(folder_fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (inner < 0) continue;
    whole = wholly_readable(inner, depth + 1);
    ::close(inner);
    if (!whole) break;
  }
  ::closedir(dir);
  return whole;
}

void add_granted(EtcView& view, int parent_fd, const char* name, bool folder, bool whole) {
  const int fd = ::openat(parent_fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) view.granted.push_back({fd, folder, whole});
}

// The folder (world-readable, opened for reading) at `path`: granted whole when all below
// is readable, else listed, with each readable entry granted and each other one hidden.
void scan_folder(EtcView& view, int folder_fd, const std::string& path, int depth) {
  if (wholly_readable(folder_fd, 0)) {
    add_granted(view, folder_fd, ".", true, true);
    return;
  }
  add_granted(view, folder_fd, ".", true, false);
  const int listing = ::dup(folder_fd);
  DIR* dir = listing < 0 ? nullptr : ::fdopendir(listing);
  if (dir == nullptr) {
    if (listing >= 0) ::close(listing);
    return;
  }
  ::rewinddir(dir);
  while (dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    struct stat st;
    if (::fstatat(folder_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode))
      continue;
    const std::string inner_path = path + "/" + entry->d_name;
    const bool folder = S_ISDIR(st.st_mode);
    if (!world_readable(st)) {
      view.hidden.push_back({inner_path, folder});
    } else if (!folder) {
      add_granted(view, folder_fd, entry->d_name, false, true);
    } else if (depth < 32) {
      const int inner =
          ::openat(folder_fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (inner >= 0) {
        scan_folder(view, inner, inner_path, depth + 1);
        ::close(inner);
      }
    }
  }
  ::closedir(dir);
}

}  // namespace

const EtcView& etc_view_for_root() {
  static const EtcView* const view = [] {
    auto* made = new EtcView;
    const int etc = ::open("/etc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (etc >= 0) {
      scan_folder(*made, etc, "/etc", 0);
      ::close(etc);
    }
    return made;
  }();
  return *view;
}

}  // namespace velmora::platform::confine_detail
