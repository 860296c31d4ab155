/*
 * Remembers, per thread, the real paths and small-file reads of one check, so that repeated
 * lookups of the same git folders cost one resolution each. A CheckResolutions object installs a
 * fresh set of maps for its lifetime and restores the enclosing one when it ends. resolved_path
 * builds a path's real path from its folder's remembered one; real_or_folder and remembered_file
 * go through the same maps, and without a live CheckResolutions every call resolves or reads anew.
 */
#include "core/perm/git/git_resolutions.h"

#include <sys/stat.h>

#include <functional>
#include <unordered_map>

#include "base/file_io.h"
#include "core/perm/paths.h"

namespace velmora::perm {

struct CheckResolutions::Resolved {
  // Kept apart because the same path gets a different answer in each map; nullopt and error
  // results are stored too, so a failing path or file is tried once per check.
  std::unordered_map<std::string, std::optional<std::string>> exact, or_folder;
  std::unordered_map<std::string, Result<std::optional<std::string>>> files;
};

namespace {

thread_local CheckResolutions::Resolved* check_resolutions = nullptr;

std::optional<std::string> remembered(
    std::unordered_map<std::string, std::optional<std::string>>* map, const std::string& path,
    const std::function<std::optional<std::string>()>& resolve) {
  if (map == nullptr) return resolve();
  auto at = map->find(path);
  if (at == map->end()) at = map->emplace(path, resolve()).first;
  return at->second;
}

}  // namespace

// Checks nest: the enclosing check's maps are saved and come back in the destructor, so these
// objects must end in the reverse order they began.
CheckResolutions::CheckResolutions() : resolved_(new Resolved), outer_(check_resolutions) {
  check_resolutions = resolved_;
}

CheckResolutions::~CheckResolutions() {
  check_resolutions = outer_;
  delete resolved_;
}

Result<std::optional<std::string>> remembered_file(
    const std::string& key, const std::function<Result<std::optional<std::string>>()>& read) {
  if (check_resolutions == nullptr) return read();
  auto at = check_resolutions->files.find(key);
  if (at == check_resolutions->files.end())
    at = check_resolutions->files.emplace(key, read()).first;
  return at->second;
}

std::optional<std::string> resolved_path(const std::string& path) {
  if (check_resolutions == nullptr) return real_path(path);
  return remembered(&check_resolutions->exact, path, [&]() -> std::optional<std::string> {
    // Within a check, a path resolves from its folder's resolution, one look at its last part:
    // the walk real_path makes, with each folder on the way walked once per check.
    const std::string folder = parent_path(path);
    const std::string name = file_name(path);
    // Only a plain absolute path splits into folder and last part the way the file system walks
    // it; anything else takes real_path's full walk.
    if (!path.starts_with('/') || path == "/" || folder.empty() || name.empty() || name == "." ||
        name == ".." || path.find("//") != std::string::npos ||
        path.find("/./") != std::string::npos || path.find("/../") != std::string::npos)
      return real_path(path);
    const std::optional<std::string> real_folder = resolved_path(folder);
    if (!real_folder) return std::nullopt;
    // The root is special-cased so "/c" under "/" becomes "/c", not "//c".
    const std::string candidate = (*real_folder == "/" ? "" : *real_folder) + "/" + name;
    struct stat info {};
    if (::lstat(candidate.c_str(), &info) != 0) return std::nullopt;
    // A link may point anywhere, so its target needs the full walk.
    if (S_ISLNK(info.st_mode)) return real_path(candidate);
    return candidate;
  });
}

std::optional<std::string> real_or_folder(const std::string& path) {
  return remembered(check_resolutions ? &check_resolutions->or_folder : nullptr, path,
                    [&]() -> std::optional<std::string> {
                      if (std::optional<std::string> real = resolved_path(path)) return real;
                      if (std::optional<std::string> folder = resolved_path(parent_path(path)))
                        return *folder + "/" + file_name(path);
                      return std::nullopt;
                    });
}

std::string real_or_folder_path(const std::string& path) {
  return real_or_folder(path).value_or(path);
}

}  // namespace velmora::perm
