/*
 * Confines requested paths to a workspace root in two passes. The first normalises "." and ".." by
 * components and checks the result against the root. The second runs realpath on the longest
 * existing prefix, re-appends the missing tail and checks again. path_within compares whole
 * components, so "/work" does not contain "/workshop".
 */
#include "harness/tools/workspace.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "base/utf8.h"

namespace velmora::harness {
namespace {

// Splits on '/' and drops empty pieces, so "/a//b/" gives {"a","b"} and "/" gives none.
std::vector<std::string> components_of(std::string_view path) {
  std::vector<std::string> out;
  std::size_t from = 0;
  while (from <= path.size()) {
    std::size_t slash = path.find('/', from);
    std::string_view c = path.substr(from, slash == std::string_view::npos ? slash : slash - from);
    if (!c.empty()) out.emplace_back(c);
    if (slash == std::string_view::npos) break;
    from = slash + 1;
  }
  return out;
}

std::string join_components(const std::vector<std::string>& parts) {
  // The empty list stands for "/", which lets ".." stop at the top and lets the lstat walk end
  // there.
  if (parts.empty()) return "/";
  std::string out;
  for (const std::string& p : parts) {
    out += '/';
    out += p;
  }
  return out;
}

}  // namespace

bool path_within(std::string_view path, std::string_view root) {
  if (path.empty() || path[0] != '/' || root.empty() || root[0] != '/') return false;
  std::vector<std::string> p = components_of(path);
  std::vector<std::string> r = components_of(root);
  if (p.size() < r.size()) return false;
  for (std::size_t i = 0; i < r.size(); ++i)
    if (p[i] != r[i]) return false;
  return true;
}

Result<std::string> resolve_workspace_path(std::string_view root, std::string_view requested) {
  auto refuse = [&] { return fail("Path is outside the workspace: " + std::string(requested)); };
  // An absolute request is taken as it is, and it must still fall under the root below.
  std::string joined = !requested.empty() && requested[0] == '/'
                           ? std::string(requested)
                           : std::string(root) + "/" + std::string(requested);
  // Normalise by components only: "." goes, ".." removes the name before it.
  std::vector<std::string> parts;
  for (std::string& c : components_of(joined)) {
    if (c == ".") continue;
    if (c == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(std::move(c));
  }
  std::string normal = join_components(parts);
  if (!path_within(normal, root)) return refuse();

  // The longest existing part (a link counts as existing and is not followed here).
  std::vector<std::string> set_aside;
  for (;;) {
    struct stat st;
    // lstat does not follow a final link, so a dangling link counts as existing; realpath below
    // then fails and the path is refused.
    if (::lstat(join_components(parts).c_str(), &st) == 0) break;
    if (parts.empty()) return refuse();
    set_aside.push_back(std::move(parts.back()));
    parts.pop_back();
  }
  char resolved[PATH_MAX];
  if (::realpath(join_components(parts).c_str(), resolved) == nullptr) return refuse();
  std::string result = resolved;
  for (auto it = set_aside.rbegin(); it != set_aside.rend(); ++it) {
    if (result.back() != '/') result += '/';
    result += *it;
  }
  // Checked again after realpath, since a link inside the workspace may lead out of it.
  if (!path_within(result, root)) return refuse();
  return result;
}

std::string display_path(std::string_view root, std::string_view full_path) {
  if (path_within(full_path, root)) {
    std::vector<std::string> p = components_of(full_path);
    std::size_t skip = components_of(root).size();
    std::string out;
    // Example: root "/w" and path "/w/a/b" skip one component and give "a/b".
    for (std::size_t i = skip; i < p.size(); ++i) {
      if (i > skip) out += '/';
      out += p[i];
    }
    return utf8_lossy(out);
  }
  return utf8_lossy(full_path);
}

}  // namespace velmora::harness
