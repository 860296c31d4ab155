// The workspace walk and the root .gitignore patterns.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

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

std::string join_path(const std::string& folder, std::string_view name) {
  std::string out = folder;
  if (out.empty() || out.back() != '/') out += '/';
  out.append(name);
  return out;
}

// Lists a folder without following a link in its place; nothing when it cannot be listed.
std::vector<Entry> list_folder(const std::string& folder) {
  std::vector<Entry> entries;
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return entries;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return entries;
  }
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
    }
    EntryKind kind = type == DT_DIR   ? EntryKind::kFolder
                     : type == DT_LNK ? EntryKind::kLink
                                      : EntryKind::kFile;
    entries.push_back({std::string(name), kind});
  }
  // The folder is closed before its subfolders are walked, so a deep tree does not hold a
  // descriptor per level.
  ::closedir(dir);
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });  // bytewise
  return entries;
}

bool ignored(const WalkState& state, bool is_folder, std::string_view name,
             std::string_view relative) {
  for (const IgnorePattern& p : state.patterns) {
    if (p.dir_only && !is_folder) continue;
    if (wildcard_match(p.text, p.has_slash ? relative : name)) return true;
  }
  return false;
}

void walk_folder(WalkState& state, const std::string& folder, const std::string& prefix) {
  for (const Entry& entry : list_folder(folder)) {
    if (state.files.size() >= kWalkFileLimit) {
      state.truncated = true;
      return;
    }
    const bool is_folder = entry.kind == EntryKind::kFolder;
    std::string name = utf8_lossy(entry.name);
    if (is_folder && std::find(std::begin(kSkippedFolders), std::end(kSkippedFolders), name) !=
                         std::end(kSkippedFolders)) {
      continue;
    }
    std::string relative = prefix + name;
    if (ignored(state, is_folder, name, relative)) continue;
    switch (entry.kind) {
      case EntryKind::kFolder:
        walk_folder(state, join_path(folder, entry.name), relative + "/");
        if (state.truncated) return;
        break;
      case EntryKind::kLink:
        break;  // links are never followed nor listed
      case EntryKind::kFile:
        state.files.push_back(join_path(folder, entry.name));
        break;
    }
  }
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
  std::string prefix = relative_path_text(state.root, folder);
  if (!prefix.empty()) prefix += '/';
  walk_folder(state, folder, prefix);
}

}  // namespace velmora::harness
