/*
 * Turns the paths a command names into facts the gate can compare: resolution through realpath,
 * containment compared by whole components, and joins done on strings alone. path_is_inside
 * combines them. It rejects any ".." part, requires an absolute name to sit under the workspace
 * root as written, then has leaves_through_link lstat each prefix below the root and resolve the
 * longest existing one against the workspace's resolved root. joined_path and logical_path never
 * touch the file system. physical_path asks it about the parts that exist now and appends the rest
 * as written.
 */
#include "core/perm/paths.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

namespace velmora::perm {

std::optional<std::string> real_path(const std::string& path) {
  char buffer[PATH_MAX];
  // A missing file, a dangling link or a link loop makes realpath fail, and the caller gets
  // nothing rather than a partial path.
  if (::realpath(path.c_str(), buffer) == nullptr) return std::nullopt;
  return std::string(buffer);
}

bool under_folder(std::string_view path, std::string_view folder) {
  // Empty parts are skipped, so "/w//src/" and "/w/src" both give {w, src}.
  auto components = [](std::string_view p) {
    std::vector<std::string_view> out;
    std::size_t from = 0;
    while (from <= p.size()) {
      std::size_t slash = p.find('/', from);
      std::string_view c = p.substr(from, slash == std::string_view::npos ? slash : slash - from);
      if (!c.empty()) out.push_back(c);
      if (slash == std::string_view::npos) break;
      from = slash + 1;
    }
    return out;
  };
  // Both sides must be absolute; a relative path or folder is never under anything.
  if (path.empty() || path[0] != '/' || folder.empty() || folder[0] != '/') return false;
  auto p = components(path);
  auto r = components(folder);
  // "/w/src" under "/w": {w, src} starts with {w}, so true. "/wx" under "/w": {wx} differs from
  // {w}, so false. A folder of "/" gives no parts and contains every absolute path.
  if (p.size() < r.size()) return false;
  for (std::size_t i = 0; i < r.size(); ++i)
    if (p[i] != r[i]) return false;
  return true;
}

// Empty parts are kept here but never equal "..": "a/../b" is true, "a..b/c" is false.
bool has_dotdot_component(std::string_view path) {
  std::size_t from = 0;
  for (;;) {
    std::size_t slash = path.find('/', from);
    if (path.substr(from, slash == std::string_view::npos ? slash : slash - from) == "..")
      return true;
    if (slash == std::string_view::npos) return false;
    from = slash + 1;
  }
}

Workspace workspace_of(const std::string& root) {
  // When the root cannot be resolved, the root as given stands in for its real path, so
  // comparisons still have something to match.
  return Workspace{root, real_path(root).value_or(root)};
}

bool leaves_through_link(const std::string& path, const Workspace& ws) {
  std::string longest;
  // The walk begins after the root, so the root's own links are not judged here. This needs `path`
  // to start with `ws.root`.
  std::size_t from = ws.root.size();
  for (;;) {
    // With root "/w" and path "/w/a/b/c", where /w/a exists and /w/a/b does not: the first prefix
    // is "/w/a" and exists, the second is "/w/a/b" and fails lstat, so longest is "/w/a".
    std::size_t slash = path.find('/', from + 1);
    std::string prefix = path.substr(0, slash);
    struct stat st;
    // lstat does not follow a final link, so a dangling link still counts as an existing prefix
    // and is judged below.
    if (::lstat(prefix.c_str(), &st) != 0) break;
    longest = std::move(prefix);
    if (slash == std::string::npos) break;
    from = slash;
  }
  // When not even the first part below the root exists, no planted link lies on the way.
  if (longest.empty()) return false;
  std::optional<std::string> resolved = real_path(longest);
  // A prefix that cannot be resolved, such as a dangling link or a loop, counts as leading out.
  return !resolved || !under_folder(*resolved, ws.real);
}

bool path_is_inside(std::string_view candidate, const Workspace& ws, const std::string& folder) {
  // An empty word names nothing, so it stays inside.
  if (candidate.empty()) return true;
  if (has_dotdot_component(candidate)) return false;
  std::string full;
  if (candidate.front() == '/') {
    if (!under_folder(candidate, ws.root)) return false;
    full = std::string(candidate);
  } else {
    // A relative name is inside as written only because `folder` is the root or below it and ".."
    // parts were already refused.
    full = folder + "/" + std::string(candidate);
  }
  return !leaves_through_link(full, ws);
}

std::string joined_path(const std::string& folder, std::string_view target) {
  // An absolute target starts from nothing, so `folder` is ignored.
  std::string out = target.starts_with('/') ? std::string() : folder;
  std::size_t from = 0;
  while (from <= target.size()) {
    std::size_t slash = target.find('/', from);
    std::string_view part = target.substr(
        from, slash == std::string_view::npos ? std::string_view::npos : slash - from);
    // joined_path("/w", "./a//b/") gives "/w/a/b"; joined_path("/w", "../x") gives "/w/../x",
    // leaving ".." for the caller.
    if (!part.empty() && part != ".") {
      out += '/';
      out += part;
    }
    if (slash == std::string_view::npos) break;
    from = slash + 1;
  }
  return out.empty() ? "/" : out;
}

namespace {

// The "/"-separated parts of `path`, empty ones left out.
std::vector<std::string_view> parts_of(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t from = 0;
  while (from <= path.size()) {
    const std::size_t slash = path.find('/', from);
    std::string_view part =
        path.substr(from, slash == std::string_view::npos ? slash : slash - from);
    // "." parts are dropped as well as empty ones.
    if (!part.empty() && part != ".") out.push_back(part);
    if (slash == std::string_view::npos) break;
    from = slash + 1;
  }
  return out;
}

// "/w/src" becomes "/w", and "/w" becomes "". This is how ".." at the top stays at "/".
void drop_last_part(std::string& path) {
  const std::size_t slash = path.rfind('/');
  path.resize(slash == std::string::npos ? 0 : slash);
}

}  // namespace

std::string logical_path(std::string_view path) {
  std::string out;
  // "/w/src/../x" gives "/w/x"; "/.." drops from an empty path and ends as "/".
  for (std::string_view part : parts_of(path)) {
    if (part == "..") {
      drop_last_part(out);
    } else {
      out += '/';
      out += part;
    }
  }
  return out.empty() ? "/" : out;
}

std::optional<std::string> physical_path(const std::string& folder, std::string_view target) {
  // Invariant: out[0, resolved) is a real path from realpath, and anything after it was appended
  // as written.
  std::string out;  // the path so far: resolved up to `resolved`, as written after it
  std::size_t resolved = 0;
  bool target_missing = false;  // a part of `target` was missing
  auto step = [&](std::string_view part, bool in_target) {
    if (part == "..") {
      // The kernel cannot go up from a folder that is not there.
      if (target_missing) return false;
      drop_last_part(out);
      // After going up, the resolved length can be no longer than the path that is left.
      resolved = std::min(resolved, out.size());
      return true;
    }
    std::string next = out + "/" + std::string(part);
    struct stat st;
    // The file system is asked only while the whole path so far is resolved. Once a part is
    // missing, every later part is appended as written.
    if (resolved == out.size() && ::lstat(next.c_str(), &st) == 0) {
      std::optional<std::string> real = real_path(next);
      if (!real) return false;
      // Storing "/" as "" keeps the next join from producing "//x".
      out = *real == "/" ? std::string() : std::move(*real);
      resolved = out.size();
      return true;
    }
    // Missing: a folder of `folder` the line makes before the piece runs there.
    target_missing = target_missing || in_target;
    out = std::move(next);
    return true;
  };
  const std::string base = target.starts_with('/') ? std::string() : folder;
  // The folder's own parts are resolved first. A missing folder part does not set target_missing,
  // so a ".." in the target can still go up past it.
  for (std::string_view part : parts_of(base))
    if (!step(part, false)) return std::nullopt;
  for (std::string_view part : parts_of(target))
    if (!step(part, true)) return std::nullopt;
  // With /w/l a link to /o: physical_path("/w", "l/new/x") resolves l to /o, finds /o/new missing
  // and gives "/o/new/x". The path would still be "/o/new/x" even if a ".." followed, because that
  // ".." fails.
  return out.empty() ? "/" : out;
}

}  // namespace velmora::perm
