#include "core/perm/paths.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <vector>

namespace velmora::perm {

std::optional<std::string> real_path(const std::string& path) {
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) == nullptr) return std::nullopt;
  return std::string(buffer);
}

bool under_folder(std::string_view path, std::string_view folder) {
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
  if (path.empty() || path[0] != '/' || folder.empty() || folder[0] != '/') return false;
  auto p = components(path);
  auto r = components(folder);
  if (p.size() < r.size()) return false;
  for (std::size_t i = 0; i < r.size(); ++i)
    if (p[i] != r[i]) return false;
  return true;
}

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
  return Workspace{root, real_path(root).value_or(root)};
}

bool leaves_through_link(const std::string& path, const Workspace& ws) {
  std::string longest;
  std::size_t from = ws.root.size();
  for (;;) {
    std::size_t slash = path.find('/', from + 1);
    std::string prefix = path.substr(0, slash);
    struct stat st;
    if (::lstat(prefix.c_str(), &st) != 0) break;
    longest = std::move(prefix);
    if (slash == std::string::npos) break;
    from = slash;
  }
  if (longest.empty()) return false;
  std::optional<std::string> resolved = real_path(longest);
  return !resolved || !under_folder(*resolved, ws.real);
}

bool path_is_inside(std::string_view candidate, const Workspace& ws, const std::string& folder) {
  if (candidate.empty()) return true;
  if (has_dotdot_component(candidate)) return false;
  std::string full;
  if (candidate.front() == '/') {
    if (!under_folder(candidate, ws.root)) return false;
    full = std::string(candidate);
  } else {
    full = folder + "/" + std::string(candidate);
  }
  return !leaves_through_link(full, ws);
}

std::string joined_path(const std::string& folder, std::string_view target) {
  std::string out = target.starts_with('/') ? std::string() : folder;
  std::size_t from = 0;
  while (from <= target.size()) {
    std::size_t slash = target.find('/', from);
    std::string_view part = target.substr(
        from, slash == std::string_view::npos ? std::string_view::npos : slash - from);
    if (!part.empty() && part != ".") {
      out += '/';
      out += part;
    }
    if (slash == std::string_view::npos) break;
    from = slash + 1;
  }
  return out.empty() ? "/" : out;
}

}  // namespace velmora::perm
