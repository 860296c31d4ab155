#include "core/perm/paths.h"

#include <limits.h>
#include <stdlib.h>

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

}  // namespace velmora::perm
