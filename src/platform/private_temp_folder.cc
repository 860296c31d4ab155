// The private temporary folder of one confined command (confinement.h).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "base/file_io.h"
#include "platform/confinement.h"

namespace velmora::platform {
namespace {

// Removes the folder and everything below it without following a link: each folder is
// opened with O_NOFOLLOW from the one above, walked down one at a time (so a deep tree
// holds one descriptor), and given back its owner's rights where its command took them.
void remove_tree(const std::string& root) {
  int current = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (current < 0) {
    ::unlink(root.c_str());
    return;
  }
  std::vector<std::string> below;  // the names from the root down to `current`
  for (;;) {
    ::fchmod(current, 0700);
    std::vector<std::string> names;
    const int listing = ::dup(current);
    DIR* dir = listing < 0 ? nullptr : ::fdopendir(listing);
    if (dir == nullptr) {
      if (listing >= 0) ::close(listing);
      break;
    }
    while (dirent* entry = ::readdir(dir)) {
      if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
      names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    bool descended = false;
    for (const std::string& name : names) {
      if (::unlinkat(current, name.c_str(), 0) == 0 || errno == ENOENT) continue;
      if (errno != EISDIR && errno != EPERM) continue;
      if (::unlinkat(current, name.c_str(), AT_REMOVEDIR) == 0) continue;
      int inner = ::openat(current, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (inner < 0 && errno == EACCES) {
        struct stat st;
        if (::fstatat(current, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
          ::fchmodat(current, name.c_str(), 0700, 0);
        inner = ::openat(current, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      }
      if (inner < 0) continue;
      below.push_back(name);
      ::close(current);
      current = inner;
      descended = true;
      break;
    }
    if (descended) continue;
    if (below.empty()) break;
    // Back up one level and take the folder just emptied; one that will not go ends the
    // walk rather than looping on it.
    const int outer = ::openat(current, "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(current);
    current = outer;
    if (current < 0 || ::unlinkat(current, below.back().c_str(), AT_REMOVEDIR) != 0) break;
    below.pop_back();
  }
  if (current >= 0) ::close(current);
  ::rmdir(root.c_str());
}

}  // namespace

Result<PrivateTempFolder> PrivateTempFolder::make() {
  std::string base = "/tmp";
  if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && tmp[0] == '/') {
    struct stat st;
    if (::stat(tmp, &st) == 0 && S_ISDIR(st.st_mode)) base = tmp;
  }
  return make_in(base);
}

Result<PrivateTempFolder> PrivateTempFolder::make_in(const std::string& folder) {
  std::string base = folder;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  std::string pattern = base + "/velmora-cmd-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr)
    return fail("cannot make a private temporary folder in " + base + ": " +
                system_error_text(errno) + ".");
  return PrivateTempFolder(std::move(pattern));
}

PrivateTempFolder::PrivateTempFolder(PrivateTempFolder&& other) noexcept
    : path_(std::exchange(other.path_, std::string())) {}

PrivateTempFolder& PrivateTempFolder::operator=(PrivateTempFolder&& other) noexcept {
  if (this != &other) {
    if (!path_.empty()) remove_tree(path_);
    path_ = std::exchange(other.path_, std::string());
  }
  return *this;
}

PrivateTempFolder::~PrivateTempFolder() {
  if (!path_.empty()) remove_tree(path_);
}

}  // namespace velmora::platform
