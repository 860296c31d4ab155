// The workspace walk and the root .gitignore patterns.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/utf8.h"
#include "harness/perm/rules.h"
#include "harness/tools/search/regular_file.h"
#include "harness/tools/search/search.h"

namespace velmora::harness {
namespace {

// Folders of tools and builds that are never entered, at any depth.
constexpr std::string_view kSkippedFolders[] = {".git", "target", "node_modules", ".cache",
                                                ".kelmharness"};

enum class EntryKind : std::uint8_t { kFile, kFolder, kLink };

struct Entry {
  std::string name;
  EntryKind kind;
};

// Folders up to this depth stay open while their subfolders are walked, so that each is
// opened once; deeper ones are opened again after each subfolder, so that a deep tree
// never holds a descriptor per level.
constexpr int kHeldFolderDepth = 32;
constexpr std::size_t kListingBytes = 32 * 1024;

std::string join_path(const std::string& folder, std::string_view name) {
  std::string out = folder;
  if (out.empty() || out.back() != '/') out += '/';
  out.append(name);
  return out;
}

// Lists an open folder, read straight from the kernel (one call per buffer of entries,
// none to ask again what the folder is); nothing when it cannot be listed.
std::vector<Entry> list_folder(int fd, std::vector<char>& buffer) {
  std::vector<Entry> entries;
  buffer.resize(kListingBytes);
  for (;;) {
    const ssize_t n = ::getdents64(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      // The record's head is copied out rather than read in place through the byte buffer.
      dirent64 head;
      std::memcpy(&head, buffer.data() + at, offsetof(dirent64, d_name));
      const char* entry_name = buffer.data() + at + offsetof(dirent64, d_name);
      at += head.d_reclen;
      std::string_view name = entry_name;
      if (name == "." || name == "..") continue;
      unsigned char type = head.d_type;
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(fd, entry_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
      }
      EntryKind kind = type == DT_DIR   ? EntryKind::kFolder
                       : type == DT_LNK ? EntryKind::kLink
                                        : EntryKind::kFile;
      entries.push_back({std::string(name), kind});
    }
  }
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });  // bytewise
  return entries;
}

// Opens a folder for listing without following a link in its place.
int open_folder(int parent_fd, const char* name) {
  return ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool ignored(const WalkState& state, bool is_folder, std::string_view name,
             std::string_view relative) {
  for (const IgnorePattern& p : state.patterns) {
    if (p.dir_only && !is_folder) continue;
    if (wildcard_match(p.text, p.has_slash ? relative : name)) return true;
  }
  return false;
}

struct Walk {
  WalkState& state;
  const WalkVisit* visit;
  bool reading = true;  // the visitor still wants files
  std::vector<char> listing;

  // Walks the folder open as `fd`, which it closes.
  void folder(int fd, const std::string& path, const std::string& prefix, int depth) {
    const std::vector<Entry> entries = list_folder(fd, listing);
    for (const Entry& entry : entries) {
      if (state.found >= kWalkFileLimit) {
        state.truncated = true;
        break;
      }
      const bool is_folder = entry.kind == EntryKind::kFolder;
      std::string name = utf8_lossy(entry.name);
      if (is_folder && std::find(std::begin(kSkippedFolders), std::end(kSkippedFolders), name) !=
                           std::end(kSkippedFolders)) {
        continue;
      }
      std::string relative = prefix + name;
      if (ignored(state, is_folder, name, relative)) continue;
      // A deep folder was closed for the walk below it: it is opened again by its path.
      if (fd < 0 && (is_folder || (entry.kind == EntryKind::kFile && visit && reading))) {
        fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      }
      switch (entry.kind) {
        case EntryKind::kFolder: {
          const int sub = fd < 0 ? -1 : open_folder(fd, entry.name.c_str());
          if (sub < 0) break;
          if (depth >= kHeldFolderDepth) {
            ::close(fd);
            fd = -1;
          }
          folder(sub, join_path(path, entry.name), relative + "/", depth + 1);
          break;
        }
        case EntryKind::kLink:
          break;  // links are never followed nor listed
        case EntryKind::kFile:
          ++state.found;
          if (visit == nullptr) {
            state.files.push_back(join_path(path, entry.name));
          } else if (reading) {
            reading = (*visit)(WalkFile{fd, entry.name.c_str(), join_path(path, entry.name)});
          }
          break;
      }
      if (state.truncated) break;
    }
    if (fd >= 0) ::close(fd);
  }
};

void walk_from(WalkState& state, const std::string& folder, const WalkVisit* visit) {
  std::string prefix = relative_path_text(state.root, folder);
  if (!prefix.empty()) prefix += '/';
  const int fd = open_folder(AT_FDCWD, folder.c_str());
  if (fd < 0) return;
  Walk walk{state, visit, true, {}};
  walk.folder(fd, folder, prefix, 0);
}

}  // namespace

std::string relative_path_text(const std::string& root, const std::string& full_path) {
  std::string_view rest = full_path;
  if (rest.substr(0, root.size()) == root) {
    rest.remove_prefix(root.size());
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  }
  return utf8_lossy(rest);
}

WalkState gitignore_patterns(const std::string& root) {
  WalkState state;
  state.root = root;
  std::string text;
  if (read_regular_file(join_path(root, ".gitignore"), SIZE_MAX, text) != RegularFileRead::kOk ||
      !is_valid_utf8(text)) {
    return state;
  }
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim(line);
    if (line.empty() || line.front() == '#' || line.front() == '!') continue;
    IgnorePattern p;
    p.dir_only = line.back() == '/';
    while (!line.empty() && line.back() == '/') line.remove_suffix(1);
    p.has_slash = line.find('/') != std::string_view::npos;
    while (!line.empty() && line.front() == '/') line.remove_prefix(1);
    p.text = std::string(line);
    state.patterns.push_back(std::move(p));
  }
  return state;
}

void walk_workspace(WalkState& state, const std::string& folder) {
  walk_from(state, folder, nullptr);
}

void walk_workspace(WalkState& state, const std::string& folder, const WalkVisit& visit) {
  walk_from(state, folder, &visit);
}

}  // namespace velmora::harness
